#pragma once

// The searches and browses of local users that go to guild peers, and the peers'
// answers to them.
//
// A search goes to every live session that agreed on search, a browse to the one peer
// that hosts the target; each is first registered in that session's pending table
// (guild_query_table.hpp) under a new request id, so that the peer's results and its
// end find the request's sink. A request that cannot be queued for the peer leaves no
// entry; one refused by the peer's byte budget or closed queue also closes that peer as
// overflowed (what it missed cannot be sent again), and the relay goes on with the
// others. Nothing here waits.
//
// Requesters that came into this server through the guild are never relayed back into
// it; a search asks each peer for at most 1000 results.
//
// Answers (9041, 9042, 9051, 9052) are matched in the table of the session they arrived
// on, so an answer over an old connection never reaches a request of a newer one. A
// result names its owner among the users that peer announced; a result of an owner the
// peer never announced is dropped. When the session ends every request still open gets
// GuildPeerGone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guild/guild_peer_link.hpp"
#include "guild/guild_query_table.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

inline constexpr std::uint32_t kMaxGuildSearchResults = 1000;

// One request as a peer holds it: cancelled only on that same session.
struct GuildRelayedRequest {
  std::string peer_key;
  std::string hostname;
  std::uint64_t generation = 0;
  std::uint32_t request_id = 0;

  friend bool operator==(const GuildRelayedRequest&, const GuildRelayedRequest&) = default;
};

// Whether `name` is a guild user's visible or qualified name here.
[[nodiscard]] bool is_guild_origin_user(const GuildService& guild, std::string_view name);

// The search (`query` as the client sent it) to one peer of peers_for_relay (the callers
// ask every search-capable peer in turn), answered on `sink`; the request made. None for
// a limit of 0, a requester that is no valid UTF-8 or came through the guild.
[[nodiscard]] std::optional<GuildRelayedRequest>
relay_guild_search_to(GuildService& guild, const GuildService::RelayPeer& peer, std::string_view requester,
                      std::string_view query, std::uint64_t limit, const GuildQuerySender& sink);

// The browse of `target` (the nick its peer announced) to the peer named `hostname`,
// when its session agreed on browse; answered on `sink`.
[[nodiscard]] std::optional<GuildRelayedRequest> relay_guild_browse(GuildService& guild, std::string_view requester,
                                                                    std::string_view hostname,
                                                                    std::string_view target, std::uint32_t limit,
                                                                    const GuildQuerySender& sink);

// Withdraws requests given up: each still open on its own session is removed and the
// peer sent 9043; a request of a session that has since ended or been replaced is left.
void cancel_guild_requests(GuildService& guild, const std::vector<GuildRelayedRequest>& requests);

// A peer's 9041, 9042, 9051 or 9052 to the sink of its request; anything else is left.
void deliver_guild_query_answer(GuildService& guild, const GuildPeerLink& link, const protocol::GuildMessage& message);

// The session's end: every request still open gets GuildPeerGone, and the table takes
// no more.
void end_pending_guild_queries(const GuildPeerLink& link);

} // namespace kestrum
