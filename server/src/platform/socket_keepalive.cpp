/*
 * Sets three socket options in turn and stops at the first error, leaving the options already set
 * in force.
 */
#include "platform/socket_keepalive.hpp"

#include <cerrno>
#include <climits>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrum {
namespace {

// Limits the value before narrowing it: 3000000000 becomes 2147483647, where a plain cast would
// give a negative number.
int keepalive_seconds(std::uint64_t seconds) noexcept {
  return seconds > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
}

// Reads errno straight after the failed call, before another call can change it.
std::error_code set_int_option(int socket, int level, int name, int value) noexcept {
  if (::setsockopt(socket, level, name, &value, sizeof value) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

} // namespace

std::error_code set_socket_keepalive(int native_handle, std::uint64_t idle_seconds,
                                     std::uint64_t interval_seconds) {
  if (auto error = set_int_option(native_handle, SOL_SOCKET, SO_KEEPALIVE, 1)) {
    return error;
  }
  if (auto error = set_int_option(native_handle, IPPROTO_TCP, TCP_KEEPIDLE,
                                  keepalive_seconds(idle_seconds))) {
    return error;
  }
  return set_int_option(native_handle, IPPROTO_TCP, TCP_KEEPINTVL,
                        keepalive_seconds(interval_seconds));
}

} // namespace kestrum
