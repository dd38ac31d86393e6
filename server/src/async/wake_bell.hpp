#pragma once

// WakeBell: the wake-up of a task that waits on several sources at once (a queue, the
// ends of its child tasks, a stop flag, a socket, a reply) and then looks at each of
// them in a fixed order without waiting.
//
// ring() never waits and never fails; rings made while nobody waits are kept as one
// pending wake-up, so a ring made between the owner's last look and its wait() is never
// lost. wait() (or wait_in_place()) completes at once when a ring is pending;
// take_pending() takes a pending ring without waiting. A wake-up may be spurious: the
// owner always looks at its sources again. Thread-safe; one task waits on a bell at a
// time.
//
// A bell is the one wake-up of its owner: the sources hold a handle to it (WakeSlot) and
// ring it themselves when they change, so the owner waits on one operation whatever the
// number of sources, and never starts or cancels an operation per source.
//
// How it works: one atomic state (idle, pending, or waiting with a stored waiter). A
// ring that finds the waiter takes it and posts its resumption to the waiter's own
// executor, so a source may ring while it holds a lock of its own: the waiter never runs
// inside ring(). A waiter on an event loop (event_loop.hpp) rung from any other thread
// is instead pushed onto that loop's wake queue (loop_wake_queue.hpp), which resumes
// every waiter queued by then in one handler: one post per batch, not per ring. The waiter is stored in the bell itself, so a wait allocates nothing of
// its own. A waiting bell counts as outstanding work of its executor, as any pending
// Asio operation does. A wait follows its coroutine's cancellation: a cancelled wait
// completes with operation_aborted (wait() throws it, wait_code() returns it) and a ring
// that comes later stays pending. When the execution context shuts down with the bell
// still waiting, the waiter is destroyed with the context's other pending operations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "async/loop_wake_queue.hpp"

namespace kestrum {

class WakeBellService;

class WakeBell {
public:
  explicit WakeBell(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WakeBell(const WakeBell&) = delete;
  WakeBell& operator=(const WakeBell&) = delete;
  ~WakeBell();

  void ring() {
    std::uint8_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      if (state == kPending) {
        return; // one pending wake-up stands for any number of rings
      }
      const std::uint8_t next = state == kWaiting ? kIdle : kPending;
      if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        break;
      }
    }
    if (state == kWaiting) {
      resume_waiter(boost::system::error_code{});
    }
  }

  // Takes a pending ring without waiting; false when none was pending.
  bool take_pending() noexcept {
    std::uint8_t expected = kPending;
    return state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

  // Waits for a ring (taking it), completing `token` with operation_aborted when the
  // wait is cancelled.
  template <class Token> auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->start_wait(std::move(handler)); }, token);
  }

  // Waits for a ring (taking it). A cancelled wait throws operation_aborted, like any
  // awaited Asio operation. Defined in wake_bell.cpp, as is wait_code(): the waits of
  // the coroutines, the bell's common use, are then compiled once rather than in every
  // unit that waits on a bell.
  boost::asio::awaitable<void> wait();

  // The same, answering a cancelled wait with operation_aborted instead of throwing.
  boost::asio::awaitable<boost::system::error_code> wait_code();

  // The wait of wait() as an operation that `co_await` starts with the awaiting
  // coroutine's own handler, in the coroutine's frame: where wait() makes a coroutine
  // frame for every wait, this makes none, for the waits a task makes over and over (a
  // session's, an executor's). It throws operation_aborted on cancellation as wait()
  // does; it can only be awaited at once (`co_await bell.wait_in_place()`), not held or
  // combined with other awaitables.
  class InPlaceWait {
  public:
    explicit InPlaceWait(WakeBell& bell) noexcept : bell_(&bell) {}
    // Constrained, so that the awaiting coroutine's own overloads, which try every
    // awaited object as a function of its frame, pass over this one.
    template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
    auto operator()(Token&& token) const {
      return bell_->async_wait(std::forward<Token>(token));
    }

  private:
    WakeBell* bell_;
  };
  [[nodiscard]] InPlaceWait wait_in_place() noexcept { return InPlaceWait(*this); }

