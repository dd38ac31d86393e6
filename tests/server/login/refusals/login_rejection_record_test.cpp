/*
 * Checks a scoped record that reports a rejected login when it is destroyed. While armed, it sends
 * one event with the last reason set, or writes an unclassified line and uses the reason other if
 * none was set. Disarming or moving from it ends that duty, so the tests close the record's scope
 * before looking at the results.
 */
#include "login/refusals/login_rejection_record.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/operation_event_capture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

struct ReleaseCase {
  const char* name;
  std::string username;
  std::optional<LoginAbortReason> reason;
  bool disarmed;
  bool with_log;
  bool log_accepts;
  std::vector<std::string> lines;
  // Empty when no accepted event is expected: the record was disarmed, there is no log, or the log
  // refused it.
  std::optional<std::string> recorded_reason;
};

TEST(LoginRejectionRecord, ReleaseReportsAndRecordsOnlyWhileArmed) {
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
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    testing::OperationEventCapture sink;
    sink.accept = c.log_accepts;
    {
      // The inner scope makes the destructor run before the checks, while the capture and the line
      // sink it reports to are still alive.
      LoginRejectionRecord record(c.username, "client 1.0", test_address("2001:db8::1"),
                                  c.with_log ? sink.recorder() : OperationEventRecorder{});
      if (c.reason) {
        record.set_reason(*c.reason);
      }
      if (c.disarmed) {
        record.disarm();
      }
    }
    EXPECT_EQ(lines, c.lines);
    // The refused case enters neither branch; its degraded line, compared above, is what proves
    // the outcome. The no-log case has log_accepts set, so it does check that no event arrived.
    if (c.recorded_reason) {
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_EQ(sink.events[0],
                (testing::CapturedOperationEvent{
                    "login.rejected", R"({"client":"client 1.0","ip":"2001:db8::1","reason":")" +
                                          *c.recorded_reason + R"(","username":")" + c.username +
                                          R"("})"}));
    } else if (c.log_accepts) {
      EXPECT_TRUE(sink.events.empty());
    }
  }
}

TEST(LoginRejectionRecord, AMovedRecordIsReleasedOnce) {
  testing::OperationEventCapture sink;
  {
    LoginRejectionRecord first("alice", "c", test_address("192.0.2.1"), sink.recorder());
    first.set_reason(LoginAbortReason::Duplicate);
    // Both objects die at the end of this scope, second before first. If the move left first
    // armed, two events would be recorded.
    LoginRejectionRecord second(std::move(first));
    EXPECT_FALSE(
        first.armed()); // NOLINT(bugprone-use-after-move): moved-from state is part of the contract
  }
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_NE(sink.events[0].fields.find(R"("reason":"duplicate")"), std::string::npos);
}

// The event names the reason as the login side words it, code for code.
TEST(LoginRejectionRecord, EventReasonNamesAreTheLoginReasonWords) {
  // The upper bound is inclusive, so Other is compared too. Both functions must agree on each
  // code, since one takes the plain number and the other the enum.
  for (std::uint8_t code = 0; code <= static_cast<std::uint8_t>(LoginAbortReason::Other); ++code) {
    EXPECT_EQ(login_rejection_reason_name(code),
              login_abort_reason_word(static_cast<LoginAbortReason>(code)));
  }
}

} // namespace
} // namespace kestrum
