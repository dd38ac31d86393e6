/*
 * Runs the multi-login notice and the closing of killed terminals against a registry with
 * logged-in sessions, then reads what reached each session's outbox. The fixture ties one
 * registry, one runtime and the login helper together, so a test logs terminals in, calls the
 * function with a handle or with snapshots taken earlier, and compares decoded frames. Snapshots
 * are copies of a moment: the kill test depends on taking them before it edits the registry. The
 * last test needs none of this and checks a field helper alone.
 */
#include "login/after_login/multi_login_terminals.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/frames/notice.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/event_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "texts/local_time_text.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;

class MultiLoginTerminalsTest : public ::testing::Test {
protected:
  // The body runs after all members are built, so the runtime and the registry it is given both
  // exist by then.
  MultiLoginTerminalsTest() { testing::set_up_event_runtime(runtime, harness.registry); }

  // The outer list holds one entry per outbox message and the inner one that message's frames, so
  // tests can tell two messages from two frames in one.
  std::vector<std::vector<DecodedFrame>> messages(const SessionHandle& handle) {
    return logins.messages(handle);
  }
  // The value() call throws for a session the registry does not hold, so use this only on handles
  // that are still logged in.
  SessionSnapshot snapshot(const SessionHandle& handle) {
    return harness.registry->snapshot_by_session(handle).value();
  }
  void notify(const SessionHandle& handle) {
    testing::run_coro(io, [&]() { return notify_multi_login(runtime, handle); });
  }
  // The time is read from the registry, so the expected text follows whatever time the login was
  // stored with.
  std::string line_for(const SessionHandle& handle, std::string_view address) {
    return "IP address: " + std::string(address) +
           " / Last login: " + format_local_datetime(snapshot(handle).login_time);
  }

  boost::asio::io_context io;
  RegistryHarness harness;
  // Built from the harness, so it must stay declared after it: members are initialised in
  // declaration order.
  testing::OutboxLogins logins{harness};
  SessionRuntime runtime;
};

// The second address is the mapped form of the first, so the two count as one place and even the
// fresh terminal hears nothing.
TEST_F(MultiLoginTerminalsTest, SameAddressIsNotReported) {
  const SessionHandle first = logins.login({.name = "ann", .account = test_account(1), .address = "192.0.2.7"});
  const SessionHandle second = logins.login({.name = "ann", .account = test_account(1), .address = "::ffff:192.0.2.7"});
  notify(second);
  EXPECT_TRUE(messages(first).empty());
  EXPECT_TRUE(messages(second).empty());
}

TEST_F(MultiLoginTerminalsTest, TwoAddressesTellBothTerminalsLineByLine) {
  const SessionHandle first = logins.login({.name = "ann", .account = test_account(1), .address = "198.51.100.4"});
  // The name differs in case from the first login while the account is the same; both still count
  // as terminals of one user.
  const SessionHandle second = logins.login({.name = "Ann", .account = test_account(1), .address = "192.0.2.7"});
  const std::string about_first = line_for(first, "198.51.100.4");
  const std::string about_second = line_for(second, "192.0.2.7");
  notify(second);
  const DecodedFrame heading{404, "Multi-login: different IP address"};
  // Heading and address line arrive as two messages of one frame each, and each terminal reads the
  // line about the other one, not its own.
  EXPECT_EQ(messages(second), (std::vector<std::vector<DecodedFrame>>{
                                  {heading}, {DecodedFrame{404, about_first}}}));
  EXPECT_EQ(messages(first), (std::vector<std::vector<DecodedFrame>>{
                                 {heading}, {DecodedFrame{404, about_second}}}));
}

