#include "service/console_session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// A console over a registry of its own; the io_context comes first, so that it outlives
// the registry holding the console's outbox.
class ConsoleSessionTest : public ::testing::Test {
protected:
  boost::asio::io_context io;
  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
};

TEST_F(ConsoleSessionTest, TheConsoleUserIsOnlineAtLevelConsoleAndKeepsItsName) {
  auto feed = new_console_channel_feed();
  auto console = ConsoleSession::start(io.get_executor(), registry, "Operator", 7, feed);
  ASSERT_TRUE(console) << error_text(console.error());
  EXPECT_EQ((*console)->feed(), feed);

  const std::optional<SessionSnapshot> online = registry->snapshot_by_username(nick_key("operator"));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->handle, (*console)->handle());
  EXPECT_EQ(online->identity.level, UserLevel::Console);
  EXPECT_EQ(online->identity.name, "Operator");
  EXPECT_EQ(online->identity.client, "Console");
  EXPECT_EQ(online->identity.link_speed, 7);
  EXPECT_EQ(online->identity.text_encoding, 1);
  EXPECT_FALSE(online->identity.account);

  // Nobody else gets the name: neither a login nor a second console.
  SessionId other;
  other.bytes.fill(0x42);
  EXPECT_EQ(registry->reserve(nick_key("OPERATOR"), other, 1),
            std::unexpected(SessionRegistryError::UsernameUnavailable));
  auto second = ConsoleSession::start(io.get_executor(), registry, "operator", 0, feed);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), SessionRegistryError::UsernameUnavailable);
  (*console)->stop();
  io.run();
}

// Producers never wait on the console: its task takes every message, acknowledges the
// ones that ask for it, and ends once the session is stopped.
TEST_F(ConsoleSessionTest, TheOutboxIsDrainedUntilTheSessionStops) {
  auto console = ConsoleSession::start(io.get_executor(), registry, "Operator", 0,
                                       new_console_channel_feed());
  ASSERT_TRUE(console);
  const BudgetedSender outbox = registry->snapshot_by_username(nick_key("Operator"))->outbox;

  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < kConsoleOutboxMessages; ++i) {
      ASSERT_EQ(try_send_within_byte_budget(outbox, OutboxMessage{}).status, OutboxSendStatus::Sent);
    }
    EXPECT_EQ(try_send_within_byte_budget(outbox, OutboxMessage{}).status, OutboxSendStatus::Full)
        << "64 messages wait at most";
    io.poll();
  }
  auto [signal, done] = make_one_shot<bool>();
  OutboxMessage ask;
  ask.kind = OutboxMessage::Kind::ConnectionCheck;
  ask.set_signal(std::make_shared<OneShotSender<bool>>(std::move(signal)));
  ASSERT_EQ(try_send_within_byte_budget(outbox, std::move(ask)).status, OutboxSendStatus::Sent);
  io.poll();
  std::optional<bool> acknowledged;
  (void)done.try_take(acknowledged);
  EXPECT_EQ(acknowledged, true);

  (*console)->stop();
  io.run(); // returns only once the task has ended
  EXPECT_EQ(try_send_within_byte_budget(outbox, OutboxMessage{}).status, OutboxSendStatus::Closed);
}

