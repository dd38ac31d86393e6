#pragma once

// GuildQueryTable: the searches and browses that this server relayed to one guild peer
// and that still wait for answers, so that the peer's answers find their request and
// every open request fails when the peer goes away.
//
// Each request is its reply queue's sender (async/reply_queue.hpp) under a 32-bit query
// id, with the kind flag its registrant gave (1 browse, 0 search). Ids count up from 1,
// skip 0 when they wrap and skip ids still in use, so an id is never 0 and never names
// two open requests. At most kMaxGuildQueries requests are open at once.
//
// The table is plain data: the peer connection keeps it under the connection's lock
// and calls both operations with that lock held. (A std::mutex cannot be poisoned, so
// a drain is never skipped for a broken lock.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/reply_queue.hpp"

namespace kestrum {

inline constexpr std::size_t kMaxGuildQueries = 16;

// The last item on the reply queue of a request whose peer went away.
struct GuildPeerGone {
  std::string peer;
  std::uint32_t query_id = 0;

  friend bool operator==(const GuildPeerGone&, const GuildPeerGone&) = default;
};

// One item on the reply queue of a relayed query. The relay of search and browse
// results adds their entries as further alternatives.
using GuildQueryReply = std::variant<GuildPeerGone>;
using GuildQuerySender = ReplySender<GuildQueryReply>;

struct GuildPendingQuery {
  GuildQuerySender sender;
  std::uint8_t kind = 0; // 1 browse, 0 search
};

struct GuildQueryTable {
  std::map<std::uint32_t, GuildPendingQuery> requests;
  // Further reply senders, registered by the relay, that are only closed (dropped)
  // when the table is drained.
  std::map<std::uint32_t, GuildQuerySender> waiters;
  std::uint32_t last_id = 0;
};

// The new query id of a request of `kind` answered on `sender`; none when the table
// already holds kMaxGuildQueries requests, and then `sender` is dropped (closing its
// queue when it was the last sender).
[[nodiscard]] std::optional<std::uint32_t>
register_guild_query(GuildQueryTable& table, std::uint8_t kind, GuildQuerySender sender);

// Takes every open request out of the table, in id order, and drops every waiter;
// both maps are empty afterwards. The caller sends each returned sender a GuildPeerGone
// with the peer's name and the query id, then drops the senders.
[[nodiscard]] std::vector<std::pair<std::uint32_t, GuildQuerySender>>
drain_guild_queries(GuildQueryTable& table);

} // namespace kestrum
