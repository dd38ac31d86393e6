// Set user level through the forwarded kind: the level words, the rank rules, attached
// consoles, offline accounts and what a change updates.

#include "operator_commands/set_level_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "commands/account_command_forwards.hpp"
#include "operator_commands/operator_command_operations.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_command_relay.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using LevelReply = std::vector<DecodedFrame>;

class LevelRelayRecorder final : public LinkCommandRelay {
public:
  std::vector<AttachedConsole> consoles;
  std::vector<std::string> relayed;
  boost::asio::awaitable<std::vector<AttachedConsole>> attached_consoles() override {
    co_return consoles;
  }
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t message_type, std::string actor,
                                                  std::string payload, bool, bool) override {
    relayed.push_back(std::to_string(message_type) + " " + actor + " " + payload);
    co_return true;
  }
};

class SetLevelTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  testing::AccountDatabase db;
  BlockingPool pool{1};
  SessionRuntime runtime;
  std::shared_ptr<LevelRelayRecorder> relay = std::make_shared<LevelRelayRecorder>();
  SessionHandle admin;
  SessionHandle root;

  SetLevelTest() {
    db.add_account(1, "Away");
    db.add_account(2, "Linked");
    db.exec("UPDATE users SET level = 3 WHERE username = 'Linked'");
    auto made = LoginAuthority::create(pool, db.database(), 1);
    EXPECT_TRUE(made.has_value());
    runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*made));
    runtime.registry = registry;
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    runtime.user_commands = std::make_shared<OperatorCommandOperations>();
    runtime.link_command_relay->hook = relay;
    relay->consoles = {AttachedConsole{"linked", "far.example", "farroot"}};
    admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
    root = outboxes.login({.name = "root", .level = UserLevel::Console});
  }

  testing::EventReplyRun level(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_user_command_forward_event,
                                    SessionEventKind::SetUserLevel,
                                    {who, 606, std::move(payload), true, std::nullopt});
  }
  std::int64_t stored_level(const std::string& name) {
    return testing::number(db, "SELECT level FROM users WHERE username = '" + name + "'");
  }
};

TEST_F(SetLevelTest, WordsRanksAndAttachedConsoles) {
  const SessionHandle plain = outboxes.login({.name = "plain"});
  const SessionHandle other = outboxes.login({.name = "other", .level = UserLevel::Admin});
  struct LevelCase {
    SessionHandle actor;
    std::string payload;
    LevelReply reply;
  };
  const LevelCase cases[] = {
      {plain, "other 0", {{404, "permission denied"}}},
      {admin, "plain", {{404, "wrong number of arguments"}}},
      {admin, "plain 9", {{404, "Invalid user level: 9"}}},
      {admin, "plain admin", {{404, "permission denied"}}},
      {admin, "other leech", {{404, "permission denied"}}},
      {admin, "nobody user", {{404, "No such user"}}},
      {root, "Linked admin",
       {{404, "Permission denied. Admin Linked is attached to server far.example. Only farroot "
              "can change his level or nuke him."}}},
      {root, "Linked user",
       {{404, "Permission denied. Admin Linked is attached to server far.example. Only farroot "
              "can change his level or nuke him."}}},
      // An attached console may be made Elite.
      {root, "Linked elite", {}},
      {admin, "plain moderator", {}},
      {root, "other elite", {}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(level(c.actor, c.payload).frames, c.reply);
  }
  EXPECT_EQ(stored_level("Linked"), 4);
  EXPECT_EQ(reg().snapshot_by_session(plain)->identity.level, UserLevel::Moderator);
  EXPECT_EQ(reg().snapshot_by_session(other)->identity.level, UserLevel::Elite);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"606 root Linked elite",
                                                      "606 admin plain moderator",
                                                      "606 root other elite"}));
}

TEST_F(SetLevelTest, OfflineAccountsAreStoredAndOperatorsTold) {
  const SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});
  EXPECT_EQ(level(admin, "away 2").frames, LevelReply{});
  EXPECT_EQ(stored_level("Away"), 2);
  LevelReply told;
  for (auto& message : outboxes.messages(watcher)) {
    told.insert(told.end(), message.begin(), message.end());
  }
  EXPECT_EQ(told, (LevelReply{{404, "admin set Away's user level to Moderator (2)."}}));
}

} // namespace
} // namespace kestrum
