#pragma once

// Process metrics: the server's own resource use (processor, memory, disk and the space
// of the data root's volume), sampled for the dashboard by the process metrics worker
// through a ProcessSampler. This file holds the sampler, its processor rate step and the
// error of the process metrics worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_document.hpp"
#include "platform/process_information.hpp"

namespace kestrum {

// The error of the process metrics worker, one byte. Values 0 to 4 are the metric
// worker's own errors as the process metrics worker passes them on.
enum class ProcessMetricsError : std::uint8_t {
  MetricQueueClosed = 0,
  MetricDatabaseBusy = 1,
  MetricConstraintFailed = 2,
  MetricStorageFailed = 3,
  MetricTaskFailed = 4,
  IntervalNotPositive = 5,
  NoAsyncRuntime = 6,
  CurrentFiguresUnavailable = 7,
  TaskFailed = 9, // the sampling task failed or was cancelled
};

// "metric command queue is closed", ..., "process metrics interval must be positive",
// "process metrics worker requires the asynchronous runtime", "current process metrics
// are unavailable", "process metrics task failed".
[[nodiscard]] std::string error_text(ProcessMetricsError error);
// The variant name, e.g. `TaskFailed`.
[[nodiscard]] std::string error_debug(ProcessMetricsError error);

// Reason codes of a reading without a value.
inline constexpr std::string_view kReasonInitializing = "initializing";
inline constexpr std::string_view kReasonProcessUnavailable = "process_unavailable";
inline constexpr std::string_view kReasonCpuRefreshTooSoon = "cpu_refresh_too_soon";
inline constexpr std::string_view kReasonCpuNonFinite = "cpu_non_finite";
inline constexpr std::string_view kReasonCpuRequiresSecondRefresh = "cpu_requires_second_refresh";

// One reading of a measured value: taken now (Current), the last good value standing in
// for a failed reading (Stale, "marked as previous"), or none with a reason code
// (Unsupported; `reason` is one of the constants above).
template <class T>
struct MetricReading {
  enum class State : std::uint8_t { Current, Stale, Unsupported };

  State state = State::Unsupported;
  T value{};
  std::string_view reason = kReasonInitializing;

  [[nodiscard]] static MetricReading current(T value) { return {State::Current, value, {}}; }
  [[nodiscard]] static MetricReading stale(T value) { return {State::Stale, value, {}}; }
  [[nodiscard]] static MetricReading unsupported(std::string_view reason) {
    return {State::Unsupported, T{}, reason};
  }
  friend bool operator==(const MetricReading&, const MetricReading&) = default;
};

// What the processor rate step remembers between samples.
struct CpuRefreshState {
  std::optional<double> last_cpu; // the last Current value
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  bool refreshed_once = false;
};

// Refreshes closer together than this never give a Current processor value.
inline constexpr std::chrono::milliseconds kCpuMinimumRefreshInterval{200};

// The processor rate step, applied once per sample to the reader's processor `value`:
// Current(value) when an earlier refresh exists at least 200 ms before `now` and the
// value is finite; otherwise Stale(last value) when there is one, else Unsupported with
// "cpu_refresh_too_soon" (first refresh, or under 200 ms), "cpu_non_finite" or
// "cpu_requires_second_refresh". Always moves the last refresh to `now`.
[[nodiscard]] MetricReading<double>
cpu_usage_rate(CpuRefreshState& state, std::chrono::steady_clock::time_point now, double value);

// One sample of the server process.
struct ProcessSample {
  // The process's share of the whole machine's processor time, 0 to 100.
  MetricReading<double> cpu_percent;
  // Current, else the last good value as Stale, else Unsupported("process_unavailable").
  MetricReading<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes; // none when the process was not found
  std::optional<std::uint64_t> disk_read_bytes;
  std::optional<std::uint64_t> disk_written_bytes;
  std::optional<std::uint64_t> disk_free_bytes;  // of the data root's volume
  std::optional<std::uint64_t> disk_total_bytes; // of the data root's volume

  friend bool operator==(const ProcessSample&, const ProcessSample&) = default;
};

// The host, described once at start; the realtime metrics document carries it as its
// "hardware" object.
struct HardwareDescription {
  std::string cpu_name;
  std::uint64_t cpu_frequency_mhz = 0;
  std::uint64_t total_memory_bytes = 0;

  friend bool operator==(const HardwareDescription&, const HardwareDescription&) = default;
  static const JsonDocumentType<HardwareDescription>& json_type();
};

// How the process metrics worker reads the figures. Used by one task at a time.
class ProcessSampler {
public:
  virtual ~ProcessSampler() = default;
  // Samples the server process at the monotonic time `now`. Never fails as a whole: a
  // missing figure is Stale, Unsupported or absent.
  [[nodiscard]] virtual ProcessSample sample_process(std::chrono::steady_clock::time_point now) = 0;
  // The first processor's name and frequency with the host's memory; none when the host
  // lists no processor.
  [[nodiscard]] virtual std::optional<HardwareDescription> sample_host() = 0;
};

// The sampler over a process information reader.
class SystemProcessSampler final : public ProcessSampler {
public:
  // Samples the process `pid`, and the volume of `data_root` when given. The CPU figure
  // is the share of the whole machine of `processors` processors (0 to 100: the
  // reader's percent of one processor divided by their count).
  SystemProcessSampler(std::unique_ptr<ProcessInformation> reader, int pid,
                       std::optional<std::filesystem::path> data_root, unsigned processors = 1);

  // The sampler of this process over the host's reader.
  [[nodiscard]] static std::unique_ptr<SystemProcessSampler>
  for_this_process(std::optional<std::filesystem::path> data_root);

  [[nodiscard]] ProcessSample sample_process(std::chrono::steady_clock::time_point now) override;
  [[nodiscard]] std::optional<HardwareDescription> sample_host() override;

private:
  std::unique_ptr<ProcessInformation> reader_;
  int pid_;
  std::optional<std::filesystem::path> data_root_;
  double processors_;
  CpuRefreshState cpu_;
  std::optional<std::uint64_t> last_memory_;
};

} // namespace kestrum
