#pragma once

// Runs a backup job on the blocking-work pool for the routes and the periodic tasks: a
// job that throws, or a pool that is shutting down, answers none, which the callers
// report as "worker" or answer with 503.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"

namespace kestrum {

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_backup_job(BlockingPool* pool,
                                                                               F work) {
  try {
    co_return co_await pool->run(std::move(work));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

} // namespace kestrum
