// The forwarded operator commands (each kind's operation as the executor binds it) and
// the fixed refusals (InvalidArgumentsNotice, InvalidSpeedNotice, WhoisInvalidArguments).

#include "commands/account_command_forwards.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/user_command_operations.hpp"
#include "registry/session_registry.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Records each call with the operation's name and answers one 404 naming it.
class RecordingUserCommands final : public UserCommandOperations {
public:
  // What one call carried. The route and the snapshot are kept only as present or absent, since
  // that is what differs between the kinds.
  struct Seen {
    std::string operation;
    std::uint16_t type = 0;
    bool routed = false;
    bool snapshot = false;
  };
  std::vector<Seen> calls;
  using Reply = UserCommandOperations::Frames;

  // Takes its arguments by value because it is a coroutine: the overrides return its awaitable
  // without awaiting it, so the name and the call must live in its own frame. An Asio awaitable
  // starts only when awaited, so an entry in calls proves that the operation was awaited and not
  // merely invoked.
  boost::asio::awaitable<Reply> answer(std::string name, UserCommandCall call) {
    calls.push_back({name, call.request.message_type, call.route.has_value(),
                     call.snapshot.has_value()});
    // The reply carries the operation's name, so a test can match the answer to the operation as
    // well as the recorded call.
    co_return Reply{protocol::encode_frame(404, name, 2048).value()};
  }
  boost::asio::awaitable<Reply> alter_user_password(UserCommandCall call) override {
    return answer("alter", std::move(call));
  }
  boost::asio::awaitable<Reply> set_user_level_command(UserCommandCall call) override {
    return answer("level", std::move(call));
  }
  boost::asio::awaitable<Reply> kill_user(UserCommandCall call) override {
    return answer("kill", std::move(call));
  }
  boost::asio::awaitable<Reply> muzzle_user(UserCommandCall call) override {
    return answer("muzzle", std::move(call));
  }
  boost::asio::awaitable<Reply> nuke_user(UserCommandCall call) override {
    return answer("nuke", std::move(call));
  }
  boost::asio::awaitable<Reply> unregister_user(UserCommandCall call) override {
    return answer("unregister", std::move(call));
  }
  boost::asio::awaitable<Reply> list_bans(UserCommandCall call) override {
    return answer("bans", std::move(call));
  }
  boost::asio::awaitable<Reply> handle_whois(UserCommandCall call) override {
    return answer("whois", std::move(call));
  }
};

// RegistryHarness is a base and not a member, so it is complete before the members are built and
// outboxes can be given *this.
class AccountCommandForwardsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  SessionRuntime runtime;
  std::shared_ptr<RecordingUserCommands> commands = std::make_shared<RecordingUserCommands>();

  AccountCommandForwardsTest() {
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
    runtime.user_commands = commands;
  }

  // Runs one event through the given handler and returns its reply. The utf8 flag is only what the
  // event claims about its text; the encoding recorded for the session is set at login and may
  // differ.
  testing::EventReplyRun run(testing::KindFunction function, SessionEventKind kind,
                             std::optional<SessionHandle> who, std::uint16_t type,
                             std::string payload, std::optional<std::string> note = std::nullopt,
                             bool utf8 = true) {
    return testing::run_frame_event(io, runtime, function, kind,
                                    {who, type, std::move(payload), utf8, std::move(note)});
  }
};

