#pragma once

// The server figures (214) a link carries once the peer's sync has ended, the one that
// closed it included: recorded through the sink (apply_server_stats) for the server the envelope
// comes from, only when that server's route runs through this link; otherwise, or when
// the sink refuses them, "KESTRUM_SERVER_STATS_DEGRADED projection". The one that closed
// the sync starts the server's figures afresh. A 214 is always passed on.
//
// Parameters by value: the receive loop awaits each call before its next message.

#include <boost/asio/awaitable.hpp>

#include "links/inbound/inbound_message.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<InboundVerdict>
handle_server_stats(InboundLinkContext link, bool initial, InboundLinkMessage message);

} // namespace kestrum
