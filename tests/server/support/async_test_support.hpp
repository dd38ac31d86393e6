#pragma once

// Runs one coroutine to completion on a private io_context and returns its result.

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum::testing {

// Spawns `work` on `io`, runs `io` until it has no work left and readies it to run again;
// rethrows what `work` threw. Defined once (async_test_support.cpp): spawning stamps out a
// long chain of Asio templates, which every caller of a template would instantiate anew.
void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> work);

// The same for an io_context that never runs out of work (a task waiting on its queue for
// good): runs handlers one at a time until `work` has ended.
void run_until_this_done(boost::asio::io_context& io, boost::asio::awaitable<void> work);

// Suspends the calling coroutine for `span` on its own executor.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds span);

// Sleeps an hour, which a test's cancel or abort cuts short, then counts its end in `ended`.
boost::asio::awaitable<void> sleep_then_count_end(std::atomic<int>& ended);

// Runs the handlers ready on `io`, and those they make ready, in `rounds` polls: for
// chains of posts between tasks that wait on nothing outside the context.
inline void poll_rounds(boost::asio::io_context& io, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    io.restart();
    io.poll();
  }
}

namespace detail {

// `work`'s result, kept in `*result` (a caller's local that outlives the run).
template <class R>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<R> work, std::optional<R>* result) {
  result->emplace(co_await std::move(work));
}

// The coroutine `make` gives, run to its end by `run`, and its result.
template <class MakeCoro>
auto run_made(void (*run)(boost::asio::io_context&, boost::asio::awaitable<void>),
              boost::asio::io_context& io, MakeCoro& make) {
  using R = typename decltype(make())::value_type;
  if constexpr (std::is_void_v<R>) {
    run(io, make());
  } else {
    std::optional<R> result;
    run(io, keep_result(make(), &result));
    return std::move(*result);
  }
}

} // namespace detail

template <class MakeCoro>
auto run_coro(boost::asio::io_context& io, MakeCoro&& make) {
  return detail::run_made(&run_until_done, io, make);
}

// `run_coro` for an io_context that a long-lived task keeps busy.
template <class MakeCoro>
auto run_coro_beside_tasks(boost::asio::io_context& io, MakeCoro&& make) {
  return detail::run_made(&run_until_this_done, io, make);
}

} // namespace kestrum::testing
