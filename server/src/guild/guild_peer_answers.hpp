#pragma once

// What the guild does when the connection loop finds that a peer session stopped
// answering or answers again (GuildAnswerObserver, guild_connection_loop.hpp):
//   - the session is marked in the peer table: its row reads "stalled"
//     (GuildService::peer_status) and it is asked no new search or browse
//     (GuildService::peers_for_relay);
//   - on a stall, the searches and browses still open on it end at once for their users,
//     as though the peer had gone, and the peer is sent their cancels (9043) to read when
//     it runs again;
//   - the operators of the SERVER category are told once (SERVER_NOT_ANSWERING with the
//     seconds nothing was heard, SERVER_ANSWERING_AGAIN), and a line is written:
//       KESTRUM_GUILD_STALLED peer= direction= silent_ms=
//       KESTRUM_GUILD_ANSWERING peer= direction= stalled_ms=
// The session itself goes on: the keepalive time-out closes a peer silent for 180 s.
// A change the peer table does not take (the session is no longer the live one) is not
// told. Runs on the session's loop; never waits.

#include <chrono>

#include "core/peer_answer_watch.hpp"
#include "guild/guild_peer_link.hpp"
#include "guild/guild_peer_table.hpp"

namespace kestrum {

class GuildService;

void note_guild_peer_answers(GuildService& guild, const GuildPeerLink& link, GuildDirection direction,
                             PeerAnswerChange change, std::chrono::steady_clock::duration length);

} // namespace kestrum
