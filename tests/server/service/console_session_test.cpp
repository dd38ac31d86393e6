#include "service/console_session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "async/one_shot.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_record.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {
namespace {

TEST(ConsoleSession, TheConsoleUserIsOnlineAtLevelConsoleAndKeepsItsName) {
  boost::asio::io_context io;
  auto registry = std::make_shared<SessionRegistry>();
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
TEST(ConsoleSession, TheOutboxIsDrainedUntilTheSessionStops) {
  boost::asio::io_context io;
  auto registry = std::make_shared<SessionRegistry>();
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
  ask.kind = OutboxMessage::Kind::CompletionSignal;
  ask.signal = std::make_shared<OneShotSender<bool>>(std::move(signal));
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
TEST(ConsoleSession, ARenameMovesTheConsoleUserOrKeepsItWhereItWas) {
  boost::asio::io_context io;
  auto registry = std::make_shared<SessionRegistry>();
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

} // namespace
} // namespace kestrum
