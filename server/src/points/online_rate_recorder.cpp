#include "points/online_rate_recorder.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

void submit_online_rate_event(OnlineRateRecorder& recorder, OnlineRateEvent event) {
  if (!recorder.try_submit(std::move(event))) {
    DiagnosticLine("KESTRUM_ONLINE_RATE_DEGRADED").field("error_id", "queue-full").emit();
  }
}

} // namespace kestrum
