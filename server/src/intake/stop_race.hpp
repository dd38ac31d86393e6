#pragma once

// race_stop: runs one wait of a connection against its stop watch and a time limit,
// the way every wait of the connection intake runs. The stop is looked at first: a
// watch already true, or one that changes while the operation runs, ends the race with
// Stopped even when the operation completed at the same moment. A limit of none, or
// one so long the deadline would overflow the clock, never elapses. The losing waits are
// cancelled. Include only in the intake's own files: it pulls in Asio's operators.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

enum class RaceEnd : std::uint8_t { Stopped, Elapsed };

template <class T>
boost::asio::awaitable<std::variant<RaceEnd, T>>
race_stop(WatchValue<bool>& watch, std::optional<std::chrono::milliseconds> limit,
          boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  using namespace kestrum::race_operators;
  constexpr std::chrono::hours kNever{24 * 365 * 100};
  auto executor = co_await asio::this_coro::executor;
  auto subscription = watch.subscribe(executor);
  if (watch.get()) {
    co_return RaceEnd::Stopped;
  }
  asio::steady_timer timer(executor);
  if (limit && *limit < kNever) {
    timer.expires_after(*limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  auto stop_changed = [&subscription]() -> asio::awaitable<void> {
    (void)co_await subscription.changed();
  };
  auto elapsed = [&timer]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto outcome = co_await (stop_changed() || elapsed() || std::move(operation));
  if (outcome.index() == 0 || watch.get()) {
    co_return RaceEnd::Stopped;
  }
  if (outcome.index() == 1) {
    co_return RaceEnd::Elapsed;
  }
  co_return std::move(std::get<2>(outcome));
}

} // namespace kestrum
