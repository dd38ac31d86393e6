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
//   8041-8047  only from a link that carries backup frames (this generation, the TLS
//         mark, the Kestrum dialect) and while the runtime holds a backup exchange;
//         otherwise a broadcast member (8042, 8043, 8045) is not passed on and the
//         others are. A broadcast member must come enveloped and the others directly
//         (a misplaced one: the same). 8041 is judged on the pool (accept_link_hello
//         with the peer's host); an accepted hello starts the record sync towards the
//         peer. The others go to the exchange on the pool with their origin; a
//         broadcast member travels on only when it changed the registry.
//         Inside an 8007 (8041 to 8049): for this server, taken over the origin's
//         canonical route and handed to the exchange; for another, passed on towards
//         a server reached over a carrying link; else the not-relayed line.
//
// Parameters by value: the receive loop awaits each call before its next message.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"
#include "links/link_backup_exchange.hpp"

namespace kestrum {

class BlockingPool;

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
[[nodiscard]] boost::asio::awaitable<InboundVerdict> handle_backup_message(InboundLinkContext link,
                                                                          InboundLinkMessage message);

// A backup-storage message (8042 to 8047) that reached this server inside an 8007 from
// `origin`: handed to `exchange` on `pool` (here without one) while the feature is on.
// False without an exchange, with the feature off, when the exchange did not apply it,
// or when the work failed.
[[nodiscard]] boost::asio::awaitable<bool>
apply_relayed_backup_message(std::shared_ptr<LinkBackupExchange> exchange, BlockingPool* pool,
                             LinkFrame frame, std::int32_t origin);

// True for 8041 to 8047, the backup-storage messages a link's peer may send.
[[nodiscard]] bool is_backup_link_message(std::uint16_t type) noexcept;

} // namespace kestrum
