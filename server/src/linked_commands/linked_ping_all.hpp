#pragma once

// The ping-all exchange between servers (10120, protocol/links/link_ping.hpp), addressed only:
// a ping that names the neighbour it came from goes back over that link unchanged
// (Answered when it was sent, else Dropped); one that names this server is our own ping
// come back: the time since it left (this server's millisecond clock) is told to the
// user who asked, "{channel} Server Pong from {host}: {ms} Ms." as a 403 when a channel
// was named, else the private text as a 404, or without a requester to the operators of
// the ping notices, "Pong from server {host} [{ms} millisecs]"; one a sender awaits only
// to see it return (links/link_echoes.hpp) is marked there and told to nobody. The host is the name the
// origin link's route records. A ping naming a third server, one that does not decode, a
// stamp of 0 or in the future, an unknown requester or host, and a runtime without an
// identity: Dropped.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_ping_all(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                    const LinkFrame& frame);

} // namespace kestrum
