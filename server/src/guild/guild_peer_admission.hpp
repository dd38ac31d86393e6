#pragma once

// What follows a successful guild handshake, in both directions, until live peer
// sessions are admitted: the connection is announced and then held, registering
// nothing, until the peer closes it, the connection breaks, or the server shuts down
// (the peer then gets a close with NormalClose). Frames the peer sends meanwhile are
// read and dropped.
//
// Lines and events:
//   KESTRUM_GUILD_CONNECTED peer=<host> direction=<Outbound|Inbound>
//       capabilities=[Chat, Im, Browse, Search, Xfer]      then "guild.connected"
//   KESTRUM_GUILD_DISCONNECTED peer=<host> reason=<code> by=<by> detail=<detail>
//                                                          then "guild.disconnected"
// The end becomes the peer's last close (and wakes its connector). Ends: a received
// close (remote, its code and description), a broken or closed stream (network,
// "connection-lost"), shutdown (local, 1, "shutdown").

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "guild/guild_handshake.hpp"

namespace kestrum {

class GuildService;

// The capability names as the connection line shows them: "[Chat, Im]".
[[nodiscard]] std::string capability_list_text(const std::vector<protocol::CapabilityCode>& codes);

[[nodiscard]] boost::asio::awaitable<void> admit_guild_peer(std::shared_ptr<GuildService> guild,
                                                            boost::asio::ip::tcp::socket stream,
                                                            GuildHandshakeOutcome outcome);

} // namespace kestrum
