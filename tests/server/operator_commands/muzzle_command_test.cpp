// Muzzle, unmuzzle and the toggle through the forwarded kind: the rank rule (none for an
// unmuzzle), the state answers, an offline account's stored flag, the notices and the
// relay.

#include "operator_commands/muzzle_command.hpp"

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
using MuzzleReply = std::vector<DecodedFrame>;

class MuzzleRelayRecorder final : public LinkCommandRelay {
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

class MuzzleCommandTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  testing::AccountDatabase db;
  BlockingPool pool{1};
  SessionRuntime runtime;
  std::shared_ptr<MuzzleRelayRecorder> relay = std::make_shared<MuzzleRelayRecorder>();
  SessionHandle mod;
  SessionHandle watcher;

  MuzzleCommandTest() {
    db.add_account(1, "Away");
    db.exec("UPDATE user_link_sync SET state_bits = 0");
    auto made = LoginAuthority::create(pool, db.database(), 1);
    EXPECT_TRUE(made.has_value());
    runtime.login_authority = std::make_shared<const LoginAuthority>(std::move(*made));
    runtime.registry = registry;
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    runtime.user_commands = std::make_shared<OperatorCommandOperations>();
    runtime.link_command_relay->hook = relay;
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
    watcher = outboxes.login({.name = "watcher", .level = UserLevel::Admin});
  }

  testing::EventReplyRun muzzle(const SessionHandle& who, std::uint16_t type, std::string payload) {
    return testing::run_frame_event(io, runtime, run_user_command_forward_event,
                                    SessionEventKind::UserMuzzle,
                                    {who, type, std::move(payload), true, std::nullopt});
  }
  std::vector<DecodedFrame> received(const SessionHandle& handle) {
    std::vector<DecodedFrame> frames;
    for (auto& message : outboxes.messages(handle)) {
      frames.insert(frames.end(), message.begin(), message.end());
    }
    return frames;
  }
  bool stored_muzzled(const std::string& name) {
    return testing::number(db, "SELECT user_link_sync.state_bits & 1 FROM user_link_sync JOIN users ON "
                        "users.id = user_link_sync.user_id WHERE users.username = '" + name + "'") == 1;
  }
};

TEST_F(MuzzleCommandTest, RanksStatesAndAnswers) {
  const SessionHandle loud = outboxes.login({.name = "loud"});
  const SessionHandle boss = outboxes.login({.name = "boss", .level = UserLevel::Admin});
  const SessionHandle leech = outboxes.login({.name = "leech", .level = UserLevel::Leech});
  ASSERT_EQ(reg().set_muzzled(boss, false, true), MuzzleOutcome::Changed);
  struct MuzzleStep {
    SessionHandle actor;
    std::uint16_t type;
    std::string payload;
    MuzzleReply reply;
  };
  const MuzzleStep steps[] = {
      {leech, 622, "loud", {{404, "permission denied"}}},
      {mod, 622, "", {{404, "wrong number of arguments"}}},
      {mod, 622, "boss", {{404, "permission denied"}}},
      {mod, 622, "loud spam", {}},
      {mod, 622, "loud", {{404, "Already muzzled"}}},
      {mod, 8108, "nobody", {{404, "No such user"}}},
      {mod, 622, "nobody", {{404, "No such user"}}},
      // Unmuzzling has no level rule.
      {mod, 623, "boss", {}},
      {mod, 623, "boss", {{404, "Not muzzled"}}},
      {mod, 8108, "loud", {}},
  };
  for (const MuzzleStep& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + step.payload);
    EXPECT_EQ(muzzle(step.actor, step.type, step.payload).frames, step.reply);
  }
  EXPECT_FALSE(reg().snapshot_by_session(loud)->identity.muzzled);
  EXPECT_FALSE(reg().snapshot_by_session(boss)->identity.muzzled);
  EXPECT_EQ(received(loud),
            (MuzzleReply{{404, "You were muzzled: spam"}, {404, "You were unmuzzled."}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"622 mod loud spam", "623 mod boss",
                                                      "623 mod loud"}));
  const MuzzleReply told = received(watcher);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], (DecodedFrame{404, "loud was muzzled by mod : spam"}));
  EXPECT_EQ(told[1], (DecodedFrame{404, "boss was unmuzzled by mod"}));
}

TEST_F(MuzzleCommandTest, AnOfflineAccountKeepsItsFlag) {
  EXPECT_EQ(muzzle(mod, 622, "Away").frames, MuzzleReply{});
  EXPECT_TRUE(stored_muzzled("Away"));
  EXPECT_EQ(received(watcher), (MuzzleReply{{404, "Away was muzzled by mod"}}));
  EXPECT_EQ(muzzle(mod, 622, "away").frames, (MuzzleReply{{404, "Already muzzled"}}));
  EXPECT_EQ(muzzle(mod, 623, "away").frames, MuzzleReply{});
  EXPECT_FALSE(stored_muzzled("Away"));
}

} // namespace
} // namespace kestrum
