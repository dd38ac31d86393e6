#include "observability/process_metrics_supervisor.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/console_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> run_process_metrics_worker(std::shared_ptr<WatchValue<bool>> stop,
                                                 OneShotSender<ProcessMetricsEnd> end) {
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  while (!subscription.current()) {
    if (!co_await subscription.changed()) {
      break;
    }
  }
  end.send(ProcessMetricsEnd());
}

} // namespace

std::expected<std::unique_ptr<ProcessSampler>, std::string> open_process_metrics() {
  return SystemProcessSampler::for_this_process(std::nullopt);
}

std::expected<ProcessMetricsSupervisor::Started, ProcessMetricsError>
ProcessMetricsSupervisor::start(const asio::any_io_executor& executor, ProcessMetricsConfig config,
                                MetricWorkerHandle metric_worker,
                                std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) {
    return std::unexpected(ProcessMetricsError::IntervalNotPositive);
  }
  auto stop = std::make_shared<WatchValue<bool>>(false);
  auto [end_sender, end_receiver] = make_one_shot<ProcessMetricsEnd>(executor);
  auto worker = spawn_task(executor, "process-metrics",
                           run_process_metrics_worker(stop, std::move(end_sender)));
  std::unique_ptr<ProcessMetricsSupervisor> supervisor(new ProcessMetricsSupervisor(
      std::move(config), std::move(metric_worker), std::move(stop), std::move(worker)));
  return Started{std::move(supervisor), std::move(end_receiver)};
}

asio::awaitable<void> ProcessMetricsSupervisor::shutdown() {
  stop_->set(true);
  const auto ended = co_await worker_.join();
  if (!ended) {
    write_error_line("process metrics supervisor failed: " + error_text(ended.error()));
  }
}

} // namespace kestrum
