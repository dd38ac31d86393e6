#include "observability/operation_log.hpp"

#include <stdexcept>
#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

OperationLog::OperationLog(std::shared_ptr<OperationEventSink> sink) : sink_(std::move(sink)) {
  if (!sink_) {
    throw std::invalid_argument("operation log needs a sink");
  }
}

bool OperationLog::record_audit(std::string_view actor, AuditAction action, std::string_view target,
                                AuditOutcome outcome, std::optional<bool> state) const {
  const AuditRecorded event{std::string(actor), action, std::string(target), outcome, state};
  if (sink_->publish(event)) {
    return true;
  }
  DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED")
      .field("event", "audit.recorded")
      .field("action", audit_action_name(action))
      .emit();
  return false;
}

bool OperationLog::record(const LoginRejected& event) const { return sink_->publish(event); }

} // namespace kestrum