// Every row sends the same requester, payload and note, so a difference in route or snapshot comes
// from the kind and its type. AlterPassword is the one without a route; BanList and Whois are the
// two without a snapshot.
TEST_F(AccountCommandForwardsTest, EachKindReachesItsOperationWithItsRouteAndSnapshot) {
  const SessionHandle op = outboxes.login({.name = "op", .level = UserLevel::Elite});
  struct Row {
    SessionEventKind kind;
    std::uint16_t type;
    std::string operation;
    bool routed;
    bool snapshot;
  };
  const std::vector<Row> rows{
      {SessionEventKind::AlterPassword, 753, "alter", false, true},
      {SessionEventKind::SetUserLevel, 606, "level", true, true},
      {SessionEventKind::UserKill, 610, "kill", true, true},
      {SessionEventKind::UserMuzzle, 8108, "muzzle", true, true},
      {SessionEventKind::UserNuke, 611, "nuke", true, true},
      {SessionEventKind::Unregister, 8124, "unregister", true, true},
      {SessionEventKind::BanList, 615, "bans", true, false},
      {SessionEventKind::Whois, 603, "whois", true, false},
  };
  for (const Row& row : rows) {
    // The recorder is shared by all rows; without clearing it, the check for exactly one call
    // would fail from the second row on.
    commands->calls.clear();
    const auto reply = run(testing::run_bound_operation, row.kind, op, row.type, "bob",
                           std::string("NickServ"));
    EXPECT_EQ(reply.frames, (Frames{{404, row.operation}})) << row.operation;
    EXPECT_EQ(reply.completion, EventCompletion::Completed);
    // An ASSERT, because the lines below index calls[0].
    ASSERT_EQ(commands->calls.size(), 1u) << row.operation;
    EXPECT_EQ(commands->calls[0].operation, row.operation);
    EXPECT_EQ(commands->calls[0].type, row.type);
    EXPECT_EQ(commands->calls[0].routed, row.routed) << row.operation;
    EXPECT_EQ(commands->calls[0].snapshot, row.snapshot) << row.operation;
  }
}

TEST_F(AccountCommandForwardsTest, AGoneRequesterGetsTheEmptyListAndNoCall) {
  const SessionHandle gone = outboxes.login({.name = "gone", .level = UserLevel::Elite});
  // The handle is kept but its session has ended, as when a requester leaves before the event is
  // run.
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  for (const SessionEventKind kind :
       {SessionEventKind::UserKill, SessionEventKind::UserMuzzle, SessionEventKind::Unregister}) {
    const auto reply = run(testing::run_bound_operation, kind, gone, 610, "bob");
    // The frames are optional, so this holds only for a reply that is present and empty; an absent
    // reply would compare unequal.
    EXPECT_EQ(reply.frames, Frames{});
  }
  // Checked once after the loop, so it covers all three kinds: a gone requester is noticed before
  // the operation is reached.
  EXPECT_TRUE(commands->calls.empty());
}

TEST_F(AccountCommandForwardsTest, WithoutOperationsEveryKindAnswersTheEmptyList) {
  runtime.user_commands = nullptr;
  // The requester is online here, so the empty answer is due to the missing operations and not to
  // a gone session.
  const SessionHandle op = outboxes.login({.name = "op", .level = UserLevel::Elite});
  const auto reply = run(testing::run_bound_operation, SessionEventKind::UserKill, op, 610, "bob");
  ASSERT_TRUE(reply.frames.has_value()); // sent, never dropped
  EXPECT_EQ(reply.frames, Frames{});
}

// Type 821 needs three words and 822 needs two: "nobody host" is refused for the first and reaches
// the user lookup for the second.
TEST_F(AccountCommandForwardsTest, RedirectsAndCyclesNeedTheirWords) {
  const SessionHandle elite = outboxes.login({.name = "elite", .level = UserLevel::Elite});
  // A login with the kUserModeError bit set. It gets no plain refusal, only an empty list, but
  // when the request carries the note "#ops" the refusal is still sent, as a 403 naming that
  // channel.
  const SessionHandle hiding = outboxes.login(
      {.name = "hiding", .level = UserLevel::Elite, .mode_mask = protocol::kUserModeError});
  const Frames wrong{{404, "wrong number of arguments"}};
  struct Row {
    SessionHandle who;
    std::uint16_t type;
    std::string payload;
    std::optional<std::string> note;
    Frames expected;
  };
  // "nobody" is not online: a request with its words reaches the lookup and says so.
  const std::vector<Row> rows{
      {elite, 821, "nobody host", std::nullopt, wrong},
      {elite, 821, "", std::nullopt, wrong},
      {elite, 821, "nobody host 8888", std::nullopt, {{404, "user nobody is not online"}}},
      {elite, 822, "nobody", std::nullopt, wrong},
      {elite, 822, "nobody host", std::nullopt, {{404, "user nobody is not online"}}},
      {hiding, 822, "nobody", std::nullopt, {}},
      {hiding, 822, "nobody", "#ops", {{403, "#ops Server wrong number of arguments"}}},
  };
  for (const Row& row : rows) {
    // The kind follows from the type, so a row cannot pair them wrongly.
    const SessionEventKind kind =
        row.type == 821 ? SessionEventKind::UserRedirect : SessionEventKind::UserCycle;
    EXPECT_EQ(run(run_user_redirect_event, kind, row.who, row.type, row.payload, row.note).frames,
              row.expected)
        << row.type << " [" << row.payload << "]";
  }
}