TEST_F(MultiLoginTerminalsTest, KillRecheckFiltersAndFallsBackToTheCloseSignal) {
  const SessionHandle user = logins.login({.name = "u1", .level = UserLevel::User});
  const SessionHandle raised = logins.login({.name = "u2", .level = UserLevel::User});
  const SessionHandle full = logins.login({.name = "u3", .level = UserLevel::User}, true, 1);
  // Taken before the promotion below, so the second snapshot still says User. The close must look
  // at the current level to spare that terminal.
  const std::vector<SessionSnapshot> taken = {snapshot(user), snapshot(raised), snapshot(full)};
  // u2 was promoted after the kill was decided.
  SessionRegistryTestAccess::edit(*harness.registry, raised, [](SessionEntry& entry) {
    entry.record->identity.level = UserLevel::Moderator;
  });
  // An outbox admits one message while empty; this one fills the 1-byte budget.
  OutboxMessage filler;
  filler.frames.push_back(protocol::encode_error_message("filler", 100).value());
  // The filler has to be queued for real: with room left in the outbox the kill notice would be
  // admitted and the fallback to the close signal would go untested.
  ASSERT_EQ(try_send_within_byte_budget(snapshot(full).outbox, std::move(filler)).status,
            OutboxSendStatus::Sent);
  std::vector<std::pair<std::string, bool>> recorded;
  // Collects each address and flag handed to the hook, so the test can count how many terminals
  // were recorded.
  runtime.record_minute_client_address = [&](const IpAddress& address, bool enabled) {
    recorded.emplace_back(ip_address_text(address), enabled);
  };

  testing::CapturedLines lines;
  // The last argument is the highest level still closed here: the terminal now at Moderator is
  // passed over although its snapshot says User.
  close_terminals_after_kill(runtime, taken, true, UserLevel::User);

  // The full queue had no place for u3's notice: it is closed without one.
  EXPECT_EQ(lines.without_line_ends(),
            std::vector<std::string>{"KESTRUM_USER_KILL_DEGRADED target-notice"});
  const auto killed = messages(user);
  ASSERT_EQ(killed.size(), 1U);
  EXPECT_EQ(killed[0], (std::vector<DecodedFrame>{{404, "You were killed."}}));
  // The promoted terminal gets neither the notice nor the close signal.
  EXPECT_TRUE(messages(raised).empty());
  EXPECT_FALSE(harness.controls.at(raised).is_raised());
  // Only the filler is in the queue, so the raised signal is the sole way this terminal learns of
  // the kill.
  EXPECT_EQ(messages(full), (std::vector<std::vector<DecodedFrame>>{{{404, "filler"}}}));
  EXPECT_TRUE(harness.controls.at(full).is_raised());
  // Two entries for three snapshots: the terminal that was passed over is not recorded.
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, bool>>{{"198.51.100.7", true},
                                                                  {"198.51.100.7", true}}));
}

TEST_F(MultiLoginTerminalsTest, GhostKillNamesTheActorToEveryTerminal) {
  const SessionHandle console = logins.login({.name = "console", .level = UserLevel::Console});
  const std::vector<SessionSnapshot> taken = {snapshot(console)};
  // This call takes no level bound, and the Console terminal gets the notice with the actor's name
  // in it.
  close_terminals_after_ghost_kill(runtime, taken, false, "owner");
  EXPECT_EQ(messages(console), (std::vector<std::vector<DecodedFrame>>{
                                   {{404, "killed by owner: ghosting"}}}));
}

TEST(NoticeFieldPush, BlankTextsAreDropped) {
  struct Case {
    std::string text;
    bool appended;
  };
  // The last text is a tab followed by the UTF-8 bytes of the ideographic space U+3000, so blank
  // covers more than ASCII. Text with content is kept as given, outer spaces included: " x " is
  // not trimmed.
  const Case cases[] = {{"   ", false}, {"", false}, {" x ", true}, {"\t\xE3\x80\x80", false}};
  for (const auto& c : cases) {
    const NoticeFields fields = push_notice_field_bytes(NoticeFields(0, 0, "a", "b"), 8, c.text);
    if (c.appended) {
      EXPECT_EQ(fields.fields, (std::vector<std::pair<std::uint8_t, std::string>>{{8, c.text}}));
    } else {
      EXPECT_TRUE(fields.fields.empty()) << c.text;
    }
  }
}

} // namespace
} // namespace kestrum
