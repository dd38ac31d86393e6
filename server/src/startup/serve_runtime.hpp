#pragma once

// ServeRuntime: the asynchronous runtime the serve command builds and runs the serve body
// on.
//
// One event loop per available processor (async/event_loop.hpp: a single-threaded I/O
// context and its thread), plus the blocking-work pool (up to 512 threads on demand) for
// database calls, file I/O and other work that must not stall a loop. The serve body is
// the root task: block_on starts it on loop 0 and blocks the calling (main) thread until
// it has finished. Services that are not per connection run where they were started
// (loop 0 unless they say otherwise); the OpenNap listeners place each connection on one
// of the loops for its whole life (intake/accept_loop.hpp).
//
// Shutting down stops every loop (pending handlers and suspended tasks are dropped, not
// run), joins their threads, lets the blocking pool finish the work it already holds and
// joins its threads, then destroys what the loops still hold: first on every loop, then
// the loops themselves, so a task of one loop dropped late may still reach another. The
// runtime is built and shut down on one thread; executor(), loop_executors() and
// blocking_pool() may be used from any thread while it runs.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/event_loop.hpp"
#include "platform/processor_count.hpp"

namespace kestrum {

class ServeRuntime {
public:
  // Starts `loops` event loops (at least one) and an idle blocking pool of up to
  // BlockingPool::default_max_threads threads. The error is the display text of the
  // failure to start a thread.
  [[nodiscard]] static std::expected<std::unique_ptr<ServeRuntime>, std::string>
  start(std::size_t loops);

  ~ServeRuntime(); // shutdown()
  ServeRuntime(const ServeRuntime&) = delete;
  ServeRuntime& operator=(const ServeRuntime&) = delete;

  // Loop 0's executor, where the serve body runs.
  [[nodiscard]] boost::asio::any_io_executor executor() noexcept;
  // Every loop's executor, loop 0 first.
  [[nodiscard]] const std::vector<boost::asio::any_io_executor>& loop_executors() const noexcept {
    return executors_;
  }
  [[nodiscard]] BlockingPool& blocking_pool() noexcept { return *pool_; }
  [[nodiscard]] std::size_t worker_count() const noexcept { return loops_.size(); }

  // Runs `body` to its end and returns its result. An exception escaping the body is a
  // broken invariant: it is logged ("KESTRUM_TASK_FAILED task=serve error=...") and the
  // result is 1.
  [[nodiscard]] int block_on(boost::asio::awaitable<int> body);

  // Stops the runtime as described above; idempotent.
  void shutdown();

private:
  ServeRuntime();

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<boost::asio::any_io_executor> executors_;
  // Declared after the loops so that it ends first: pool work holds work guards of them.
  std::unique_ptr<BlockingPool> pool_;
  bool shut_down_ = false;
};

} // namespace kestrum
