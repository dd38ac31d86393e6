#pragma once

// Blocking work on the blocking-work pool, or in place on the caller's thread when there
// is no pool (a link runtime built without one, as tests build it). The answer is the
// work's result; what the work throws reaches the awaiting coroutine either way. `work`
// is taken by value: it runs after the caller's expression has ended.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"

namespace kestrum {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on_pool_or_inline(BlockingPool* pool, F work) {
  if (pool == nullptr) {
    co_return work();
  }
  co_return co_await pool->run(std::move(work));
}

} // namespace kestrum
