/*
 * Starts the sampling loop as a task and stops it again. start() checks its arguments, creates the
 * values shared with the loop and spawns the worker, whose normal end is sent through a one-shot
 * channel to the caller. The supervisor and the loop hold the same snapshot, stop flag and shared
 * state through shared pointers. shutdown() sets the flag and then waits for the task.
 */
#include "observability/process_metrics_supervisor.hpp"

#include <charconv>
#include <system_error>

#include "core/console_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// The parameters are taken by value so that they live in the coroutine frame while the loop is
// suspended. An exception from the sampler skips the send, so the receiver gets no end value.
asio::awaitable<void> run_process_metrics_worker(MinuteSamplerInputs inputs,
                                                 OneShotSender<ProcessMetricsEnd> end) {
  const MinuteSamplerEnd ended = co_await run_minute_kpi_sampler(std::move(inputs));
  end.send(ended);
}

// Gives viewers a valid sample before the loop publishes its first one; the optional figures stay
// empty.
ProcessSample initial_snapshot() {
  ProcessSample sample;
  sample.cpu_percent = MetricReading<double>::unsupported(kReasonInitializing);
  sample.resident_memory_bytes = MetricReading<std::uint64_t>::unsupported(kReasonInitializing);
  return sample;
}

} // namespace

std::chrono::seconds metric_sample_interval(const char* variable_value) {
  constexpr std::chrono::seconds kMinute{60};
  if (variable_value == nullptr) {
    return kMinute;
  }
  const std::string_view text(variable_value);
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "5" gives 5 s, while "5s", " 5", "-5", an empty text, "0" and
  // "60" all fall back to the minute. from_chars skips no leading space, and a number too large
  // for the type comes back as an error.
  if (error != std::errc() || end != text.data() + text.size() || seconds == 0 ||
      seconds >= 60) {
    return kMinute;
  }
  return std::chrono::seconds(seconds);
}

std::expected<std::unique_ptr<ProcessSampler>, std::string>
open_process_metrics(std::optional<std::filesystem::path> data_root) {
  return SystemProcessSampler::for_this_process(std::move(data_root));
}

// The interval is checked before the executor, so IntervalNotPositive wins when both are unusable.
// The sampler in `config` must not be null, as it is used without a check.
std::expected<ProcessMetricsSupervisor::Started, ProcessMetricsError>
ProcessMetricsSupervisor::start(const asio::any_io_executor& executor, ProcessMetricsConfig config,
                                std::shared_ptr<const MetricSink> sink,
                                std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) {
    return std::unexpected(ProcessMetricsError::IntervalNotPositive);
  }
  if (!executor) {
    return std::unexpected(ProcessMetricsError::NoAsyncRuntime);
  }
  // The constructor is private, which std::make_unique cannot reach, so the object is created with
  // new.
  std::unique_ptr<ProcessMetricsSupervisor> supervisor(new ProcessMetricsSupervisor());
  // The host must be read before config.sampler is moved into the inputs below, which leaves that
  // pointer null.
  supervisor->hardware_ = config.sampler->sample_host();
  supervisor->live_snapshot_ = std::make_shared<WatchValue<ProcessSample>>(initial_snapshot());
  supervisor->shared_ = std::make_shared<SamplerSharedState>();
  supervisor->stop_ = std::make_shared<WatchValue<bool>>(false);
  auto clock = config.clock ? config.clock : std::make_shared<const SystemMetricsClock>();
  MinuteSamplerInputs inputs{interval,
                             std::move(clock),
                             std::move(config.sampler),
                             std::move(sink),
                             supervisor->live_snapshot_,
                             supervisor->stop_,
                             supervisor->shared_};
  auto [end_sender, end_receiver] = make_one_shot<ProcessMetricsEnd>(executor);
  supervisor->worker_.emplace(spawn_task(executor, "process-metrics",
                                   run_process_metrics_worker(std::move(inputs),
                                                              std::move(end_sender))));
  return Started{std::move(supervisor), std::move(end_receiver)};
}

// The flag is set before the join, which would otherwise wait on a loop that was never told to
// stop. The supervisor must stay alive until this coroutine finishes, because it works on the
// members. A failed task is printed here and not passed on to the caller.
asio::awaitable<void> ProcessMetricsSupervisor::shutdown() {
  stop_->set(true);
  const auto ended = co_await worker_->join();
  if (!ended) {
    write_error_line("process metrics supervisor failed: " + error_text(ended.error()));
  }
}

} // namespace kestrum
