#pragma once

// User states (8012) and user updates (8013) from a link's peer.
//
// 8012 during the peer's initial sync is only collected (InboundSync): a record must
// name a server of the sync's handles, come before the channel section, and be the
// first of its nick (Unicode lower case) on its server ("8012-out-of-order-or-duplicate").
// The first one ends the publication section. A directly received one is enveloped for
// the other links now and sent when the sync is applied ("8012-forward-unprepared" when
// it cannot be). After the sync (enveloped only, the loop's gate sees to that) and for
// every 8013 (only after the sync, "8013-before-sync", not even decoded), the record
// applies at once when its server lies behind this link: apply_linked_user_state, then
// the points of a registered user go to the sink. Applied: passed on; banned here: not
// passed on; refused: "<type>-not-applied".
//
// Records that do not decode, that claim this server's handle, or (live) a server not
// behind this link get "KESTRUM_SERVER_LINK_SYNC_DISCARDED code=<type> action=" dropped,
// own-handle or unknown-handle. A refusal changes neither the collections nor the phase.
//
// Parameters by value: the receive loop awaits each call before its next message; `sync`
// is the peer's sync while it runs, null after it.

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"
#include "links/inbound/inbound_sync.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_user_state(InboundLinkContext link, InboundSync* sync, InboundLinkMessage message);
[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_user_update(InboundLinkContext link, bool synced, InboundLinkMessage message);

} // namespace kestrum