private:
  friend class WakeBellService;

  static constexpr std::uint8_t kIdle = 0;
  static constexpr std::uint8_t kPending = 1;
  static constexpr std::uint8_t kWaiting = 2;
  static constexpr std::size_t kWaiterBytes = 32;

  // The stored waiter's type-erased operations: `post_waiter` moves it out and posts its
  // completion with the given code; `destroy_waiter` moves it out and destroys it.
  using PostWaiter = void (*)(WakeBell& bell, boost::system::error_code error);
  using DestroyWaiter = void (*)(WakeBell& bell);

  template <class Handler> static Handler take_stored(WakeBell& bell) {
    Handler* stored = std::launder(reinterpret_cast<Handler*>(bell.waiter_));
    Handler handler(std::move(*stored));
    stored->~Handler();
    bell.waiter_stored_.store(false, std::memory_order_release);
    return handler;
  }

  // A waiter's resumption queued on its loop: resumed there, with the work count held
  // until it has run (or destroyed unrun when the loop shuts down).
  template <class Handler> class LoopWake final : public LoopWakeQueue::Node {
  public:
    LoopWake(Handler handler, boost::system::error_code error, boost::asio::any_io_executor work)
        : work_(std::move(work)), handler_(std::move(handler)), error_(error) {}

    void run() noexcept override {
      const boost::asio::any_io_executor work = std::move(work_);
      Handler handler(std::move(handler_));
      const boost::system::error_code error = error_;
      delete this;
      const auto executor = boost::asio::get_associated_executor(handler, work);
      if constexpr (std::is_same_v<std::decay_t<decltype(executor)>, boost::asio::any_io_executor>) {
        // The loop's own executor: this is its thread, so the waiter resumes here.
        if (executor.template target<boost::asio::io_context::executor_type>() != nullptr) {
          std::move(handler)(error);
          return;
        }
      }
      boost::asio::dispatch(executor, [handler = std::move(handler), error]() mutable {
        std::move(handler)(error);
      });
    }

    void discard() noexcept override { delete this; }

  private:
    boost::asio::any_io_executor work_; // declared first: released after the handler
    Handler handler_;
    boost::system::error_code error_;
  };

  template <class Handler> static void post_waiter(WakeBell& bell, boost::system::error_code error) {
    // The work count is held until the posted completion counts its own, so the
    // executor never looks idle in between.
    boost::asio::any_io_executor work = std::move(bell.work_);
    LoopWakeQueue* const home = bell.waiter_loop_;
    Handler handler = take_stored<Handler>(bell);
    if (home != nullptr && home != LoopWakeQueue::current()) {
      home->send(new LoopWake<Handler>(std::move(handler), error, std::move(work)));
      return;
    }
    const auto executor = boost::asio::get_associated_executor(handler, bell.executor_);
    boost::asio::post(executor, [handler = std::move(handler), error]() mutable {
      std::move(handler)(error);
    });
  }

  template <class Handler> static void destroy_waiter(WakeBell& bell) {
    bell.work_ = boost::asio::any_io_executor();
    Handler handler = take_stored<Handler>(bell);
    // `handler` goes last: its coroutine may own the bell.
  }

  // Cancels the stored wait when its coroutine is cancelled; a wait already resumed by a
  // ring is not touched (its coroutine clears this handler when it resumes).
  struct CancelWait {
    WakeBell* bell;
    void operator()(boost::asio::cancellation_type type) const {
      if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                   boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none) {
        return;
      }
      std::uint8_t expected = kWaiting;
      if (bell->state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
        bell->resume_waiter(boost::asio::error::operation_aborted);
      }
    }
  };

  template <class Handler> void start_wait(Handler handler) {
    static_assert(sizeof(Handler) <= kWaiterBytes && alignof(Handler) <= alignof(std::max_align_t),
                  "a waiter must fit the bell's storage");
    // A pending ring completes the wait at once; so does a second waiter while one is
    // stored (a spurious wake-up, which every owner tolerates, rather than a lost one).
    // Either completes through the executor, never inside the initiation.
    if (take_pending() || waiter_stored_.exchange(true, std::memory_order_acq_rel)) {
      const auto executor = boost::asio::get_associated_executor(handler, executor_);
      boost::asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(boost::system::error_code{});
      });
      return;
    }
    const auto waiter_executor = boost::asio::get_associated_executor(handler, executor_);
    register_with_service(waiter_executor);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    work_ = boost::asio::prefer(waiter_executor, boost::asio::execution::outstanding_work.tracked);
    waiter_loop_ = LoopWakeQueue::current();
    if (slot.is_connected()) {
      slot.template emplace<CancelWait>(CancelWait{this});
    }
    ::new (static_cast<void*>(waiter_)) Handler(std::move(handler));
    post_ = &post_waiter<Handler>;
    destroy_ = &destroy_waiter<Handler>;
    std::uint8_t state = kIdle;
    if (!state_.compare_exchange_strong(state, kWaiting, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      // A ring came after the look above: it is this wait's wake-up.
      state_.store(kIdle, std::memory_order_release);
      resume_waiter(boost::system::error_code{});
    }
  }

  void resume_waiter(boost::system::error_code error) { post_(*this, error); }

  // Called by the service as its context shuts down, under the service's lock: takes the
  // waiter if one is stored, so the caller can destroy it once the lock is released.
  bool claim_waiter() noexcept {
    std::uint8_t expected = kWaiting;
    return state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

  // Lists the bell with the service of the context its waiter runs on (once).
  void register_with_service(const boost::asio::any_io_executor& waiter_executor);

  boost::asio::any_io_executor executor_;
  std::atomic<std::uint8_t> state_{kIdle};
  std::atomic<bool> waiter_stored_{false}; // the storage below holds a waiter
  PostWaiter post_ = nullptr;
  DestroyWaiter destroy_ = nullptr;
  alignas(std::max_align_t) unsigned char waiter_[kWaiterBytes];
  boost::asio::any_io_executor work_;
  // The loop the stored waiter runs on; null when it runs on no loop.
  LoopWakeQueue* waiter_loop_ = nullptr;
  // The service's list of bells that have waited (for destroying waiters at shutdown).
  std::atomic<WakeBellService*> service_{nullptr};
  WakeBell* prev_ = nullptr;
  WakeBell* next_ = nullptr;
};

} // namespace kestrum
