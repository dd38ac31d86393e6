/*
 * Runs a body on a detached thread that first names itself, and turns a failed start into an error
 * value.
 */
#include "async/detached_thread.hpp"

#include <string>
#include <thread>
#include <utility>

#include "async/thread_name.hpp"

namespace kestrum {

std::expected<void, std::error_code> start_detached_thread(std::string_view name,
                                                           std::move_only_function<void()> body) {
  try {
    // The name is copied because the caller's view may end before the thread reads it.
    std::thread thread([name = std::string(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return {};
}

} // namespace kestrum
