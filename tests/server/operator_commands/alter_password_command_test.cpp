// Alter password (753) through the forwarded kind: ranks, the password rules, accounts
// that do not exist, and a change that is stored, told and relayed.

#include "operator_commands/alter_password_command.hpp"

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
#include "server/support/async_test_support.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using AlterReply = std::vector<DecodedFrame>;

class RecordingRelay final : public LinkCommandRelay {
public:
  std::vector<std::string> relayed;
  boost::asio::awaitable<std::vector<AttachedConsole>> attached_consoles() override {
    co_return std::vector<AttachedConsole>{};
  }
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t message_type, std::string actor,
                                                  std::string payload, bool, bool) override {
    relayed.push_back(std::to_string(message_type) + " " + actor + " " + payload);
    co_return true;
  }
};

class AlterPasswordTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  testing::AccountDatabase db;
  BlockingPool pool{1};
  SessionRuntime runtime;
  std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
  SessionHandle admin;
  SessionHandle mod;

  AlterPasswordTest() {
    db.add_account(1, "plain");
    db.add_account(2, "Chief");
    db.add_account(3, "Top");
    db.exec("UPDATE users SET level = 3 WHERE username = 'Chief'");
    db.exec("UPDATE users SET level = 4 WHERE username = 'Top'");
    auto made = LoginAuthority::create(pool, db.database(), 1);
    EXPECT_TRUE(made.has_value());
    runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*made));
    runtime.registry = registry;
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    runtime.user_commands = std::make_shared<OperatorCommandOperations>();
    runtime.link_command_relay->hook = relay;
    admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  }

  testing::EventReplyRun alter(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_user_command_forward_event,
                                    SessionEventKind::AlterPassword,
                                    {who, 753, std::move(payload), true, std::nullopt});
  }
  bool password_is(const std::string& nick, const std::string& password) {
    const auto checked = testing::run_coro(
        io, [&] { return runtime.login_authority->check_password(nullptr, nick, password); });
    return checked && *checked;
  }
};

TEST_F(AlterPasswordTest, RefusalsChangeNothing) {
  struct AlterCase {
    bool by_admin;
    std::string payload;
    AlterReply reply;
  };
  const AlterCase cases[] = {
      {false, "plain newpass1 why", {{404, "permission denied"}}},
      {true, "plain newpass1", {{404, "Invalid arguments"}}},
      {true, "Top newpass1 why", {{404, "alter password failed: permission denied"}}},
      {true, "Chief newpass1 why", {{404, "alter password failed: permission denied"}}},
      {true, "plain " + std::string(1025, 'p') + " why", {{404, "Invalid arguments"}}},
      {true, "plain \"new\tpass\" why", {{404, "Invalid arguments"}}},
      {true, "nobody newpass1 why", {{404, "user nobody is not online"}}},
  };
  for (const AlterCase& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    EXPECT_EQ(alter(c.by_admin ? admin : mod, c.payload).frames, c.reply);
  }
  EXPECT_TRUE(relay->relayed.empty());
  EXPECT_FALSE(password_is("plain", "newpass1"));
}

TEST_F(AlterPasswordTest, AChangeIsStoredToldAndRelayedWithoutAReply) {
  (void)outboxes.messages(mod);
  EXPECT_EQ(alter(admin, "plain newpass1 forgot it").frames, AlterReply{});
  EXPECT_TRUE(password_is("plain", "newpass1"));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"753 admin plain newpass1 forgot it"}));
  const auto told = outboxes.messages(mod);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (AlterReply{{404, "admin changed plain's password: $3"}}));
}

} // namespace
} // namespace kestrum
