#pragma once

// Waits for a socket to have input, for every test program's own clients (plain TCP in
// the end-to-end tests, TLS in the server tests): no server header, no Asio.

#include <chrono>

#include <poll.h>

namespace kestrum::test_sockets {

// Whether `fd` has input (or its end) before `deadline`.
inline bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(left.count())) > 0;
}

} // namespace kestrum::test_sockets
