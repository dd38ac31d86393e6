// The login service's account commands as the runtime runs them: the password change
// (PasswordChange), registration (RegisterAccount) and the ghost command (Ghost).

#include "login/account_commands/account_command_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/user_command_operations.hpp"
#include "login/account_commands/login_account_commands.hpp"
#include "registry/session_registry.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

class ScriptedAccountCommands final : public LoginAccountCommands {
public:
  PasswordChangeResult change;
  std::vector<std::string> passwords;
  std::vector<std::string> ghosts; // the payloads that reached the command

  boost::asio::awaitable<PasswordChangeResult>
  change_user_password(const SessionRuntime& /*runtime*/, HandlerSlotScope* /*slot*/,
                       std::string password, SessionHandle /*requester*/,
                       bool /*utf8*/) override {
    passwords.push_back(std::move(password));
    co_return change;
  }
  boost::asio::awaitable<LoginAccountCommands::Frames> ghost(AccountCommandCall call) override {
    ghosts.emplace_back(call.request.payload.view());
    co_return LoginAccountCommands::Frames{};
  }
};

// Records the relays, and whether the requester's reply had been sent by then.
class RecordingRelay final : public UserCommandOperations {
public:
  OneShotReceiver<SessionReplyBlocks>* reply = nullptr;
  std::vector<std::pair<std::string, std::string>> relayed;
  std::optional<SessionReplyBlocks> taken; // the reply, when it had been sent by then

  boost::asio::awaitable<void> propagate_password_change(std::string user_name,
                                                         std::string password_text) override {
    relayed.emplace_back(std::move(user_name), std::move(password_text));
    taken.reset();
    if (reply != nullptr) {
      (void)reply->try_take(taken);
    }
    co_return;
  }
};

class AccountCommandEventsTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  SessionRuntime runtime;
  std::shared_ptr<ScriptedAccountCommands> commands = std::make_shared<ScriptedAccountCommands>();
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();

  AccountCommandEventsTest() {
    testing::set_up_event_runtime(runtime, registry, {.server_name = "hub.example"});
    runtime.account_commands = commands;
    runtime.user_commands = relay;
  }

  // A 701 of `who`; the reply as the relay saw it and as it was sent.
  Frames change_password(const SessionHandle& who, std::optional<std::string> note = std::nullopt) {
    SessionEvent event = testing::frame_event(
        SessionEventKind::PasswordChange,
        {.sender = who, .type = 701, .payload = "n3w", .frame_note = std::move(note)});
    auto receiver = testing::reply_receiver(io, event);
    relay->reply = &receiver;
    (void)testing::run_coro(io, [&] { return run_password_change_event(runtime, nullptr, std::move(event)); });
    relay->reply = nullptr;
    std::optional<SessionReplyBlocks> sent;
    (void)receiver.try_take(sent);
    if (!sent) {
      sent = std::move(relay->taken); // the relay found it already sent
    }
    return sent ? testing::decode_frames(*sent) : Frames{};
  }
};

TEST_F(AccountCommandEventsTest, PasswordChangeAnswersByResultAndRelaysOnlyAStoredChange) {
  const SessionHandle plain = outboxes.login({.name = "alice"});
  const SessionHandle hiding =
      outboxes.login({.name = "bob", .mode_mask = protocol::kUserModeError});
  using Kind = PasswordChangeResult::Kind;
  struct Row {
    Kind kind;
    bool tell;
    SessionHandle who;
    std::optional<std::string> note;
    Frames expected;
  };
  const std::vector<Row> rows{
      {Kind::ChangeUnavailable, true, plain, std::nullopt, {}},
      {Kind::ChangeRefused, true, plain, std::nullopt, {{404, "Invalid arguments"}}},
      {Kind::ChangeRefused, false, hiding, std::nullopt, {}},
      {Kind::ChangeStored, true, plain, std::nullopt, {{404, "password changed"}}},
      {Kind::ChangeStored, false, hiding, std::nullopt, {}},
      {Kind::ChangeStored, false, hiding, std::string("NickServ"), {{205, "NickServ password changed"}}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    relay->relayed.clear();
    relay->taken.reset();
    commands->change = PasswordChangeResult{rows[i].kind, rows[i].tell, "alice"};
    EXPECT_EQ(change_password(rows[i].who, rows[i].note), rows[i].expected) << "row " << i;
    if (rows[i].kind != Kind::ChangeStored) {
      EXPECT_TRUE(relay->relayed.empty()) << "row " << i;
      continue;
    }
    ASSERT_EQ(relay->relayed.size(), 1u) << "row " << i;
    EXPECT_EQ(relay->relayed[0], (std::pair<std::string, std::string>{"alice", "n3w"}));
    // The reply was out before the relay began.
    EXPECT_TRUE(relay->taken.has_value()) << "row " << i;
  }
  EXPECT_EQ(commands->passwords.back(), "n3w");
}

TEST_F(AccountCommandEventsTest, GhostWithOneWordGetsWrongArgumentCountThroughTheRoute) {
  const SessionHandle hiding =
      outboxes.login({.name = "alice", .mode_mask = protocol::kUserModeError});
  const SessionHandle plain = outboxes.login({.name = "carol"});
  struct Row {
    SessionHandle who;
    std::string payload;
    std::optional<std::string> note;
    Frames expected;
    bool reaches_command;
  };
  const std::vector<Row> rows{
      {hiding, "alice", std::string("NickServ"), {{205, "NickServ wrong number of arguments"}}, false},
      {hiding, "alice", std::nullopt, {}, false},
      {plain, "alice", std::nullopt, {{404, "wrong number of arguments"}}, false},
      {plain, "", std::nullopt, {}, true},
      {plain, "alice secret extra", std::nullopt, {}, true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    commands->ghosts.clear();
    const auto reply = testing::run_frame_event(io, runtime, run_ghost_event, SessionEventKind::Ghost,
                                                {rows[i].who, 8120, rows[i].payload, true, rows[i].note});
    EXPECT_EQ(reply.frames, rows[i].expected) << "row " << i;
    EXPECT_EQ(commands->ghosts.size(), rows[i].reaches_command ? 1u : 0u) << "row " << i;
  }
}

TEST_F(AccountCommandEventsTest, AGoneRequesterNeitherRegistersNorGhosts) {
  const SessionHandle gone = outboxes.login({.name = "alice"});
  ASSERT_TRUE(reg().end_session(gone, false).has_value());
  EXPECT_EQ(testing::run_frame_event(io, runtime, run_ghost_event, SessionEventKind::Ghost,
                                     {gone, 8120, "alice secret", true, std::nullopt})
                .frames,
            Frames{});
  EXPECT_EQ(testing::run_frame_event(io, runtime, run_register_account_event,
                                     SessionEventKind::RegisterAccount,
                                     {gone, 10200, "alice secret", true, std::nullopt})
                .frames,
            Frames{});
  EXPECT_TRUE(commands->ghosts.empty());
}

} // namespace
} // namespace kestrum
