#pragma once

// Runs one coroutine to completion on a private io_context and returns its result.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum::testing {

template <class MakeCoro>
auto run_coro(boost::asio::io_context& io, MakeCoro&& make) {
  using Awaitable = decltype(make());
  using R = typename Awaitable::value_type;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e, auto... value) {
    failure = e;
    if constexpr (!std::is_void_v<R>) {
      if (!e) {
        result.emplace(std::move(value)...);
      }
    }
  });
  io.run();
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<R>) {
    return std::move(*result);
  }
}

} // namespace kestrum::testing
