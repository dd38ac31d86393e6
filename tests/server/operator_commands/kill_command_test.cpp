// Kill through the forwarded kind: the rank rules, the attached consoles, what the target
// and the operators get, the relay, and the re-check after an await.

#include "operator_commands/kill_command.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/operator_commands/operator_command_world.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using KillReply = std::vector<DecodedFrame>;

class KillCommandTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  testing::EventReplyRun kill(const SessionHandle& who, std::string payload) {
    return run(SessionEventKind::UserKill, who, 610, std::move(payload));
  }
};

TEST_F(KillCommandTest, RankTable) {
  struct RankCase {
    UserLevel actor;
    UserLevel target;
    bool killed;
  };
  const RankCase cases[] = {
      {UserLevel::User, UserLevel::Leech, false},
      {UserLevel::Moderator, UserLevel::Moderator, false},
      {UserLevel::Moderator, UserLevel::Admin, false},
      {UserLevel::Moderator, UserLevel::User, true},
      {UserLevel::Admin, UserLevel::Moderator, true},
      {UserLevel::Console, UserLevel::Elite, true}, // no relay: not an attached console
  };
  int n = 0;
  for (const RankCase& c : cases) {
    SCOPED_TRACE(n);
    const std::string actor_name = "actor" + std::to_string(n);
    const std::string target_name = "target" + std::to_string(n);
    ++n;
    const SessionHandle actor = outboxes.login({.name = actor_name, .level = c.actor});
    const SessionHandle target = outboxes.login({.name = target_name, .level = c.target});
    const auto run = kill(actor, target_name + " too loud");
    if (c.killed) {
      EXPECT_EQ(run.frames, KillReply{});
      // An operator target also hears of its own kill first; the final notice and the
      // sentence naming the reason are last.
      const KillReply got = received(target);
      ASSERT_GE(got.size(), 2U);
      EXPECT_EQ(got[got.size() - 2], (DecodedFrame{404, "You were killed."}));
      EXPECT_EQ(got.back(),
                (DecodedFrame{404, actor_name + " killed " + target_name + ": too loud"}));
    } else {
      EXPECT_EQ(run.frames, (KillReply{{404, "permission denied"}}));
      EXPECT_EQ(received(target), KillReply{});
    }
  }
}

TEST_F(KillCommandTest, ArgumentsAndTargetsNotOnline) {
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  EXPECT_EQ(kill(admin, "").frames, (KillReply{{404, "wrong number of arguments"}}));
  EXPECT_EQ(kill(admin, "Ghosty gone").frames, (KillReply{{404, "user Ghosty is not online"}}));
  // Through a channel the refusal is a notice there.
  const auto routed = run(SessionEventKind::UserKill, admin, 610, "Ghosty", std::string("#ops"));
  EXPECT_EQ(routed.frames, (KillReply{{403, "#ops Server user Ghosty is not online"}}));
  // A quiet requester gets no plain 404.
  const SessionHandle quiet = outboxes.login(
      {.name = "quiet", .level = UserLevel::Admin, .mode_mask = protocol::kUserModeError});
  EXPECT_EQ(kill(quiet, "Ghosty").frames, KillReply{});
}

TEST_F(KillCommandTest, EveryTerminalIsClosedTheOperatorsToldAndTheCommandRelayed) {
  install_relay();
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  const SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});
  const SessionHandle first = outboxes.login({.name = "loud", .account = AccountRef{7}});
  const SessionHandle second = outboxes.login({.name = "loud", .account = AccountRef{7}});
  (void)received(watcher);

  EXPECT_EQ(kill(admin, "loud shouting all day").frames, KillReply{});
  const KillReply told{{404, "You were killed."}, {404, "admin killed loud: shouting all day"}};
  EXPECT_EQ(received(first), told);
  EXPECT_EQ(received(second), told);
  EXPECT_EQ(received(watcher), (KillReply{{404, "admin killed loud: shouting all day"}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"610 admin loud shouting all day"}));
}

// A user behind a link is ended by its own server, which reports a departure like any
// other: the kill marks the user's entry first, so that departure is known as the kill.
TEST_F(KillCommandTest, AKillOfALinkedUserMarksItsEntryBeforeTheRelay) {
  install_relay();
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  const SessionHandle moderator = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  add_linked_user("far", UserLevel::User);
  add_linked_user("chief", UserLevel::Admin);

  EXPECT_EQ(kill(moderator, "chief too loud").frames, (KillReply{{404, "permission denied"}}));
  EXPECT_FALSE(directory->lookup_terminal_user("chief", 10)->killed_at.has_value());
  bool marked_when_relayed = false;
  relay->while_relaying = [&] {
    marked_when_relayed = directory->lookup_terminal_user("far", 10)->killed_at.has_value();
  };
  EXPECT_EQ(kill(admin, "far bye").frames, KillReply{});
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"610 admin far bye"}));
  EXPECT_TRUE(marked_when_relayed);
}

TEST_F(KillCommandTest, AttachedConsoleAndATargetThatLeavesDuringTheAwait) {
  install_relay();
  const SessionHandle console = outboxes.login({.name = "root", .level = UserLevel::Console});
  const SessionHandle elite = outboxes.login({.name = "Linked", .level = UserLevel::Elite});
  relay->consoles = {LinkedConsole{"linked", "far.example", "farroot"}};
  EXPECT_EQ(kill(console, "Linked").frames, (KillReply{{404, "permission denied"}}));
  EXPECT_EQ(received(elite), KillReply{});

  // The target logs out while the console list is fetched: nothing happens, nothing is
  // answered, nothing is relayed.
  relay->consoles.clear();
  const SessionHandle leaving = outboxes.login({.name = "Leaving", .level = UserLevel::Elite});
  relay->while_listing = [&] { ASSERT_TRUE(reg().end_session(leaving, false).has_value()); };
  EXPECT_EQ(kill(console, "Leaving").frames, KillReply{});
  EXPECT_TRUE(relay->relayed.empty());
}

} // namespace
} // namespace kestrum
