/*
 * Checks what a login rejection record reports when its lifetime ends. A release can write a
 * diagnostic line, when no reason was set or the log refuses the event, and can publish a
 * LoginRejected event through OperationLog into the sink. Disarming the record or moving from it
 * silences that object. The tests therefore close an inner scope first and read the captured lines
 * and events afterwards.
 */
#include "login/login_rejection_record.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

// Keeps the login events it accepts so that a test can inspect them. Returning false plays the
// part of a log that refuses an event, and such an event is not kept.
class LoginEventSink final : public OperationEventSink {
public:
  bool publish(const AuditRecorded& /*event*/) override { return false; }
  bool publish(const LoginRejected& event) override {
    if (!accepting) {
      return false;
    }
    events.push_back(event);
    return true;
  }

  bool accepting = true;
  std::vector<LoginRejected> events;
};

// An empty reason means that set_reason is not called, while an empty recorded_reason means that
// no event may reach the sink. The expected lines include their trailing newline.
struct ReleaseCase {
  const char* name;
  std::string username;
  std::optional<LoginAbortReason> reason;
  bool disarmed;
  bool with_log;
  bool log_accepts;
  std::vector<std::string> lines;
  std::optional<std::string> recorded_reason;
};

TEST(LoginRejectionRecord, ReleaseReportsAndRecordsOnlyWhileArmed) {
  // A missing reason yields a diagnostic line and, if there is a log, an event with the reason
  // "other". With a reason set, a line appears just when the log refuses.
  const std::vector<ReleaseCase> cases = {
      {"unclassified with an empty name",
       "",
       std::nullopt,
       false,
       true,
       true,
       {"KESTRUM_LOGIN_REJECTION_UNCLASSIFIED user= ip=2001:db8::1\n"},
       "other"},
      {"classified", "alice", LoginAbortReason::Banned, false, true, true, {}, "banned"},
      {"disarmed", "alice", std::nullopt, true, true, true, {}, std::nullopt},
      {"refused by the log",
       "alice",
       LoginAbortReason::WrongPassword,
       false,
       true,
       false,
       {"KESTRUM_OPERATION_LOG_DEGRADED event=login.rejected\n"},
       std::nullopt},
      {"no log, unclassified",
       "bob",
       std::nullopt,
       false,
       false,
       true,
       {"KESTRUM_LOGIN_REJECTION_UNCLASSIFIED user=bob ip=2001:db8::1\n"},
       std::nullopt},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The capture has to be in place before the record is released, because the line is written at
    // that moment. Each view is copied into a string of its own, so the result does not depend on
    // the caller's buffer.
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    auto sink = std::make_shared<LoginEventSink>();
    sink->accepting = c.log_accepts;
    {
      // The log shares ownership of the sink, so the test can still read the events after the
      // record is gone.
      LoginRejectionRecord record(c.username, "client 1.0", test_address("2001:db8::1"),
                                  c.with_log ? std::optional(OperationLog(sink)) : std::nullopt);
      if (c.reason) {
        record.set_reason(*c.reason);
      }
      if (c.disarmed) {
        record.disarm();
      }
    }
    EXPECT_EQ(lines, c.lines);
    if (c.recorded_reason) {
      // This has to be an ASSERT, since the checks below index the first event and would read past
      // an empty vector.
      ASSERT_EQ(sink->events.size(), 1u);
      EXPECT_EQ(sink->events[0].reason, *c.recorded_reason);
      EXPECT_EQ(sink->events[0].username, c.username);
      EXPECT_EQ(sink->events[0].client, "client 1.0");
      EXPECT_EQ(sink->events[0].address, test_address("2001:db8::1"));
    } else {
      EXPECT_TRUE(sink->events.empty());
    }
  }
}

TEST(LoginRejectionRecord, AMovedRecordIsReleasedOnce) {
  auto sink = std::make_shared<LoginEventSink>();
  {
    LoginRejectionRecord first("alice", "c", test_address("192.0.2.1"), OperationLog(sink));
    first.set_reason(LoginAbortReason::Duplicate);
    // Both objects are destroyed at the end of this block, yet one event is expected, carrying the
    // reason that was set before the move.
    LoginRejectionRecord second(std::move(first));
    EXPECT_FALSE(
        first.armed()); // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  }
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].reason, "duplicate");
}

} // namespace
} // namespace kestrum
