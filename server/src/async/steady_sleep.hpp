#pragma once

// Sleeping on the steady clock inside a coroutine: for a length, or until a time point.
// A cancelled sleep ends at once the same way, without an error, so the caller goes on
// as though the time had passed (a caller that must tell the two apart waits on its own
// timer).

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<void>
steady_sleep_for(std::chrono::steady_clock::duration length);

[[nodiscard]] boost::asio::awaitable<void>
steady_sleep_until(std::chrono::steady_clock::time_point when);

} // namespace kestrum
