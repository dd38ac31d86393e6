#pragma once

// Peer admission: what follows a successful guild handshake, in both directions. The
// session is registered with its attach snapshot (GuildService::attach_peer_session);
// a refusal gets its close on the connection itself, is recorded as "guild.refused"
// ("refused-at-registration", no line) and ends. An accepted session is announced, its
// server names refreshed and the peer's abbreviation stored in the background, and it is
// served by the connection loop with its writer and reader (guild_connection_loop.hpp),
// each frame handed to handle_guild_peer_frame (guild_peer_dispatch.hpp). Before the loop
// the peer gets a fresh table in the guild user directory (the users an earlier session
// left there are withdrawn first). At the end the session leaves its slot and its table
// (only its own: a newer session of the peer keeps both) and its users are withdrawn,
// then the local searches and browses still waiting on it learn it is gone; the writer
// gets at most 30 s to send what is queued (the loop's close first), and the reader
// stops at once.
//
// Lines and events:
//   KESTRUM_GUILD_CONNECTED peer=<host> direction=<Outbound|Inbound>
//       capabilities=[Chat, Im, Browse, Search, Xfer]      then "guild.connected"
//   KESTRUM_GUILD_DISCONNECTED peer=<host> reason=<code> by=<by> detail=<detail>
//                                                          then "guild.disconnected"
//   KESTRUM_GUILD_STALLED, KESTRUM_GUILD_ANSWERING while the session runs: the peer
//   stopped answering, or answers again (guild_peer_answers.hpp)
// The end becomes the peer's last close (and wakes its connector). Ends: the loop's
// (shutdown, silence, a broken stream, ...) and a received close (remote, its code and
// description).

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "guild/guild_handshake.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class GuildService;

// After a registration: the reserved server names rebuilt, and the abbreviation the peer
// sent stored in the peer store on the blocking pool (a failure writes
// "KESTRUM_GUILD_DEGRADED error_id=remote-abbreviation-store").
void note_peer_registered(const std::shared_ptr<GuildService>& guild, const GuildHandshakeOutcome& outcome);

// The blocking store of an announced abbreviation (record_peer_abbreviation): a failure
// writes "KESTRUM_GUILD_DEGRADED error_id=remote-abbreviation-store" once and is dropped,
// no retry; the peer's row keeps what it held.
void store_remote_abbreviation_job(Database db, std::string hostname, std::string abbreviation);

// The capability names as the connection line shows them: "[Chat, Im]".
[[nodiscard]] std::string capability_list_text(const std::vector<protocol::CapabilityCode>& codes);

[[nodiscard]] boost::asio::awaitable<void> admit_guild_peer(std::shared_ptr<GuildService> guild,
                                                            boost::asio::ip::tcp::socket stream,
                                                            GuildHandshakeOutcome outcome);

} // namespace kestrum
