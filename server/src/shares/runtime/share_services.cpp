#include "shares/runtime/share_services.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loop_wake_queue.hpp"
#include "async/task_handle.hpp"

namespace kestrum {
namespace {

// Spawning on a strand from a thread that runs the executor starts the task inline, up to
// its first suspension; callers spawn under their own locks, which the task's first steps
// may take. So the task gives the thread back first and only then is made and run.
boost::asio::awaitable<void> run_share_task_later(ShareTaskFactory make_task,
                                                  boost::asio::any_io_executor executor) {
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  boost::asio::awaitable<void> task = make_task(executor);
  co_await std::move(task);
}

} // namespace

std::shared_ptr<ShareServices> make_share_services(const ShareCatalogue& catalogue,
                                                   boost::asio::any_io_executor executor,
                                                   BlockingPool& pool, ShareCaps caps,
                                                   std::shared_ptr<ShareClock> clock) {
  auto tasks = std::make_shared<TaskGroup>(executor);
  ShareRuntimeHandle runtime{catalogue.storage,
                             catalogue.writer,
                             catalogue.shared,
                             catalogue.admitted_files,
                             LockedCell<ShareCaps>(caps),
                             std::move(executor),
                             &pool,
                             std::move(tasks),
                             std::move(clock)};
  return std::make_shared<ShareServices>(ShareServices{std::move(runtime)});
}

bool spawn_share_task(const ShareRuntimeHandle& runtime, std::string_view name,
                      ShareTaskFactory make_task) {
  if (runtime.tasks) {
    return runtime.tasks->spawn(name, [&](auto strand) {
      return run_share_task_later(std::move(make_task), boost::asio::any_io_executor(strand));
    });
  }
  auto strand = boost::asio::make_strand(runtime.executor);
  spawn_detached(strand,
                 run_share_task_later(std::move(make_task), boost::asio::any_io_executor(strand)));
  return true;
}

bool spawn_share_task_on_calling_loop(const ShareRuntimeHandle& runtime, std::string_view name,
                                      ShareTaskFactory make_task) {
  const LoopWakeQueue* loop = LoopWakeQueue::current();
  if (loop == nullptr || !runtime.tasks) {
    return spawn_share_task(runtime, name, std::move(make_task));
  }
  return runtime.tasks->spawn_on(loop->executor(), name, [&](auto strand) {
    return run_share_task_later(std::move(make_task), boost::asio::any_io_executor(strand));
  });
}

boost::asio::awaitable<void> stop_share_runtime_tasks(const ShareServices& services,
                                                      std::chrono::milliseconds deadline) {
  if (services.runtime.tasks) {
    (void)co_await services.runtime.tasks->shutdown(deadline);
  }
}

boost::asio::awaitable<std::expected<ShareVisibleTotals, ShareError>>
read_share_totals(ShareStorage storage, BlockingPool& pool) {
  // A named job: g++ 12 can destroy a temporary argument of a co_await call twice.
  auto job = [storage = std::move(storage)] { return storage.link_sync_totals(); };
  auto read = co_await run_share_blocking(pool, std::move(job));
  if (!read) {
    co_return std::unexpected(read.error());
  }
  co_return std::move(*read);
}

} // namespace kestrum
