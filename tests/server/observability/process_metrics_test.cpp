/*
 * Checks how raw process, volume and host figures become metric samples, and which texts the error
 * codes give. The sampler tests move a ScriptedReader into a SystemProcessSampler and pass time
 * points by hand, so nothing waits for a real clock; run_cpu_steps drives cpu_usage_rate directly.
 * A reading is current, stale (the last value repeated) or unsupported (with a reason), depending
 * on what earlier calls left in the state, so the order of samples matters. One test reads the
 * real host instead.
 */
#include "observability/process_metrics.hpp"

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "observability/metric_sink.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using CpuReading = MetricReading<double>;
using MemoryReading = MetricReading<std::uint64_t>;

// A reader that answers from queued figures; an empty queue means the process is gone.
class ScriptedReader final : public ProcessInformation {
public:
  // A queued std::nullopt and an empty queue give the sampler the same answer, a missing process.
  std::deque<std::optional<ProcessFigures>> processes;
  std::optional<VolumeSpace> volume;
  HostFigures host;

  std::optional<ProcessFigures> refresh_process(int) override {
    if (processes.empty()) {
      return std::nullopt;
    }
    auto next = std::move(processes.front());
    processes.pop_front();
    return next;
  }
  std::optional<VolumeSpace> volume_space(const std::filesystem::path&) override { return volume; }
  HostFigures refresh_host() override { return host; }
};

// Virtual memory is four times the resident figure, so 1000 gives 4000, which keeps the two apart
// in the checks.
ProcessFigures figures(double cpu, std::uint64_t memory) {
  ProcessFigures f;
  f.cpu_percent = cpu;
  f.resident_memory_bytes = memory;
  f.virtual_memory_bytes = memory * 4;
  f.disk_read_bytes = 10;
  f.disk_written_bytes = 20;
  return f;
}

struct CpuStep {
  std::chrono::milliseconds at;
  double value;
  CpuReading expected;
};

// Runs the steps on one shared state, so an expectation depends on the steps before it. The
// refresh time must move at every step, including those whose value is not accepted.
void run_cpu_steps(const std::vector<CpuStep>& steps) {
  CpuRefreshState state;
  const Clock::time_point start{};
  for (const CpuStep& step : steps) {
    EXPECT_EQ(cpu_usage_rate(state, start + step.at, step.value), step.expected)
        << "at " << step.at.count() << " ms";
    EXPECT_EQ(state.last_refresh, start + step.at);
  }
}

// The gap is measured from the previous refresh, not from the last accepted value. So 500 ms is
// still too soon, being 100 ms after the refresh at 400 ms although 200 ms after the reading at
// 300 ms, and 700 ms passes with a gap of exactly 200 ms. The 9.0 offered too soon is dropped: the
// stale readings keep repeating 7.5.
TEST(ProcessMetricsTest, CpuRateNeedsTwoRefreshesAtLeast200MillisecondsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first sample has nothing to measure against; the second, late enough, does.
  run_cpu_steps({{0ms, 5.0, CpuReading::unsupported(kReasonCpuRefreshTooSoon)},
                 {300ms, 7.5, CpuReading::current(7.5)},
                 // Too soon: the last value stands in, and the refresh time still moves.
                 {400ms, 9.0, CpuReading::stale(7.5)},
                 {500ms, 9.0, CpuReading::stale(7.5)},
                 {700ms, 11.0, CpuReading::current(11.0)},
                 {1700ms, nan, CpuReading::stale(11.0)}});
  // With no accepted value yet, a second early refresh has nothing to repeat and stays
  // unsupported.
  run_cpu_steps({{0ms, 5.0, CpuReading::unsupported(kReasonCpuRefreshTooSoon)},
                 {100ms, 5.0, CpuReading::unsupported(kReasonCpuRefreshTooSoon)}});
  // Late enough this time, but not a finite number: the reason changes from the timing to the
  // value.
  run_cpu_steps({{0ms, 5.0, CpuReading::unsupported(kReasonCpuRefreshTooSoon)},
                 {1000ms, nan, CpuReading::unsupported(kReasonCpuNonFinite)}});
}

