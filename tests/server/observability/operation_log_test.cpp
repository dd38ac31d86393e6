#include "observability/operation_log.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

// Takes events while `accepting`, and remembers the ones it took.
class TestSink : public OperationEventSink {
public:
  bool publish(const AuditRecorded& event) override {
    if (!accepting) {
      return false;
    }
    events.push_back(event);
    return true;
  }

  bool accepting = true;
  std::vector<AuditRecorded> events;
};

TEST(OperationLog, RecordsAuditEventsThroughItsSink) {
  const auto sink = std::make_shared<TestSink>();
  const OperationLog log(sink);
  const OperationLog copy = log; // copies record into the same log
  EXPECT_TRUE(log.record_audit("alice", AuditAction::AuthenticationPasswordReissueConsumed, "alice",
                               AuditOutcome::Rejected, std::nullopt));
  EXPECT_TRUE(copy.record_audit("admin", AuditAction::AdminVantrelCompatUpdate, "settings",
                                AuditOutcome::Success, false));
  const std::vector<AuditRecorded> expected = {
      {"alice", AuditAction::AuthenticationPasswordReissueConsumed, "alice", AuditOutcome::Rejected,
       std::nullopt},
      {"admin", AuditAction::AdminVantrelCompatUpdate, "settings", AuditOutcome::Success, false},
  };
  EXPECT_EQ(sink->events, expected);
}

TEST(OperationLog, RefusedEventIsReportedOnce) {
  const auto sink = std::make_shared<TestSink>();
  sink->accepting = false;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const OperationLog log(sink);
  EXPECT_FALSE(log.record_audit("alice", AuditAction::AuthenticationPasswordReissueConsumed,
                                "alice", AuditOutcome::Success, std::nullopt));
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_OPERATION_LOG_DEGRADED event=audit.recorded "
                                            "action=authentication.password.reissue.consumed\n"});
}

TEST(OperationLog, NeedsASink) {
  EXPECT_THROW(OperationLog(nullptr), std::invalid_argument);
}

} // namespace
} // namespace kestrum
