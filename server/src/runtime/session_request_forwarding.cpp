#include "runtime/session_request_forwarding.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<std::uint8_t> forward_session_request(SessionRequestQueue& queue,
                                                             std::uint8_t outcome) {
  SessionRequest request;
  request.outcome = outcome;
  const bool queued = co_await queue.push(std::move(request));
  co_return queued ? outcome : kForwardQueueClosed;
}

boost::asio::awaitable<std::uint8_t>
forward_session_request_checked(SessionRequestQueue& queue, protocol::SharedBytes frame,
                                std::uint8_t outcome, const MinuteAddressRecorder& record_address,
                                const IpAddress& address, const ConnectionLimitsCell& limits) {
  // The address is recorded before the driver can see the refusal.
  if (record_address) {
    record_address(address, load_connection_limits(limits).reconnect_cooldown_enabled);
  }
  SessionRequest request;
  request.frame = std::move(frame);
  request.outcome = outcome;
  const bool queued = co_await queue.push(std::move(request));
  co_return queued ? outcome : kForwardQueueClosed;
}

std::string& append_five_zero_fields(std::string& payload) {
  payload += " 0 0 0 0 0";
  return payload;
}

} // namespace kestrum
