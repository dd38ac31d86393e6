// The executor's level gate: every row that names a minimum level admits a requester at
// that level to its operation and refuses one a level below with "permission denied"
// before the operation runs, in the form its row names; a quiet requester, a route, and
// a requester the registry no longer holds.

#include "dispatch/level_gate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/reply_route_rows.hpp"
#include "protocol/users/user_mode.hpp"
#include "runtime/client_message_table.hpp"
#include "server/operator_commands/operator_command_world.hpp"

namespace kestrum {
namespace {

using Frames = std::vector<testing::DecodedFrame>;

const Frames kDenied{{404, "permission denied"}};

class LevelGateTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  // A user of `level`, named after the level and `tag`.
  SessionHandle user_at(UserLevel level, const std::string& tag, std::uint64_t mode_mask = 0) {
    return outboxes.login({.name = "u" + std::to_string(static_cast<int>(level)) + tag,
                           .level = level,
                           .mode_mask = mode_mask});
  }
};

bool denied(const std::optional<Frames>& frames) {
  if (!frames) {
    return false;
  }
  for (const testing::DecodedFrame& frame : *frames) {
    if (frame.payload.find("permission denied") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Each row's operation runs for a requester at the row's level and is refused for one
// below it: a row whose level its operation does not take (a stricter check left in the
// operation, or a level the operation never reaches) fails here.
TEST_F(LevelGateTest, EveryRowAdmitsItsLevelAndRefusesTheOneBelow) {
  std::size_t gated = 0;
  for (const ClientMessage& row : kClientMessages) {
    if (!row.minimum_level) {
      continue;
    }
    ++gated;
    const UserLevel level = *row.minimum_level;
    ASSERT_NE(level, UserLevel::Leech) << "a row whose level everyone has needs none";
    const auto below = static_cast<UserLevel>(static_cast<int>(level) - 1);
    const std::uint16_t type = row.types.values.front();
    const std::string tag = "k" + std::to_string(static_cast<int>(row.kind));
    SCOPED_TRACE(tag + " type " + std::to_string(type));

    const testing::EventReplyRun refused = run(row.kind, user_at(below, tag), type, "");
    EXPECT_EQ(refused.completion, EventCompletion::Completed);
    EXPECT_EQ(refused.frames, kDenied);

    const testing::EventReplyRun admitted = run(row.kind, user_at(level, tag), type, "");
    EXPECT_FALSE(denied(admitted.frames)) << "the operation refuses its row's level";
  }
  EXPECT_GT(gated, 0U);
}

// The three forms of the refusal: a notice on the route, the same but nothing at all
// while the requester's ERROR notices are off, and a 404 whatever the route.
TEST_F(LevelGateTest, TheRowSaysHowTheRequesterIsRefused) {
  struct Case {
    SessionEventKind kind;
    std::uint16_t type;
    bool quiet;
    std::optional<std::string> note;
    Frames answer;
  };
  const Case cases[] = {
      // Notice: the global user list.
      {SessionEventKind::GlobalUserList, 831, false, std::nullopt, kDenied},
      {SessionEventKind::GlobalUserList, 831, false, "#ops", {{403, "#ops Server permission denied"}}},
      {SessionEventKind::GlobalUserList, 831, false, "ChanServ", {{205, "ChanServ permission denied"}}},
      {SessionEventKind::GlobalUserList, 831, true, std::nullopt, {}},
      {SessionEventKind::GlobalUserList, 831, true, "#ops", {{403, "#ops Server permission denied"}}},
      // ErrorMessage: the usage statistics.
      {SessionEventKind::UsageStats, 10115, false, "#ops", kDenied},
      {SessionEventKind::UsageStats, 10115, true, std::nullopt, {}},
      {SessionEventKind::UsageStats, 10115, true, "#ops", {}},
      // NoticeWhileShown: the friend list.
      {SessionEventKind::Friend, 8115, false, "#ops", {{403, "#ops Server permission denied"}}},
      {SessionEventKind::Friend, 8115, true, std::nullopt, {}},
      {SessionEventKind::Friend, 8115, true, "#ops", {}},
      {SessionEventKind::Friend, 8115, true, "OperServ", {}},
      // Notice again: the anonymous private message, answered where it was typed.
      {SessionEventKind::AnonymousPrivateMessage, 8121, true, std::nullopt, {}},
      {SessionEventKind::AnonymousPrivateMessage, 8121, true, "#ops", {{403, "#ops Server permission denied"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.quiet ? " quiet" : "") + " " + c.note.value_or("-"));
    const SessionHandle leech = user_at(UserLevel::Leech, "c" + std::to_string(n++),
                                        c.quiet ? protocol::kUserModeError : 0);
    const testing::EventReplyRun refused = run(c.kind, leech, c.type, "bob hi", c.note);
    EXPECT_EQ(refused.completion, EventCompletion::Completed);
    EXPECT_EQ(refused.frames, c.answer);
  }
}

// Every level the table gates is asked of the real server by the end-to-end route table
// (every route, error notices on and off), and that table names no refusal of a level
// the table does not gate: a row that gains or loses a level changes both.
TEST(LevelGateRows, EveryGatedMessageHasItsRefusalInTheRouteTable) {
  const auto gated = [](std::uint16_t type) {
    const ClientMessage* row = client_message(type);
    return row != nullptr && row->minimum_level.has_value();
  };
  for (const ClientMessage& row : kClientMessages) {
    if (!row.minimum_level) {
      continue;
    }
    const auto* types = row.types.values.begin();
    const bool listed = std::ranges::any_of(e2e::reply_route_rows(), [&](const e2e::ReplyRouteRow& r) {
      return r.level_refusal && std::find(types, types + row.types.count, r.type) != types + row.types.count;
    });
    EXPECT_TRUE(listed) << "no refusal row for type " << row.types.values.front();
  }
  for (const e2e::ReplyRouteRow& r : e2e::reply_route_rows()) {
    EXPECT_TRUE(!r.level_refusal || gated(r.type)) << r.what;
  }
}

// A requester the registry does not hold is left to the operation, which answers it as
// it answers a requester that is gone; the gate itself does not refuse it.
TEST_F(LevelGateTest, ARequesterThatIsGoneIsTheOperationsToAnswer) {
  const SessionHandle gone = user_at(UserLevel::Leech, "gone");
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  SessionEvent event = testing::frame_event(SessionEventKind::UsageStats, {gone, 10115, ""});
  const LevelGate gate{.minimum = UserLevel::Moderator, .below = LevelRefusal::ErrorMessage};
  EXPECT_EQ(refusal_below_level(runtime, event, gate), std::nullopt);
  event.session.reset();
  EXPECT_EQ(refusal_below_level(runtime, event, gate), std::nullopt);
  // The usage statistics answer a requester that is gone with the empty list.
  EXPECT_EQ(run(SessionEventKind::UsageStats, gone, 10115, "").frames, Frames{});
}

} // namespace
} // namespace kestrum
