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

#include "commands/account_command_forwards.hpp"
#include "operator_commands/operator_command_operations.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_command_relay.hpp"
#include "server/support/outbox_logins.hpp"
#include "server/support/session_event_runner.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using KillReply = std::vector<DecodedFrame>;

// A relay that lists one attached console and records what it relays; `while_listing`
// runs while the console list is being fetched (an await of the command).
class FakeCommandRelay final : public LinkCommandRelay {
public:
  std::vector<AttachedConsole> consoles;
  std::vector<std::string> relayed;
  std::function<void()> while_listing;

  boost::asio::awaitable<std::vector<AttachedConsole>> attached_consoles() override {
    if (while_listing) {
      while_listing();
    }
    co_return consoles;
  }
  boost::asio::awaitable<bool> relay_user_command(std::uint16_t message_type, std::string actor,
                                                  std::string payload, bool /*utf8*/,
                                                  bool /*remote_actor*/) override {
    relayed.push_back(std::to_string(message_type) + " " + actor + " " + payload);
    co_return true;
  }
};

class KillCommandTest : public ::testing::Test, public RegistryHarness {
protected:
  boost::asio::io_context io;
  testing::OutboxLogins outboxes{*this};
  SessionRuntime runtime;
  std::shared_ptr<FakeCommandRelay> relay = std::make_shared<FakeCommandRelay>();

  KillCommandTest() {
    runtime.registry = registry;
    runtime.max_payload = 2048;
    runtime.language = ProtocolLanguage::English;
    runtime.server_name = "hub.example";
    runtime.user_commands = std::make_shared<OperatorCommandOperations>();
  }

  testing::EventReplyRun kill(const SessionHandle& who, std::string payload) {
    return testing::run_frame_event(io, runtime, run_user_command_forward_event,
                                    SessionEventKind::UserKill,
                                    {who, 610, std::move(payload), true, std::nullopt});
  }
  // Every frame queued to the session since the last call, flattened.
  std::vector<DecodedFrame> received(const SessionHandle& handle) {
    std::vector<DecodedFrame> frames;
    for (auto& message : outboxes.messages(handle)) {
      frames.insert(frames.end(), message.begin(), message.end());
    }
    return frames;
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
      // An operator target also hears of its own kill first; the final notice is last.
      const KillReply got = received(target);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), (DecodedFrame{404, "You were killed."}));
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
  const auto routed = testing::run_frame_event(io, runtime, run_user_command_forward_event,
                                               SessionEventKind::UserKill,
                                               {admin, 610, "Ghosty", true, std::string("#ops")});
  EXPECT_EQ(routed.frames, (KillReply{{403, "#ops Server user Ghosty is not online"}}));
  // A quiet requester gets no plain 404.
  const SessionHandle quiet =
      outboxes.login({.name = "quiet", .level = UserLevel::Admin, .mode_mask = kModeErrorBit});
  EXPECT_EQ(kill(quiet, "Ghosty").frames, KillReply{});
}

TEST_F(KillCommandTest, EveryTerminalIsClosedTheOperatorsToldAndTheCommandRelayed) {
  runtime.link_command_relay->hook = relay;
  const SessionHandle admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
  const SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});
  const SessionHandle first = outboxes.login({.name = "loud", .account = AccountRef{7}});
  const SessionHandle second = outboxes.login({.name = "loud", .account = AccountRef{7}});
  (void)received(watcher);

  EXPECT_EQ(kill(admin, "loud shouting all day").frames, KillReply{});
  EXPECT_EQ(received(first), (KillReply{{404, "You were killed."}}));
  EXPECT_EQ(received(second), (KillReply{{404, "You were killed."}}));
  EXPECT_EQ(received(watcher), (KillReply{{404, "admin killed loud: shouting all day"}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"610 admin loud shouting all day"}));
}

TEST_F(KillCommandTest, AttachedConsoleAndATargetThatLeavesDuringTheAwait) {
  runtime.link_command_relay->hook = relay;
  const SessionHandle console = outboxes.login({.name = "root", .level = UserLevel::Console});
  const SessionHandle elite = outboxes.login({.name = "Linked", .level = UserLevel::Elite});
  relay->consoles = {AttachedConsole{"linked", "far.example", "farroot"}};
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
