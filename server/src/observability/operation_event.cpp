#include "observability/operation_event.hpp"

#include "core/diagnostic_line.hpp"

namespace kestrum {

void record_operation_event(const OperationEventRecorder& recorder, const OperationEvent& event) {
  if (!recorder) {
    return;
  }
  if (!recorder(event)) {
    DiagnosticLine("KESTRUM_OPERATION_LOG_DEGRADED").field("event", event.key).emit();
  }
}

} // namespace kestrum