TEST(ProcessMetricsTest, SamplesRepeatTheirLastValuesWhileTheProcessIsMissing) {
  auto reader = std::make_unique<ScriptedReader>();
  ScriptedReader& script = *reader;
  script.processes = {figures(1.0, 1000), figures(2.0, 2000), std::nullopt};
  script.volume = VolumeSpace{50, 100};
  // The sampler takes ownership of the reader, so the script has to be filled before this move.
  SystemProcessSampler sampler(std::move(reader), 42, std::filesystem::path("/data"));
  const Clock::time_point start{};

  const ProcessSample first = sampler.sample_process(start);
  EXPECT_EQ(first.cpu_percent, CpuReading::unsupported(kReasonCpuRefreshTooSoon));
  EXPECT_EQ(first.resident_memory_bytes, MemoryReading::current(1000));
  EXPECT_EQ(first.virtual_memory_bytes, 4000u);
  EXPECT_EQ(first.disk_read_bytes, 10u);
  EXPECT_EQ(first.disk_free_bytes, 50u);
  EXPECT_EQ(first.disk_total_bytes, 100u);

  const ProcessSample second = sampler.sample_process(start + 1s);
  EXPECT_EQ(second.cpu_percent, CpuReading::current(2.0));
  EXPECT_EQ(second.resident_memory_bytes, MemoryReading::current(2000));

  const ProcessSample missing = sampler.sample_process(start + 2s);
  // Processor use and resident memory are readings that can be marked stale, so they repeat the
  // second sample; the plain optional figures below cannot carry that mark and go empty.
  EXPECT_EQ(missing.cpu_percent, CpuReading::stale(2.0));
  EXPECT_EQ(missing.resident_memory_bytes, MemoryReading::stale(2000));
  EXPECT_EQ(missing.virtual_memory_bytes, std::nullopt);
  EXPECT_EQ(missing.disk_read_bytes, std::nullopt);
  EXPECT_EQ(missing.disk_written_bytes, std::nullopt);
  EXPECT_EQ(missing.disk_free_bytes, 50u); // the volume is still measured
}

TEST(ProcessMetricsTest, MissingFiguresLeaveOnlyTheirOwnPartsEmpty) {
  auto reader = std::make_unique<ScriptedReader>();
  reader->processes = {figures(1.0, 1000)};
  // The volume cannot be read: no disk figures, memory and processor still sampled.
  SystemProcessSampler with_volume_failure(std::move(reader), 42, std::filesystem::path("/x"));
  const ProcessSample sample = with_volume_failure.sample_process(Clock::time_point{});
  EXPECT_EQ(sample.disk_free_bytes, std::nullopt);
  EXPECT_EQ(sample.disk_total_bytes, std::nullopt);
  EXPECT_EQ(sample.resident_memory_bytes, MemoryReading::current(1000));

  // A process never found has nothing to repeat.
  SystemProcessSampler never_found(std::make_unique<ScriptedReader>(), 42, std::nullopt);
  const ProcessSample none = never_found.sample_process(Clock::time_point{});
  // The reason given is the missing process, not a refresh that came too soon, even though this is
  // the first sample.
  EXPECT_EQ(none.cpu_percent, CpuReading::unsupported(kReasonProcessUnavailable));
  EXPECT_EQ(none.resident_memory_bytes, MemoryReading::unsupported(kReasonProcessUnavailable));
}

TEST(ProcessMetricsTest, HostSampleDescribesTheFirstProcessor) {
  auto reader = std::make_unique<ScriptedReader>();
  reader->host =
      HostFigures{{{"Example CPU @ 3.00GHz", 3000}, {"Second", 1000}}, std::uint64_t{8} << 30};
  SystemProcessSampler sampler(std::move(reader), 42, std::nullopt);
  // The second processor's entry is left out; the memory is the host's total, 8 * 2^30 bytes.
  EXPECT_EQ(sampler.sample_host(),
            (HardwareDescription{"Example CPU @ 3.00GHz", 3000, std::uint64_t{8} << 30}));

  SystemProcessSampler no_processors(std::make_unique<ScriptedReader>(), 42, std::nullopt);
  // Default host figures list no processor, and then the whole description is absent, not just the
  // processor's part.
  EXPECT_EQ(no_processors.sample_host(), std::nullopt);
}

