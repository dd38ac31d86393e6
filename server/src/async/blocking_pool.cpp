/*
 * Runs queued callables on threads started on demand, with one mutex over the queue, the thread
 * list and the counters. post queues work and wakes a thread, worker_loop takes jobs in order, and
 * run_step wraps a coroutine's step in a job that posts the outcome back to its executor. A thread
 * cannot join itself, so one that idles out leaves its id in finished_ for a later post.
 */
#include "async/blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/thread_name.hpp"

namespace kestrum {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  join_all();
}

bool BlockingPool::post(std::move_only_function<void()> work) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return false;
    }
    // Reap threads that ended on their idle timeout, so the vector does not grow.
    for (const auto id : finished_) {
      const auto it = std::ranges::find_if(threads_, [id](const std::thread& t) {
        return t.get_id() == id;
      });
      if (it != threads_.end()) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    queue_.push_back(std::move(work));
    // A notified thread counts as idle until it retakes the lock, so idle_ is compared with the
    // queue length, not with zero. With one idle thread and two quick posts, the first finds 1 < 1
    // false and the second finds 1 < 2 and starts a thread.
    if (idle_ < queue_.size() && live_ < max_threads_) {
      ++live_;
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  wake_.notify_one();
  // Joined without the lock, so a thread's exit holds up no other post or worker.
  for (auto& t : ended) {
    t.join();
  }
  return true;
}

boost::asio::awaitable<void> BlockingPool::run_step(std::move_only_function<void()> step) {
  namespace asio = boost::asio;
  auto initiate = [this, &step](auto handler) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    // The step is destroyed on the pool before the result goes back: what it captured must
    // not outlive the work guard, or its last owner could be dropped here after the
    // caller's io_context is gone.
    auto job = [step = std::move(step), handler = std::move(handler),
                guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      try {
        step();
      } catch (...) {
        error = std::current_exception();
      }
      step = nullptr;
      auto executor = guard.get_executor();
      asio::post(executor, [handler = std::move(handler), error]() mutable { handler(error); });
    };
    if (!post(std::move(job))) {
      throw std::runtime_error("blocking pool is shutting down");
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiate), asio::use_awaitable);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void BlockingPool::worker_loop() {
  // Named, or it keeps the name of the loop that started it.
  set_current_thread_name("kestrum-pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woke = wake_.wait_for(lock, idle_timeout_,
                                     [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    // The queue is checked before stopping_, so a stopping pool still runs what was queued.
    if (queue_.empty()) {
      if (stopping_ || !woke) {
        --live_;
        if (!stopping_) {
          finished_.push_back(std::this_thread::get_id());
        }
        return;
      }
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs unlocked, so work may itself call post. Work must not throw: an exception leaving the
    // thread terminates the process, which is why run_step catches the step's.
    work();
    lock.lock();
  }
}

void BlockingPool::join_all() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    // Taken out first and joined unlocked, because workers need the mutex to finish.
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& t : all) {
    t.join();
  }
}

} // namespace kestrum
