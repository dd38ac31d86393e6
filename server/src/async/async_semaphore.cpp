#include "async/async_semaphore.hpp"

#include <algorithm>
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

namespace kestrum {

namespace async_semaphore_detail {

using Completion = std::move_only_function<void(boost::system::error_code, SemaphorePermit)>;

struct Waiter {
  std::uint64_t id = 0;
  Completion complete;
};

struct State {
  mutable std::mutex mutex;
  std::uint64_t available = 0;
  // Units that will not come back into use: each one given back while this is not 0 is
  // swallowed instead (withhold_permits).
  std::uint64_t withheld = 0;
  bool closed = false;
  std::uint64_t next_waiter_id = 0;
  std::deque<Waiter> waiters;

  static SemaphorePermit permit_of(std::shared_ptr<State> self) noexcept {
    return SemaphorePermit(std::move(self));
  }

  // A unit comes back: the first waiter gets it, else it is counted as free. The
  // waiter is completed outside the lock: its completion only posts to its executor.
  static void give_back(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    if (self->withheld > 0) {
      --self->withheld;
      return;
    }
    if (self->waiters.empty()) {
      ++self->available;
      return;
    }
    Waiter first = std::move(self->waiters.front());
    self->waiters.pop_front();
    lock.unlock();
    first.complete(boost::system::error_code{}, SemaphorePermit(std::move(self)));
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter cancelled = std::move(*it);
        waiters.erase(it);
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

// With the lock held: the answer that needs no waiting, if there is one.
Immediate take_immediately(State& state) {
  if (state.closed) {
    return Immediate::Closed;
  }
  if (state.available > 0 && state.waiters.empty()) {
    --state.available;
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
    async_semaphore_detail::Completion complete =
        [handler = std::move(handler), work = asio::make_work_guard(executor)](
            boost::system::error_code error, SemaphorePermit permit) mutable {
          auto target = work.get_executor();
          asio::post(target,
                     [handler = std::move(handler), error, permit = std::move(permit)]() mutable {
                       handler(error, std::move(permit));
                     });
        };

    std::unique_lock lock(state->mutex);
    const Immediate now = take_immediately(*state);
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
  state->available = permits;
  return AsyncSemaphore(std::move(state));
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire() const {
  Immediate now = Immediate::Wait;
  {
    const std::lock_guard lock(state_->mutex);
    now = take_immediately(*state_);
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
  const std::lock_guard lock(state_->mutex);
  if (state_->closed || state_->available == 0 || !state_->waiters.empty()) {
    return std::nullopt;
  }
  --state_->available;
  return SemaphorePermit(state_);
}

void AsyncSemaphore::close() const {
  std::deque<async_semaphore_detail::Waiter> woken;
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
    woken.swap(state_->waiters);
  }
  for (async_semaphore_detail::Waiter& waiter : woken) {
    waiter.complete(boost::system::error_code{}, SemaphorePermit());
  }
}

void AsyncSemaphore::add_permits(std::uint64_t count) const {
  std::deque<async_semaphore_detail::Waiter> woken;
  {
    const std::lock_guard lock(state_->mutex);
    const std::uint64_t repaid = std::min(count, state_->withheld);
    state_->withheld -= repaid;
    count -= repaid;
    while (count > 0 && !state_->waiters.empty()) {
      woken.push_back(std::move(state_->waiters.front()));
      state_->waiters.pop_front();
      --count;
    }
    state_->available = std::min(state_->available + count, max_permits);
  }
  for (async_semaphore_detail::Waiter& waiter : woken) {
    waiter.complete(boost::system::error_code{}, SemaphorePermit(state_));
  }
}

std::uint64_t AsyncSemaphore::withhold_permits(std::uint64_t count) const {
  const std::lock_guard lock(state_->mutex);
  const std::uint64_t taken = std::min(count, state_->available);
  state_->available -= taken;
  state_->withheld += count - taken;
  return taken;
}

bool AsyncSemaphore::is_closed() const {
  const std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::uint64_t AsyncSemaphore::available_permits() const {
  const std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting_tasks() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

} // namespace kestrum