TEST(ProcessMetricsTest, TheHostReaderMeasuresThisProcess) {
  // Figures of the running machine vary, so the checks below are bounds and relations rather than
  // exact values.
  auto reader = make_system_process_information();
  const auto own = reader->refresh_process(static_cast<int>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->resident_memory_bytes, 0u);
  EXPECT_GE(own->virtual_memory_bytes, own->resident_memory_bytes);
  EXPECT_TRUE(std::isfinite(reader->refresh_process(static_cast<int>(::getpid()))->cpu_percent));
  EXPECT_EQ(reader->refresh_process(-1), std::nullopt);
  const auto root = reader->volume_space("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_EQ(reader->volume_space("/nonexistent/kestrum"), std::nullopt);
  EXPECT_GT(reader->refresh_host().total_memory_bytes, 0u);
}

TEST(ProcessMetricsTest, ErrorTexts) {
  // Codes 0 to 4 are the metric worker's errors, passed on with its texts.
  struct Case {
    // The debug text is the enumerator's name and the other a readable message; 8 and 200 have no
    // name here and must fall back to the general texts.
    ProcessMetricsError error;
    std::string_view debug;
    std::string_view text;
  };
  const std::vector<Case> cases{
      {ProcessMetricsError::MetricQueueClosed, "MetricQueueClosed",
       "metric command queue is closed"},
      {ProcessMetricsError::MetricDatabaseBusy, "MetricDatabaseBusy", "metric database is busy"},
      {ProcessMetricsError::MetricConstraintFailed, "MetricConstraintFailed",
       "metric constraint failed"},
      {ProcessMetricsError::MetricStorageFailed, "MetricStorageFailed", "metric storage failed"},
      {ProcessMetricsError::MetricTaskFailed, "MetricTaskFailed", "metric worker task failed"},
      {ProcessMetricsError::IntervalNotPositive, "IntervalNotPositive",
       "process metrics interval must be positive"},
      {ProcessMetricsError::NoAsyncRuntime, "NoAsyncRuntime",
       "process metrics worker requires the asynchronous runtime"},
      {ProcessMetricsError::CurrentFiguresUnavailable, "CurrentFiguresUnavailable",
       "current process metrics are unavailable"},
      {ProcessMetricsError::TaskFailed, "TaskFailed", "process metrics task failed"},
      {static_cast<ProcessMetricsError>(8), "ProcessMetricsError(?)", "process metrics failed"},
      {static_cast<ProcessMetricsError>(200), "ProcessMetricsError(?)", "process metrics failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text) << c.debug;
    EXPECT_EQ(error_debug(c.error), c.debug);
  }
  const std::vector<std::pair<MetricError, std::string_view>> sink_names{
      {MetricError::QueueClosed, "QueueClosed"},
      {MetricError::DatabaseBusy, "DatabaseBusy"},
      {MetricError::ConstraintFailed, "ConstraintFailed"},
      {MetricError::StorageFailed, "StorageFailed"},
      {MetricError::TaskFailed, "TaskFailed"},
      {static_cast<MetricError>(5), "MetricError(?)"},
  };
  for (const auto& [error, name] : sink_names) {
    EXPECT_EQ(error_debug(error), name);
    // Codes below 5 must read the same in both enums, so the expected text comes from
    // ProcessMetricsError. Code 5 is past the sink's named errors and must give the sink's own
    // general text, not whatever the other enum says for it.
    EXPECT_EQ(error_text(error), static_cast<std::uint8_t>(error) < 5
                                     ? error_text(static_cast<ProcessMetricsError>(error))
                                     : "metric worker failed");
  }
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST(ProcessMetricsTest, CpuIsTheShareOfTheWholeMachine) {
  auto reader = std::make_unique<ScriptedReader>();
  reader->processes = {figures(0.0, 1000), figures(200.0, 1000)};
  SystemProcessSampler sampler(std::move(reader), 42, std::nullopt, 4);
  (void)sampler.sample_process(Clock::time_point{});
  // The sample before this one only sets the refresh time; one second later is well past the 200
  // ms minimum, so this reading is current.
  EXPECT_EQ(sampler.sample_process(Clock::time_point{} + std::chrono::seconds(1)).cpu_percent,
            MetricReading<double>::current(50.0));
}

} // namespace
} // namespace kestrum
