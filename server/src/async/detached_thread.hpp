#pragma once

// Named operating-system threads that nobody joins: the channel-log writer and the
// share temp cleanup run on such threads beside the asynchronous runtime and end by
// themselves.
//
// Starting a thread is behind a small function type so that a start failure, which the
// system gives only under resource exhaustion, can be produced in tests.

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace kestrum {

// Starts `body` on a new thread named `name` (see set_current_thread_name) and
// detaches it at once. On failure the body is dropped without running and the error is
// the system's reason.
using DetachedThreadStarter = std::function<std::expected<void, std::error_code>(
    std::string_view name, std::move_only_function<void()> body)>;

// The real starter: a std::thread with the platform's default stack size.
[[nodiscard]] std::expected<void, std::error_code>
start_detached_thread(std::string_view name, std::move_only_function<void()> body);

} // namespace kestrum
