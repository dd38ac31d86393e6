#pragma once

// Session requests: how the registered session runtime hands the verdict on a refused
// login to the connection's session driver, which waits for it on a bounded queue of its
// own. A request carries an outcome code (chosen by the refusal; the driver decides what
// each code means) and, optionally, one frame to write to the client first (a login
// error message).
//
// The forwarding waits while the queue is full, never drops a request, and answers the
// outcome code once the request is queued; 255 when the driver has closed the queue (the
// connection is gone), the request and its frame then released. A closed queue is not an
// error of the runtime and is not logged.
//
// Also here: the payload helper that completes a server-link payload with five zero
// fields.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/bounded_queue.hpp"
#include "core/network_address.hpp"
#include "persistence/connection_limits.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum {

// The result of a forwarding whose queue was closed.
inline constexpr std::uint8_t kForwardQueueClosed = 255;

struct SessionRequest {
  std::optional<protocol::SharedBytes> frame; // written to the client before the refusal
  std::uint8_t outcome = 0;
};

using SessionRequestQueue = BoundedQueue<SessionRequest>;

// Adds a refused client's address to the per-minute set of distinct addresses when the
// flag is set (the runtime's record_minute_client_address).
using MinuteAddressRecorder = std::function<void(const IpAddress& address, bool enabled)>;

// Queues a request without a frame and waits for room: `outcome`, or 255 when closed.
[[nodiscard]] boost::asio::awaitable<std::uint8_t>
forward_session_request(SessionRequestQueue& queue, std::uint8_t outcome);

// Records `address` with the flag of the live connection limits (the reconnect cooldown
// switch), then queues a request with `frame` and waits as above.
[[nodiscard]] boost::asio::awaitable<std::uint8_t>
forward_session_request_checked(SessionRequestQueue& queue, protocol::SharedBytes frame,
                                std::uint8_t outcome, const MinuteAddressRecorder& record_address,
                                const IpAddress& address, const ConnectionLimitsCell& limits);

// Appends " 0 0 0 0 0" to `payload` and returns it.
std::string& append_five_zero_fields(std::string& payload);

} // namespace kestrum
