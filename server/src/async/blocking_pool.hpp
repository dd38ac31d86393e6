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
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace blocking_pool_detail {
// Result carried back to the coroutine; an empty optional only with an exception.
template <class R>
using Carried = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
} // namespace blocking_pool_detail

template <class F, class R>
boost::asio::awaitable<R> BlockingPool::run(F work) {
  namespace asio = boost::asio;
  using Carried = blocking_pool_detail::Carried<R>;
  auto initiate = [this, &work](auto handler) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    // The work is destroyed on the pool before the result goes back: what it captured must
    // not outlive the work guard, or its last owner could be dropped here after the
    // caller's io_context is gone.
    auto job = [work = std::optional<F>(std::move(work)), handler = std::move(handler),
                guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      Carried result;
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
        } else {
          result.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      work.reset();
      auto executor = guard.get_executor();
      asio::post(executor, [handler = std::move(handler), error,
                            result = std::move(result)]() mutable {
        handler(error, std::move(result));
      });
    };
    if (!post(std::move(job))) {
      throw std::runtime_error("blocking pool is shutting down");
    }
  };
  Carried carried = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                  void(std::exception_ptr, Carried)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*carried);
  }
}

} // namespace kestrum
