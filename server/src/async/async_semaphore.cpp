#include "async/async_semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/cache_line.hpp"

namespace kestrum {

namespace async_semaphore_detail {

using Completion = std::move_only_function<void(boost::system::error_code, SemaphorePermit)>;

struct Waiter {
  std::uint64_t id = 0;
  Completion complete;
};

// The free units and whether the lock decides, in one word: a unit taken or given back
// while nobody waits, nothing is withheld and the semaphore is open (the common case: a
// slot that is seldom full) is one compare-and-swap, without the lock. Everything else
// takes the lock and first sets kLocked, which keeps the lock-free steps out and so the
// count still until the lock holder has decided; it clears the flag again when it leaves
// the semaphore in that common state.
constexpr std::uint64_t kLocked = std::uint64_t{1} << 62;
constexpr std::uint64_t kFreeMask = kLocked - 1;

// On cache lines of its own: a slot's permits are taken and given back, and its reference
// count moved, on every event its loop runs inline, and a neighbour that another loop's
// thread reads or writes as often (the next loop's slot or inline lane, made one after
// the other) would pull the line back and forth between their cores.
struct alignas(kCacheLineBytes) State {
  mutable std::mutex mutex;
  // Free units and kLocked, as above. The free units stay near max_permits at most, far
  // below kLocked, so a unit given back never reaches the flag.
  std::atomic<std::uint64_t> word{0};
  // Units that will not come back into use: each one given back while this is not 0 is
  // swallowed instead (withhold_permits).
  std::uint64_t withheld = 0;
  bool closed = false;
  std::uint64_t next_waiter_id = 0;
  std::deque<Waiter> waiters;

  static SemaphorePermit permit_of(std::shared_ptr<State> self) noexcept {
    return SemaphorePermit(std::move(self));
  }

  // With the lock held: keeps the lock-free steps out; the free units, which stay as they
  // are until `settle`.
  std::uint64_t hold() noexcept {
    return word.fetch_or(kLocked, std::memory_order_acq_rel) & kFreeMask;
  }
  // With the lock held, after `hold`: sets the free units and lets the lock-free steps
  // back in when nobody waits, nothing is withheld and the semaphore is open.
  void settle(std::uint64_t free) noexcept {
    const bool locked = closed || withheld > 0 || !waiters.empty();
    word.store(free | (locked ? kLocked : 0), std::memory_order_release);
  }

  // One free unit taken without the lock: true when taken; false when none is free or
  // the lock must decide (`locked` then says so).
  bool take_unlocked(bool& locked) noexcept {
    std::uint64_t current = word.load(std::memory_order_acquire);
    while ((current & kLocked) == 0) {
      if (current == 0) {
        locked = false;
        return false;
      }
      if (word.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return true;
      }
    }
    locked = true;
    return false;
  }

  // A unit comes back: the first waiter gets it, else it is counted as free. The
  // waiter is completed outside the lock: its completion only posts to its executor.
  static void give_back(std::shared_ptr<State> self) {
    std::uint64_t current = self->word.load(std::memory_order_acquire);
    while ((current & kLocked) == 0) {
      if (self->word.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        return;
      }
    }
    std::unique_lock lock(self->mutex);
    const std::uint64_t free = self->hold();
    if (self->withheld > 0) {
      --self->withheld;
      self->settle(free);
      return;
    }
    if (self->waiters.empty()) {
      self->settle(free + 1);
      return;
    }
    Waiter first = std::move(self->waiters.front());
    self->waiters.pop_front();
    self->settle(free);
    lock.unlock();
    first.complete(boost::system::error_code{}, SemaphorePermit(std::move(self)));
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter cancelled = std::move(*it);
        const std::uint64_t free = hold();
        waiters.erase(it);
        settle(free);
        lock.unlock();
        cancelled.complete(boost::asio::error::operation_aborted, SemaphorePermit());
        return;
      }
    }
  }
};

} // namespace async_semaphore_detail

namespace {

namespace asio = boost::asio;
using async_semaphore_detail::State;

enum class Immediate : std::uint8_t { Closed, Granted, Wait };

// With the lock held and the word held (State::hold, `free` its free units): the answer
// that needs no waiting, if there is one, with the word settled unless it is Wait.
Immediate take_immediately(State& state, std::uint64_t free) {
  if (state.closed) {
    state.settle(free);
    return Immediate::Closed;
  }
  if (free > 0 && state.waiters.empty()) {
    state.settle(free - 1);
    return Immediate::Granted;
  }
  return Immediate::Wait;
}

struct AcquireInitiation {
  std::shared_ptr<State> state;

