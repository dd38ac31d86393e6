#pragma once

// What travels through the network rather than about it: a server that left (8004), a
// message addressed to one server (8007), a message for one user (8100) and the
// backup-storage exchange (8041 to 8047). Refusals are FRAME_DISCARDED lines
// "<type>-<outcome>" unless said otherwise.
//
//   8004  only enveloped ("8004-not-broadcast"), its text readable ("8004-unreadable").
//         The first server of this link (its own, then those behind it) the host names
//         leaves with everything behind it (apply_relayed_departure, which passes the
//         8004 on itself, so the envelope's own plan is spent); none: the envelope goes
//         on. A server the departure refuses: "8004-unknown-server"; the peer's own
//         departure ends the link.
//   8007  unreadable: "KESTRUM_SERVER_LINK_RELAY_DEGRADED error_id=relay-8007-unreadable".
//         Backup-storage inner types (8041 to 8049) need the backup service, here or
//         in transit; without one: "KESTRUM_VWB_BACKUP_LINK_DISCARDED ... not-relayed".
//         642 and 8118 never travel this way (RELAY_DEGRADED relay-8007-not-in-transit).
//         For this server: taken only over the origin's canonical route
//         (relay-8007-off-canonical-route); an inner 8100 goes to the executor's delivery
//         with the origin's handle, anything else to the executor as a relayed command
//         ("8007-rejected" when it is not executed). For another server: queued
//         unchanged towards it (LinkRegistry::relay_toward), else "8007-no-route".
//   8100  only over an established link of this generation ("8100-not-accepted"),
//         readable with a recipient nick ("8100-unreadable"); handed to the executor's
//         delivery with the message's origin.
//   8041-8047  the link runtime holds no backup-storage service, so these end on the
//         branch without one: a hello and the direct ones (8044, 8046, 8047) are passed
//         on untouched, the broadcast members (8042, 8043, 8045) are not passed on.
//
// Parameters by value: the receive loop awaits each call before its next message.

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"

namespace kestrum {

// How an 8004 ended; `plan_spent`: the departure relayed it, so what the registry left
// to pass on of the envelope must not go out as well.
struct ServerQuitEnd {
  InboundVerdict verdict = InboundVerdict::Drop;
  bool plan_spent = false;

  friend bool operator==(const ServerQuitEnd&, const ServerQuitEnd&) = default;
};

[[nodiscard]] boost::asio::awaitable<ServerQuitEnd> handle_server_quit(InboundLinkContext link,
                                                                       InboundLinkMessage message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict> handle_link_relay(InboundLinkContext link,
                                                                       InboundLinkMessage message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict> handle_user_relay(InboundLinkContext link,
                                                                       InboundLinkMessage message);
[[nodiscard]] InboundVerdict handle_backup_message(std::uint16_t type) noexcept;

// True for 8041 to 8047, the backup-storage messages a link's peer may send.
[[nodiscard]] bool is_backup_link_message(std::uint16_t type) noexcept;

} // namespace kestrum