// A rename registers the new name before it lets the old one go; a name the registry
// refuses leaves the console where it was.
TEST_F(ConsoleSessionTest, ARenameMovesTheConsoleUserOrKeepsItWhereItWas) {
  auto console = ConsoleSession::start(io.get_executor(), registry, "Operator", 3,
                                       new_console_channel_feed());
  ASSERT_TRUE(console);
  std::vector<SessionHandle> activated;
  (*console)->install_activation([&activated](const SessionHandle& handle) {
    activated.push_back(handle);
    return true;
  });
  const SessionHandle first = (*console)->handle();

  ASSERT_TRUE((*console)->rename("Root", 4));
  const auto moved = registry->snapshot_by_username(nick_key("root"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->identity.level, UserLevel::Console);
  EXPECT_EQ(moved->identity.link_speed, 4);
  EXPECT_EQ(moved->handle, (*console)->handle());
  EXPECT_FALSE(registry->is_name_taken("operator")) << "the old name is free again";
  EXPECT_EQ(activated, (std::vector<SessionHandle>{first, moved->handle}));

  // A user holds the name asked for: the console stays "Root", and the apply's rename
  // says so in one line.
  SessionId user;
  user.bytes.fill(0x42);
  ASSERT_TRUE(registry->reserve(nick_key("taken"), user, 1));
  EXPECT_EQ((*console)->rename("Taken", 4),
            std::unexpected(SessionRegistryError::UsernameUnavailable));
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    (*console)->console_renamed("Taken", 4);
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_CONSOLE_DEGRADED error_id=console-rename-not-registered\n"});
  EXPECT_EQ((*console)->handle(), moved->handle);
  EXPECT_TRUE(registry->snapshot_by_username(nick_key("root")));
  (*console)->stop();
  io.run(); // both receive tasks have ended
}

// The console user and one logged-in user, "alice", whose outbox the test reads, and a
// runtime record over the registry.
// The io_context comes first, so that it outlives the registry holding the outboxes.
struct ConsoleTestIo {
  boost::asio::io_context io;
};

class ConsoleSessionWithRuntime : public ::testing::Test,
                                  public ConsoleTestIo,
                                  public RegistryHarness {
protected:
  std::optional<BudgetedReceiver> alice_outbox;
  std::shared_ptr<ConsoleChannelFeed> feed = new_console_channel_feed();
  std::shared_ptr<ConsoleSession> console;
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();

  void SetUp() override {
    (void)login_with_outbox(TestLogin{.name = "alice"}, io.get_executor(), alice_outbox);
    auto started = ConsoleSession::start(io.get_executor(), registry, "Operator", 3, feed);
    ASSERT_TRUE(started);
    console = *started;
    runtime->registry = registry;
    runtime->max_payload = 2048;
  }
  void TearDown() override {
    if (console) {
      console->stop();
    }
    io.run();
  }

  // Queues the frames on the console's outbox as a producer would and lets the console
  // read them.
  void deliver_to_console(const std::vector<std::pair<std::uint16_t, std::string>>& frames) {
    OutboxMessage message;
    for (const auto& [type, payload] : frames) {
      message.frames.push_back(protocol::SharedBytes::copy_of(testing::frame_bytes(type, payload)));
    }
    const BudgetedSender outbox = registry->snapshot_by_session(console->handle())->outbox;
    ASSERT_EQ(try_send_within_byte_budget(outbox, std::move(message)).status, OutboxSendStatus::Sent);
    io.restart();
    io.poll();
  }

  std::vector<testing::DecodedFrame> alice_frames() {
    std::vector<testing::DecodedFrame> frames;
    while (std::optional<OutboxMessage> message = alice_outbox->try_recv()) {
      for (const testing::DecodedFrame& frame : testing::decode_frames(message->frames)) {
        frames.push_back(frame);
      }
    }
    return frames;
  }
};

TEST_F(ConsoleSessionWithRuntime, PingsAreAnsweredOnceTheRuntimeIsGiven) {
  using Frames = std::vector<testing::DecodedFrame>;
  deliver_to_console({{751, "alice early"}});
  EXPECT_EQ(alice_frames(), Frames{}) << "no runtime yet: the ping goes unanswered";

  console->give_runtime(runtime);
  ASSERT_TRUE(console->has_runtime());
  deliver_to_console({{751, "alice 12345 x"}, {751, "alice"}, {751, "alice "}, {751, ""},
                      {751, " alice"}, {751, "al\xff"}});
  // The pong goes through the pong command, which carries no empty further text.
  EXPECT_EQ(alice_frames(),
            (Frames{{752, "Operator 12345 x"}, {752, "Operator"}, {752, "Operator"}}));

  // A pinger who is not online: the runtime answers the console (nobody reads that), and
  // the console writes nothing.
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    deliver_to_console({{751, "nobody"}});
  }
  EXPECT_EQ(lines, std::vector<std::string>{});

  // The shutdown's stop releases the record for good.
  const std::weak_ptr<SessionRuntime> given = runtime;
  runtime.reset();
  console->stop();
  EXPECT_TRUE(given.expired());
  EXPECT_FALSE(console->has_runtime());
  console->give_runtime(std::make_shared<SessionRuntime>());
  EXPECT_FALSE(console->has_runtime());
}

TEST_F(ConsoleSessionWithRuntime, APongTheRuntimeFailsIsReported) {
  console->give_runtime(nullptr); // a service that never got its record
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    deliver_to_console({{751, "alice"}});
  }
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_CONSOLE_PONG_DEGRADED error_id=runtime\n"});
  EXPECT_EQ(alice_frames(), std::vector<testing::DecodedFrame>{});
}

// Channel traffic delivered to the console reaches the feed's subscribers in order; a
// ping is published as nothing.
TEST_F(ConsoleSessionWithRuntime, ChannelTrafficReachesTheFeed) {
  auto view = feed->subscribe(io.get_executor());
  deliver_to_console({{403, "#lobby alice hello there"}, {751, "alice"}, {406, "#lobby bob 0 0"}});
  BroadcastReceived<ConsoleChannelEvent> first = view.try_recv();
  BroadcastReceived<ConsoleChannelEvent> second = view.try_recv();
  ASSERT_TRUE(first.value && second.value);
  EXPECT_EQ(*first.value,
            (ConsoleChannelEvent{ConsoleChannelEventKind::Public, "#lobby", "alice", "hello there"}));
  EXPECT_EQ(*second.value,
            (ConsoleChannelEvent{ConsoleChannelEventKind::Joined, "#lobby", "bob", "0 0"}));
  EXPECT_EQ(view.try_recv().kind, BroadcastReceived<ConsoleChannelEvent>::Kind::Empty);
}

TEST_F(ConsoleSessionWithRuntime, ASpeedChangeReachesTheRegistryEntry) {
  ASSERT_TRUE(console->set_speed(9));
  EXPECT_EQ(registry->snapshot_by_session(console->handle())->identity.link_speed, 9);
  EXPECT_TRUE(console->set_speed(9)) << "an unchanged speed is no failure";

  // An entry the registry no longer has: the apply's speed change says so in one line.
  (void)registry->end_session(console->handle(), true);
  EXPECT_FALSE(console->set_speed(4));
  std::vector<std::string> lines;
  {
    const ScopedDiagnosticSink sink([&lines](std::string_view line) { lines.emplace_back(line); });
    console->console_speed_changed(4);
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "KESTRUM_CONSOLE_DEGRADED error_id=console-speed-not-registered\n"});
}

} // namespace
} // namespace kestrum
