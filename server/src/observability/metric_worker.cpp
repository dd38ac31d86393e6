#include "observability/metric_worker.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace kestrum {
namespace {

namespace asio = boost::asio;

asio::awaitable<MetricWorkerEnd> run_metric_worker(std::shared_ptr<WatchValue<bool>> stop) {
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  while (!subscription.current()) {
    if (!co_await subscription.changed()) {
      break;
    }
  }
  co_return MetricWorkerEnd();
}

} // namespace

std::string error_text(MetricWorkerError error) {
  switch (error) {
  case MetricWorkerError::QueueClosed:
    return "metric command queue is closed";
  case MetricWorkerError::DatabaseBusy:
    return "metric database is busy";
  case MetricWorkerError::ConstraintFailed:
    return "metric constraint failed";
  case MetricWorkerError::StorageFailed:
    return "metric storage failed";
  case MetricWorkerError::TaskFailed:
    return "metric worker task failed";
  }
  return "metric worker failed";
}

std::string error_debug(MetricWorkerError error) {
  switch (error) {
  case MetricWorkerError::QueueClosed:
    return "QueueClosed";
  case MetricWorkerError::DatabaseBusy:
    return "DatabaseBusy";
  case MetricWorkerError::ConstraintFailed:
    return "ConstraintFailed";
  case MetricWorkerError::StorageFailed:
    return "StorageFailed";
  case MetricWorkerError::TaskFailed:
    return "TaskFailed";
  }
  return "MetricWorkerError(?)";
}

asio::awaitable<MetricWorkerEnd> MetricWorkerHandle::shutdown() const {
  if (task_.outcome()) {
    co_return std::unexpected(MetricWorkerError::QueueClosed);
  }
  stop_->set(true);
  co_return MetricWorkerEnd();
}

asio::awaitable<MetricWorkerEnd> MetricWorkerHandle::wait_end() const {
  auto outcome = co_await task_.join();
  if (!outcome) {
    co_return std::unexpected(MetricWorkerError::TaskFailed);
  }
  co_return *outcome;
}

std::expected<MetricWorkerHandle, MetricWorkerError>
start_metric_worker(const asio::any_io_executor& executor, Database, std::size_t) {
  auto stop = std::make_shared<WatchValue<bool>>(false);
  auto task = spawn_task(executor, "metric-worker", run_metric_worker(stop));
  return MetricWorkerHandle(std::move(stop), std::move(task));
}

} // namespace kestrum
