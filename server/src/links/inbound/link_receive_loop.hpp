#pragma once

// run_link_inbound: the receive side of one running link, until the link ends. It keeps
// the stream in step and the peer's initial sync bounded; what it dispatches reaches
// local state only through the handlers that exist so far.
//
// One pass per frame, in this order:
//   1. the next frame: one an unpacked bundle left first, else a whole frame from the
//      stream (header in the link's byte order, then the payload), cut from what one
//      read brought (LinkFrameReader). Before the peer's sync has ended every read races
//      the sync deadline (close code 2), after it no timer runs; the end of the
//      stream gives 4, any other failed read 17. A payload longer than the frame limit is read
//      whole and dropped with a FRAME_DISCARDED line ("frame-over-max-payload").
//   2. a bundle (8016) is unpacked in front of what is queued; a bundle inside a bundle
//      once more, deeper ones get "KESTRUM_LINK_COMPRESSED_DEGRADED invalid-container"
//      (PendingLinkFrames, inbound_frame_stage.hpp).
//   3. a payload of a CP932 link with a byte above 0x7F is re-coded to UTF-8.
//   4. before the sync ends, every frame counts against the sync budget taken from the
//      sink at the start (inbound_frame_stage.hpp): one frame of the sink's max frames,
//      and its payload and header bytes of min(the sink's budget total, 64 MiB); past
//      either: close code 2.
//   5. the origin: an envelope (8003) is taken only from the link that routes its origin
//      (LinkRegistry::relay_received_frame, which passes it on; one it refuses gets the
//      BROADCAST_DISCARDED line, one for a stale session ends the link with 4); any other
//      frame needs this link's session to be current, else 4.
//   6. the sync family gate (8008, 8012, 8023 to 8026): after the sync a direct one is
//      dropped with "initial-sync-family-after-sync" (a direct 8008 from RozuzUdo23 and
//      Vantrel peers excepted); an enveloped 8023 or 8025 gets the SYNC_DISCARDED line.
//   7. dispatch. A 214 must come enveloped ("214-not-broadcast"). The first 214
//      enveloped from the peer's own id closes the peer's sync: what was collected is
//      applied whole (complete_peer_sync; a failure ends the link with 4) and the
//      session is synchronized; from it on the figures of a 214 are recorded
//      (server_stats_messages.hpp). Handlers, which
//      pass the message on, drop it or end the link: 8011, 8027 and 8029
//      (server_topology_messages.hpp), 8012 and 8013 (user_state_messages.hpp; during
//      the sync they are collected in InboundSync), 8014 and 8015
//      (user_order_messages.hpp). The linked commands, the types with a row of the
//      linked command table (links/link_command_table.hpp), run as the row's `.lane`
//      says (the points of an 8017 first; 8009 and 8010 collected while the sync runs; a
//      205 in the loop's call once it is over) through the command handler's executor
//      (link_command_port.hpp) with their origin (the route, UTF-8, the peer's id and
//      this link's generation): Executed passes the message on, Answered and Dropped
//      drop it, NotExecuted drops it with a FRAME_DISCARDED line ("rejected"); without
//      an executor it is passed on. Server quits (8004), relays to one server (8007),
//      user relays (8100) and the backup-storage messages (8041 to 8047):
//      relay_messages.hpp. Every other type is accepted as is. What the registry left
//      to pass on of an envelope goes out only when the message is passed on (an 8004
//      whose departure relayed it itself excepted).
//
// Parameters by value: the loop is one arm of the link's run.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "links/connect/admitted_link.hpp"
#include "links/sync/server_routes.hpp" // kLinkSyncByteCap

namespace kestrum {

// Ends as LinkClose says (admitted_link.hpp).
[[nodiscard]] boost::asio::awaitable<LinkClose> run_link_inbound(LinkInboundStart start);

} // namespace kestrum
