/*
 * Brings the share catalogue up and takes it down again. Starting opens the storage on the
 * blocking pool, spawns the writer there and waits for its start-up report before handing out a
 * catalogue. Stopping queues a Shutdown, waits up to a limit, then forces the writer to end and
 * returns the failure it ended with, if there was one.
 */
#include "shares/runtime/share_catalogue.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/one_shot.hpp"
#include "async/race.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Parameters are taken by value so that they live in the coroutine's frame. `pool` is only a
// pointer and must stay valid until the job has finished.
asio::awaitable<ShareWriterOutcome> run_writer_on_pool(BlockingPool* pool, ShareWriterBody body,
                                                       ShareWriterParams params) {
  // Mutable because the job moves the parameters out when it runs, which makes it good for one
  // call only.
  auto job = [writer = std::move(params), body = std::move(body)]() mutable {
    return body ? body(std::move(writer)) : run_share_writer(std::move(writer));
  };
  co_return co_await pool->run(std::move(job));
}

} // namespace

asio::awaitable<std::expected<ShareWriterStart, ShareError>>
start_share_writer(asio::any_io_executor executor, BlockingPool& pool, ShareStorage storage,
                   std::shared_ptr<WatchValue<ShareStorageState>> health_watch,
                   std::shared_ptr<ShareObserver> observer, ShareMillisClock clock,
                   std::function<void(ShareConnection&)> connection_hook,
                   ShareWriterBody writer_body) {
  ShareWriterShared shared;
  shared.health = std::make_shared<ShareWriterHealth>(storage.health(), std::move(health_watch));
  auto [sender, receiver] = make_share_writer_queue();
  auto [report, report_receiver] = make_one_shot<ShareWriterStartReport>(executor);

  // `shared` is copied here, not moved, because the caller gets it too: the writer and the
  // catalogue must see the same health object and shutdown flag.
  ShareWriterParams params{std::move(storage),  shared,
                           std::move(observer), kShareRoundBudget,
                           std::move(receiver), std::move(report),
                           std::move(clock),    std::move(connection_hook)};
  auto body = run_writer_on_pool(&pool, std::move(writer_body), std::move(params));
  TaskHandle<ShareWriterOutcome> task = spawn_task(executor, "share-writer", std::move(body));

  // Empty when the reporting end went away without a report, for example because the writer ended
  // early.
  std::optional<ShareWriterStartReport> started = co_await report_receiver.wait();
  if (!started) {
    co_return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
  }
  if (const auto* failed = std::get_if<ShareStepFailure>(&*started)) {
    co_return std::unexpected(ShareError(*failed));
  }
  if (std::holds_alternative<ShareWriterStaleSession>(*started)) {
    co_return std::unexpected(ShareError(ShareError::Kind::SessionStale));
  }
  // The remaining case is Ready, as the two failure reports have already returned.
  ShareWriterStart running{std::move(sender), std::move(shared),
                           std::get<ShareWriterReady>(*started).interrupt, std::move(task)};
  co_return running;
}

asio::awaitable<std::expected<std::shared_ptr<ShareCatalogue>, ShareError>>
start_share_catalogue(ShareCatalogueInputs inputs) {
  if (!inputs.database_path) {
    co_return std::unexpected(inputs.database_path.error());
  }
  if (inputs.pool == nullptr) {
    co_return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
  }
  auto open = [path = *inputs.database_path] { return open_share_storage(path); };
  std::expected<ShareStorage, ShareError> storage = co_await inputs.pool->run(std::move(open));
  if (!storage) {
    co_return std::unexpected(storage.error());
  }
  // The writer is given this copy, while the original stays in `storage` to be moved into the
  // catalogue once the writer has started.
  ShareStorage opened = *storage;
  auto started = co_await start_share_writer(inputs.executor, *inputs.pool, std::move(opened),
                                             std::move(inputs.health_watch),
                                             std::move(inputs.observer), std::move(inputs.clock),
                                             {}, std::move(inputs.writer_body));
  if (!started) {
    co_return std::unexpected(started.error());
  }
  auto catalogue = std::make_shared<ShareCatalogue>(
      ShareCatalogue{std::move(*storage), std::move(started->writer), std::move(started->shared),
                     std::move(started->interrupt), std::move(started->writer_task)});
  co_return std::move(catalogue);
}

asio::awaitable<std::optional<ShareError>>
join_share_writer(std::shared_ptr<ShareCatalogue> catalogue,
                  std::chrono::milliseconds drain_limit) {
  using namespace race_operators;
  // Behind what is queued: the writer applies that first, then ends.
  (void)catalogue->writer.push(ShareWriterRequest{std::nullopt, share_command::Shutdown{}});
  asio::steady_timer deadline(co_await asio::this_coro::executor, drain_limit);
  auto drained =
      co_await (catalogue->writer_task.join() || deadline.async_wait(asio::use_awaitable));
  // Index 0 means the writer ended within the limit, index 1 that the timer fired first. The flag
  // is set before the interrupt, so a writer thrown out of its statement finds it already raised.
  if (drained.index() != 0) {
    // Too much is left: the writer ends at its next step, and what still waits is dropped.
    catalogue->shared.shutdown->store(true);
    if (catalogue->interrupt) {
      catalogue->interrupt->interrupt();
    }
  }
  TaskOutcome<ShareWriterOutcome> ended;
  if (drained.index() == 0) {
    ended = std::get<0>(std::move(drained));
  } else {
    // This second wait has no limit: the function does not return while the writer is still
    // running.
    ended = co_await catalogue->writer_task.join();
  }
  // There are two layers of failure: the outer one means the task itself ended abnormally, the
  // inner one carries the error the writer returned.
  if (!ended) {
    co_return ShareError(ShareError::Kind::WriterTaskFailed);
  }
  if (!*ended) {
    co_return ended->error();
  }
  co_return std::nullopt;
}

} // namespace kestrum
