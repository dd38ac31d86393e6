#pragma once

// BlockingPool: the pool on which blocking work runs (database operations, password
// hashing, file I/O), so that it never stalls an asynchronous task.
//
// Threads are started on demand, up to `max_threads` (512 for the server), and an idle
// thread ends after `idle_timeout`, so a quiet server holds few threads while a burst of
// blocking work does not queue behind a fixed handful. Work posted while every thread
// is busy and the cap is reached waits in FIFO order.
//
// `run` is the form asynchronous code uses: it runs the callable on a pool thread and
// resumes the awaiting coroutine on its own executor with the result; an exception
// thrown by the callable is rethrown in the coroutine. Blocking work cannot be
// cancelled once started. Thread-safe. The destructor stops taking work, lets queued
// work finish and joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

class BlockingPool {
public:
  static constexpr std::size_t default_max_threads = 512;

  explicit BlockingPool(std::size_t max_threads = default_max_threads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work`; false when the pool is shutting down (the work is dropped).
  bool post(std::move_only_function<void()> work);

  // Runs `work` on the pool and returns its result to the awaiting coroutine.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run(F work);

  // Threads currently alive (busy or idle); for tests and metrics.
  [[nodiscard]] std::size_t thread_count() const;

private:
  // Runs `step` on a pool thread, destroys it there, then resumes the awaiting coroutine on
  // its own executor; rethrows what the step threw.
  boost::asio::awaitable<void> run_step(std::move_only_function<void()> step);
  void worker_loop();
  void join_all();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_; // ended idle threads, joined on the next post
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

template <class F, class R>
boost::asio::awaitable<R> BlockingPool::run(F work) {
  // Each callable only becomes a step here; queuing, the hand-back and the coroutine
  // machinery are compiled once, in run_step. The step is a named local: it must not be a
  // temporary of the co_await expression, which g++ 12 can destroy twice.
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> step = std::move(work);
    co_await run_step(std::move(step));
  } else {
    std::optional<R> result;
    std::move_only_function<void()> step = [&result, work = std::move(work)]() mutable {
      result.emplace(work());
    };
    co_await run_step(std::move(step));
    co_return std::move(*result);
  }
}

} // namespace kestrum