// The error mode bit silences the two invalid-arguments notices but not the invalid-speed one,
// which a hiding session still receives. A session that has ended gets an empty list from either
// notice it is tried with.
TEST_F(AccountCommandForwardsTest, FixedRefusalsFollowTheErrorModeRules) {
  const SessionHandle plain = outboxes.login({.name = "plain"});
  const SessionHandle hiding =
      outboxes.login({.name = "hiding", .mode_mask = protocol::kUserModeError});
  const SessionHandle gone = outboxes.login({.name = "gone"});
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  const Frames invalid{{404, "Invalid arguments"}};
  const Frames speed{{404, "invalid speed"}};
  // The handler is part of the row because each notice has its own function, and the kind has to
  // match it.
  struct Row {
    testing::KindFunction function;
    SessionEventKind kind;
    SessionHandle who;
    Frames expected;
  };
  const std::vector<Row> rows{
      {run_invalid_arguments_notice_event, SessionEventKind::InvalidArgumentsNotice, plain, invalid},
      {run_invalid_arguments_notice_event, SessionEventKind::InvalidArgumentsNotice, hiding, {}},
      {run_invalid_arguments_notice_event, SessionEventKind::InvalidArgumentsNotice, gone, {}},
      {run_invalid_speed_notice_event, SessionEventKind::InvalidSpeedNotice, hiding, speed},
      {run_invalid_speed_notice_event, SessionEventKind::InvalidSpeedNotice, gone, {}},
      {run_whois_invalid_arguments_event, SessionEventKind::WhoisInvalidArguments, plain, invalid},
      {run_whois_invalid_arguments_event, SessionEventKind::WhoisInvalidArguments, hiding, {}},
  };
  // Walks by index because a handler pointer says little in a failure message, while the row
  // number finds the case.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The texts are fixed, so type 0 and an empty payload are enough.
    const auto reply = run(rows[i].function, rows[i].kind, rows[i].who, 0, "");
    EXPECT_EQ(reply.frames, rows[i].expected) << "row " << i;
  }
}

TEST_F(AccountCommandForwardsTest, WhoisRefusalIsWrittenInTheSessionsOwnEncoding) {
  // The event claims UTF-8; the session records CP932, which the reply follows. The
  // catalogue's Japanese text tells the two apart.
  runtime.language = ProtocolLanguage::Japanese;
  // The session is recorded as not using UTF-8, while both events below claim that they do; the
  // two sources must disagree for the test to show which one a handler follows.
  const SessionHandle cp932 = outboxes.login({.name = "sjis"}, /*utf8=*/false);
  const auto reply = run(run_whois_invalid_arguments_event, SessionEventKind::WhoisInvalidArguments,
                         cp932, 0, "", std::nullopt, /*utf8=*/true);
  // Stops here unless there is exactly one frame, since the comparison at the end reads element 0
  // of both replies.
  ASSERT_TRUE(reply.frames && reply.frames->size() == 1);
  runtime.language = ProtocolLanguage::Japanese;
  // The other notice serves as the contrast: for the same session and the same claim, it follows
  // the event and writes UTF-8.
  const auto as_utf8 = run(run_invalid_arguments_notice_event,
                           SessionEventKind::InvalidArgumentsNotice, cp932, 0, "", std::nullopt,
                           /*utf8=*/true);
  ASSERT_TRUE(as_utf8.frames && as_utf8.frames->size() == 1);
  // In English both payloads would be the same ASCII bytes and this could not tell the encodings
  // apart.
  EXPECT_NE((*reply.frames)[0].payload, (*as_utf8.frames)[0].payload);
}

} // namespace
} // namespace kestrum
