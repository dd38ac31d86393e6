#pragma once

// ServeRuntime: the multi-threaded asynchronous runtime the serve command builds and
// runs the serve body on.
//
// One Asio I/O context (sockets, timers, signals) run by one worker thread per
// available processor, plus the blocking-work pool (up to 512 threads on demand) for
// database calls, file I/O and other work that must not stall a worker. The serve body
// is the root task: block_on starts it on the I/O context and blocks the calling (main)
// thread until it has finished; everything the body starts runs on the workers or the
// pool.
//
// Shutting down stops the I/O context (pending handlers and suspended tasks are dropped,
// not run), joins the workers, then lets the blocking pool finish the work it already
// holds and joins its threads. The runtime is built and shut down on one thread;
// executor() and blocking_pool() may be used from any thread while it runs.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"

namespace kestrum {

// The number of processors this process may run on (its CPU affinity, else the online
// processors); none when the system cannot tell.
[[nodiscard]] std::optional<std::size_t> available_parallelism();

class ServeRuntime {
public:
  // Starts `worker_threads` workers (at least one) and an idle blocking pool of up to
  // BlockingPool::default_max_threads threads. The error is the display text of the
  // failure to start a thread.
  [[nodiscard]] static std::expected<std::unique_ptr<ServeRuntime>, std::string>
  start(std::size_t worker_threads);

  ~ServeRuntime(); // shutdown()
  ServeRuntime(const ServeRuntime&) = delete;
  ServeRuntime& operator=(const ServeRuntime&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() noexcept;
  [[nodiscard]] BlockingPool& blocking_pool() noexcept { return *pool_; }
  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }

  // Runs `body` to its end and returns its result. An exception escaping the body is a
  // broken invariant: it is logged ("KESTRUM_TASK_FAILED task=serve error=...") and the
  // result is 1.
  [[nodiscard]] int block_on(boost::asio::awaitable<int> body);

  // Stops the runtime as described above; idempotent.
  void shutdown();

private:
  ServeRuntime();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  // Declared after io_ so that it ends first: pool work holds work guards of io_.
  std::unique_ptr<BlockingPool> pool_;
};

} // namespace kestrum
