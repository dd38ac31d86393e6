#pragma once

// The one failure count of the channel log, shared by every way a channel line can be
// lost: the writer thread not starting ("writer-thread-unavailable"), a full queue
// ("queue-full"), and a log file that cannot be opened ("open-failed") or written
// ("write-failed").
//
// A persistent failure must not flood the standard error stream, so a failure is
// reported only when the count before it is 0 or a power of two, i.e. at counts 1, 2,
// 3, 5, 9, 17, ...:
//   "KESTRUM_CHANNEL_LOG_DEGRADED " id " consecutive=" count
// The count starts at 0, is raised with one atomic add and is never reset.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kestrum {

// True when a failure that raises the count from `count_before` is reported.
[[nodiscard]] constexpr bool channel_log_failure_reported(std::uint64_t count_before) noexcept {
  return count_before == 0 || (count_before & (count_before - 1)) == 0;
}

// A failure count with the reporting rule above. The process has one
// (channel_log_failure_count); tests make their own to start from 0.
class ChannelLogFailureCount {
public:
  // Counts one failure of kind `id` and writes the report line when the rule asks for it.
  void record(std::string_view id) noexcept;
  [[nodiscard]] std::uint64_t value() const noexcept {
    return count_.load(std::memory_order_relaxed);
  }

private:
  std::atomic<std::uint64_t> count_{0};
};

// The process-wide count.
[[nodiscard]] ChannelLogFailureCount& channel_log_failure_count() noexcept;

} // namespace kestrum
