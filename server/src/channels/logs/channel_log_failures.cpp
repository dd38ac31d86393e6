#include "channels/logs/channel_log_failures.hpp"

#include <string>

#include "core/diagnostic_line.hpp"

namespace kestrum {

void ChannelLogFailureCount::record(std::string_view id) noexcept {
  const std::uint64_t before = count_.fetch_add(1, std::memory_order_relaxed);
  if (!channel_log_failure_reported(before)) {
    return;
  }
  try {
    std::string event = "KESTRUM_CHANNEL_LOG_DEGRADED ";
    event += id;
    DiagnosticLine(event).field("consecutive", before + 1).emit();
  } catch (...) {
    // Out of memory while reporting a lost line: the line stays lost, unreported.
  }
}

ChannelLogFailureCount& channel_log_failure_count() noexcept {
  static ChannelLogFailureCount count;
  return count;
}

} // namespace kestrum