  template <class Handler>
  void operator()(Handler handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The waiter's loop counts it as work until its handler has run there. The guard
    // travels with the handler and is dropped on that loop, after the handler: were it
    // dropped here, on the thread that gave the unit back, that thread could be the one
    // to finish the loop's last work and stop the loop after it had already been
    // restarted for other work.
    async_semaphore_detail::Completion complete =
        [handler = std::move(handler), work = asio::make_work_guard(executor)](
            boost::system::error_code error, SemaphorePermit permit) mutable {
          auto target = work.get_executor();
          asio::post(target, [handler = std::move(handler), work = std::move(work), error,
                              permit = std::move(permit)]() mutable {
            handler(error, std::move(permit));
            work.reset();
          });
        };

    std::unique_lock lock(state->mutex);
    const std::uint64_t free = state->hold();
    const Immediate now = take_immediately(*state, free);
    if (now != Immediate::Wait) {
      lock.unlock();
      complete(boost::system::error_code{},
               now == Immediate::Granted ? State::permit_of(state) : SemaphorePermit());
      return;
    }
    const std::uint64_t id = state->next_waiter_id++;
    // The slot is installed before the waiter becomes visible to other threads: once it
    // is queued, a release elsewhere may resume the coroutine at any moment.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) {
          return;
        }
        if (const auto alive = weak.lock()) {
          alive->cancel_waiter(id);
        }
      });
    }
    state->waiters.push_back({id, std::move(complete)});
    state->settle(free);
  }
};

} // namespace

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (state_) {
    State::give_back(std::move(state_));
    state_ = nullptr;
  }
}

std::string_view error_text(SemaphoreError error) noexcept {
  switch (error) {
  case SemaphoreError::PermitCountTooLarge:
    return "semaphore permit count exceeds the supported maximum";
  }
  return "unknown semaphore error";
}

std::string_view error_debug(SemaphoreError error) noexcept {
  switch (error) {
  case SemaphoreError::PermitCountTooLarge:
    return "PermitCountTooLarge";
  }
  return "Unknown";
}

std::expected<AsyncSemaphore, SemaphoreError> AsyncSemaphore::create(std::uint64_t permits) {
  if (permits > max_permits) {
    return std::unexpected(SemaphoreError::PermitCountTooLarge);
  }
  auto state = std::make_shared<State>();
  state->word.store(permits, std::memory_order_relaxed);
  return AsyncSemaphore(std::move(state));
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() const {
  bool locked = false;
  if (state_->take_unlocked(locked)) {
    co_return SemaphorePermit(state_);
  }
  Immediate now = Immediate::Wait;
  {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t free = state_->hold();
    now = take_immediately(*state_, free);
    if (now == Immediate::Wait) {
      // Nobody was queued here: the initiation below decides again under the lock.
      state_->settle(free);
    }
  }
  if (now == Immediate::Closed) {
    co_return std::nullopt;
  }
  if (now == Immediate::Granted) {
    co_return SemaphorePermit(state_);
  }
  AcquireInitiation initiation{state_};
  SemaphorePermit permit =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(boost::system::error_code, SemaphorePermit)>(
          std::move(initiation), asio::use_awaitable);
  if (!permit.held()) {
    co_return std::nullopt;
  }
  co_return std::optional<SemaphorePermit>(std::move(permit));
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() const {
  bool locked = false;
  if (state_->take_unlocked(locked)) {
    return SemaphorePermit(state_);
  }
  if (!locked) {
    return std::nullopt;
  }
  const std::lock_guard lock(state_->mutex);
  const std::uint64_t free = state_->hold();
  if (state_->closed || free == 0 || !state_->waiters.empty()) {
    state_->settle(free);
    return std::nullopt;
  }
  state_->settle(free - 1);
  return SemaphorePermit(state_);
}

void AsyncSemaphore::close() const {
  std::deque<async_semaphore_detail::Waiter> woken;
  {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t free = state_->hold();
    state_->closed = true;
    woken.swap(state_->waiters);
    state_->settle(free);
  }
  for (async_semaphore_detail::Waiter& waiter : woken) {
    waiter.complete(boost::system::error_code{}, SemaphorePermit());
  }
}

void AsyncSemaphore::add_permits(std::uint64_t count) const {
  std::deque<async_semaphore_detail::Waiter> woken;
  {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t free = state_->hold();
    const std::uint64_t repaid = std::min(count, state_->withheld);
    state_->withheld -= repaid;
    count -= repaid;
    while (count > 0 && !state_->waiters.empty()) {
      woken.push_back(std::move(state_->waiters.front()));
      state_->waiters.pop_front();
      --count;
    }
    state_->settle(std::min(free + count, max_permits));
  }
  for (async_semaphore_detail::Waiter& waiter : woken) {
    waiter.complete(boost::system::error_code{}, SemaphorePermit(state_));
  }
}

std::uint64_t AsyncSemaphore::withhold_permits(std::uint64_t count) const {
  const std::lock_guard lock(state_->mutex);
  const std::uint64_t free = state_->hold();
  const std::uint64_t taken = std::min(count, free);
  state_->withheld += count - taken;
  state_->settle(free - taken);
  return taken;
}

bool AsyncSemaphore::is_closed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t AsyncSemaphore::available_permits() const {
  return state_->word.load(std::memory_order_acquire) & async_semaphore_detail::kFreeMask;
}

std::size_t AsyncSemaphore::waiting_tasks() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

} // namespace kestrum
