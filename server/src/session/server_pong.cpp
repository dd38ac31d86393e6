/*
 * Rejects every frame that is not the server's pong before any state changes, then updates the
 * traffic mark, the registry flag and the pending probes in that order.
 */
#include "session/server_pong.hpp"

#include <chrono>

#include "encoding/ascii_case.hpp"
#include "protocol/session/user_ping.hpp"

namespace kestrum {
namespace {

bool equals_server_ignoring_case(std::string_view word) {
  constexpr std::string_view kServer = "server";
  return encoding::ascii_iequals(word, kServer);
}

} // namespace

bool handle_server_pong(SessionOutput& output, const protocol::Frame& frame,
                        const std::function<void()>& mark_entry_pong) {
  const auto decoded = protocol::decode_ping_message(frame);
  const protocol::UserPing* ping = decoded.parsed();
  if (ping == nullptr || ping->message_type != protocol::wire(protocol::MessageType::UserPong) ||
      !equals_server_ignoring_case(ping->target)) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  // The mark only moves forward: an equal or later stored time is kept.
  if (!output.traffic.last_pong_at || *output.traffic.last_pong_at < now) {
    output.traffic.last_pong_at = now;
  }
  if (mark_entry_pong) {
    mark_entry_pong();
  }
  if (protocol::is_server_pong(frame)) {
    // Empty slots are skipped, and clearing the list afterwards keeps a later pong from signalling
    // the same probes twice.
    for (OutboxSignal& probe : output.pending_probes) {
      if (probe) {
        probe->send(true);
      }
    }
    output.pending_probes.clear();
  }
  return true;
}

} // namespace kestrum
