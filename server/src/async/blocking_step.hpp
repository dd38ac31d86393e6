#pragma once

// One blocking step (a database operation, a password hash, a name lookup) on the
// blocking-work pool, for callers that answer a lost step as they answer a failed one
// (an administration handler's 503, a configuration variable's failure). The answer is
// the step's result, or none when the step was lost: it threw, or the pool could not
// run it. `work` is taken by value: it runs after the caller's expression has ended.
// A caller whose pool, or a service its step works on, may be missing (`ready` false)
// runs it through run_blocking_step_if: none then, as for a lost step.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"

namespace kestrum {

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_step(BlockingPool& pool,
                                                                                 F work) {
  try {
    co_return co_await pool.run(std::move(work));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>>
run_blocking_step_if(BlockingPool* pool, F work, bool ready = true) {
  if (!ready || pool == nullptr) {
    co_return std::nullopt;
  }
  co_return co_await run_blocking_step(*pool, std::move(work));
}

} // namespace kestrum
