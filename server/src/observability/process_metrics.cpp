/*
 * Turns raw process and host figures into samples whose processor and memory readings say whether
 * they are current, left over from earlier or missing. SystemProcessSampler asks its reader for
 * the figures, scales the processor figure and passes it through cpu_usage_rate. The sampler keeps
 * the rate state and the last memory figure between calls, so the result of one sample depends on
 * those before it and calls must not overlap. The error functions map one-byte codes to texts and
 * names through tables indexed by code.
 */
#include "observability/process_metrics.hpp"

#include <array>
#include <cmath>
#include <thread>
#include <utility>

#include <unistd.h>

#include "core/enum_words.hpp"
#include "observability/metric_sink.hpp"

namespace kestrum {
namespace {

// Codes 0 to 4 are the metric worker's errors, passed on with its texts.
constexpr std::uint8_t kLastMetricErrorCode = static_cast<std::uint8_t>(MetricError::TaskFailed);
// error_text casts codes from one enum to the other, so the metric range must end at the same
// number in both; the build stops here if only one of them moves.
static_assert(static_cast<std::uint8_t>(ProcessMetricsError::MetricTaskFailed) ==
              kLastMetricErrorCode);

// By code; 8 names no error.
constexpr std::array<std::string_view, 10> kProcessErrorNames{
    "MetricQueueClosed",   "MetricDatabaseBusy",        "MetricConstraintFailed",
    "MetricStorageFailed", "MetricTaskFailed",          "IntervalNotPositive",
    "NoAsyncRuntime",      "CurrentFiguresUnavailable", "",
    "TaskFailed",
};

// The process worker's own texts, codes 5 to 9; 8 names no error.
constexpr std::array<std::string_view, 5> kOwnErrorTexts{
    "process metrics interval must be positive",
    "process metrics worker requires the asynchronous runtime",
    "current process metrics are unavailable",
    "",
    "process metrics task failed",
};

} // namespace

// Codes 0 to 4 take the metric worker's text. The others index the local table after subtracting
// 5: code 5 reads entry 0 and code 9 entry 4. Code 8 finds an empty entry and a code past the
// table is caught by the size check; both give the general text.
std::string error_text(ProcessMetricsError error) {
  const auto code = static_cast<std::uint8_t>(error);
  if (code <= kLastMetricErrorCode) {
    return error_text(static_cast<MetricError>(code));
  }
  const std::size_t own = code - kLastMetricErrorCode - 1;
  const std::string_view text = own < kOwnErrorTexts.size() ? kOwnErrorTexts[own] : "";
  return std::string(text.empty() ? "process metrics failed" : text);
}

std::string error_debug(ProcessMetricsError error) {
  const std::string_view name = enum_word(kProcessErrorNames, error);
  return std::string(name.empty() ? "ProcessMetricsError(?)" : name);
}

// Each call moves last_refresh, even one that yields no current value, so the interval is measured
// between neighbouring calls. Calls at 0, 100 and 350 ms give too soon, too soon, then Current, as
// 350 - 100 = 250. Calls steadily 150 ms apart never become Current.
MetricReading<double> cpu_usage_rate(CpuRefreshState& state,
                                     std::chrono::steady_clock::time_point now, double value) {
  std::string_view reason = kReasonCpuRefreshTooSoon;
  if (state.last_refresh) {
    const auto elapsed = now - *state.last_refresh;
    // An elapsed time of exactly 200 ms is enough. last_cpu is stored only here, so it never holds
    // a non-finite value.
    if (std::isfinite(value) && state.refreshed_once && elapsed >= kCpuMinimumRefreshInterval) {
      state.last_cpu = value;
      state.last_refresh = now;
      return MetricReading<double>::current(value);
    }
    if (elapsed < kCpuMinimumRefreshInterval) {
      reason = kReasonCpuRefreshTooSoon;
    } else if (!std::isfinite(value)) {
      reason = kReasonCpuNonFinite;
    } else {
      reason = kReasonCpuRequiresSecondRefresh;
    }
  }
  state.refreshed_once = true;
  state.last_refresh = now;
  // An earlier good value wins over the reason worked out above; the reason reaches the caller
  // only while no Current value has ever been recorded.
  if (state.last_cpu) {
    return MetricReading<double>::stale(*state.last_cpu);
  }
  return MetricReading<double>::unsupported(reason);
}

// A count of 0 becomes 1, which avoids a division by zero and leaves the reader's figure unscaled.
// This matters because hardware_concurrency() may return 0 when the count is unknown.
SystemProcessSampler::SystemProcessSampler(std::unique_ptr<ProcessInformation> reader, int pid,
                                           std::optional<std::filesystem::path> data_root,
                                           unsigned processors)
    : reader_(std::move(reader)), pid_(pid), data_root_(std::move(data_root)),
      processors_(processors == 0 ? 1.0 : static_cast<double>(processors)) {}

std::unique_ptr<SystemProcessSampler>
SystemProcessSampler::for_this_process(std::optional<std::filesystem::path> data_root) {
  return std::make_unique<SystemProcessSampler>(make_system_process_information(),
                                                static_cast<int>(::getpid()), std::move(data_root),
                                                std::thread::hardware_concurrency());
}

// Volume space is read whether or not the process was found, so the disk figures can be present
// beside stale processor and memory readings.
ProcessSample SystemProcessSampler::sample_process(std::chrono::steady_clock::time_point now) {
  const std::optional<ProcessFigures> figures = reader_->refresh_process(pid_);
  ProcessSample sample;
  if (data_root_) {
    if (const std::optional<VolumeSpace> space = reader_->volume_space(*data_root_)) {
      sample.disk_free_bytes = space->free_bytes;
      sample.disk_total_bytes = space->total_bytes;
    }
  }
  if (figures) {
    // The reader counts in percent of one processor: 250 on a machine with 4 becomes 62.5 of the
    // whole.
    sample.cpu_percent = cpu_usage_rate(cpu_, now, figures->cpu_percent / processors_);
    sample.resident_memory_bytes =
        MetricReading<std::uint64_t>::current(figures->resident_memory_bytes);
    last_memory_ = figures->resident_memory_bytes;
    sample.virtual_memory_bytes = figures->virtual_memory_bytes;
    sample.disk_read_bytes = figures->disk_read_bytes;
    sample.disk_written_bytes = figures->disk_written_bytes;
    return sample;
  }
  // The processor state is left untouched when the process is not found, so the next successful
  // sample measures its interval from the last successful one. A stale value has no age limit.
  sample.cpu_percent = cpu_.last_cpu
                           ? MetricReading<double>::stale(*cpu_.last_cpu)
                           : MetricReading<double>::unsupported(kReasonProcessUnavailable);
  sample.resident_memory_bytes =
      last_memory_ ? MetricReading<std::uint64_t>::stale(*last_memory_)
                   : MetricReading<std::uint64_t>::unsupported(kReasonProcessUnavailable);
  return sample;
}

const JsonDocumentType<HardwareDescription>& HardwareDescription::json_type() {
  using D = HardwareDescription;
  // Built once on first use and shared by later calls. The strings are the keys of the JSON
  // document, so changing one changes its format.
  static const JsonDocumentType<D> type("HardwareInfo", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::cpu_name>("cpuName"),
                                            json_field<&D::cpu_frequency_mhz>("cpuFrequencyMhz"),
                                            json_field<&D::total_memory_bytes>("totalMemoryBytes"),
                                        });
  return type;
}

// The first processor stands for the whole host. Its name can be moved out because `host` is a
// local copy, and the frequency is still valid afterwards since only the string is moved from.
std::optional<HardwareDescription> SystemProcessSampler::sample_host() {
  HostFigures host = reader_->refresh_host();
  if (host.processors.empty()) {
    return std::nullopt;
  }
  return HardwareDescription{std::move(host.processors.front().brand),
                             host.processors.front().frequency_mhz, host.total_memory_bytes};
}

} // namespace kestrum
