#pragma once

// The acceptor's side of a guild connection, as the first-frame router hands it over
// once the first frame was a 9000 hello: the handshake under a limit of 30 seconds,
// then admission (guild_peer_admission.hpp) in the connection's own task.
//
// A refusal the handshake reports with a reason to send gets its close first; every
// refusal then writes
//   KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound reason=<code> by=<by> detail=<detail>
// and records "guild.refused" ("guild.failed" when by is network) for the server the
// hello named (empty when it was no hello). At the limit the peer gets a close with
// ProtocolViolation, and the line and "guild.failed" say reason=2 detail=timeout.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/frames/frame.hpp"

namespace kestrum {

class GuildService;

inline constexpr std::chrono::seconds kGuildHandshakeLimit{30};

[[nodiscard]] boost::asio::awaitable<void> serve_inbound_guild_peer(std::shared_ptr<GuildService> guild,
                                                                    boost::asio::ip::tcp::socket stream,
                                                                    protocol::Frame hello);

} // namespace kestrum
