#include "service/tasks/task_timer.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/unix_time.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Waits until `deadline`; false when `stop` turned true or went away first.
asio::awaitable<bool> wait_until(asio::steady_timer& timer,
                                 std::chrono::steady_clock::time_point deadline,
                                 WatchSubscription<bool>& stop) {
  using namespace kestrum::race_operators;
  for (;;) {
    if (stop.current()) {
      co_return false;
    }
    timer.expires_at(deadline);
    const std::variant<std::monostate, bool> woken =
        co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
    if (woken.index() == 0) {
      co_return true;
    }
    if (!std::get<1>(woken)) {
      co_return false;
    }
  }
}

} // namespace

TaskTimer::TaskTimer(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
                     MissedTicks missed, std::chrono::steady_clock::duration first_delay)
    : timer_(std::move(executor)),
      period_(std::max(period, std::chrono::steady_clock::duration(1))),
      deadline_(std::chrono::steady_clock::now() + first_delay), missed_(missed) {}

asio::awaitable<bool> TaskTimer::next(WatchSubscription<bool>& stop) {
  if (!first_) {
    const auto now = std::chrono::steady_clock::now();
    deadline_ += period_;
    // A late tick comes at once either way; Delay counts the following period from it.
    if (missed_ == MissedTicks::Delay && deadline_ < now) {
      deadline_ = now;
    }
  }
  first_ = false;
  co_return co_await wait_until(timer_, deadline_, stop);
}

UnixClock system_unix_clock() {
  return [] {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(unix_now().value_or(0), std::numeric_limits<std::int64_t>::max()));
  };
}

} // namespace kestrum
