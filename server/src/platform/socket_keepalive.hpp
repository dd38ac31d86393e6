#pragma once

// TCP keepalive of one connected socket, for client connections (the accept loop) and
// server links alike. Thread-safe for distinct sockets.

#include <cstdint>
#include <system_error>

namespace kestrum {

// Switches SO_KEEPALIVE on for the socket `native_handle` and sets the idle time before
// the first probe and the interval between probes, both in whole seconds (each capped
// at the largest value the call takes); the probe count keeps the system's value. The
// first failing call's error, or none.
[[nodiscard]] std::error_code set_socket_keepalive(int native_handle, std::uint64_t idle_seconds,
                                                   std::uint64_t interval_seconds);

} // namespace kestrum
