#pragma once

// GuildQueryTable: the searches and browses that this server relayed to one guild peer
// and that still wait for answers, so that the peer's answers find their request and
// every open request fails when the peer goes away.
//
// Each request is its sink (GuildQuerySink: where the peer's answers for it go) under a
// 32-bit query id, with the kind flag its registrant gave (1 browse, 0 search). Ids
// count up from 1, skip 0 when they wrap and skip ids still in use, so an id is never 0
// and never names two open requests. At most kMaxGuildQueries requests are open at once.
//
// The table is plain data; GuildPendingQueries keeps one per peer session under its own
// lock (held for one lookup, insertion or removal, never while a sink runs). Once the
// session's teardown drained it, it takes no further request, so no request registered
// late waits for a peer that is gone.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "guild/guild_user_directory.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

inline constexpr std::size_t kMaxGuildQueries = 16;

// The last item of a request whose peer went away.
struct GuildPeerGone {
  std::string peer;
  std::uint32_t query_id = 0;

  friend bool operator==(const GuildPeerGone&, const GuildPeerGone&) = default;
};

// One search result of the peer, with its owner as this server knows the user.
struct GuildSearchHit {
  GuildUser owner;
  protocol::GuildSearchEntry entry;
};

// The peer's end of a request (9042 or 9052): its code, and for a browse the name and
// count it reported.
struct GuildQueryEnd {
  std::uint8_t code = 0;
  std::string nick;
  std::uint32_t count = 0;

  friend bool operator==(const GuildQueryEnd&, const GuildQueryEnd&) = default;
};

using GuildQueryReply = std::variant<GuildPeerGone, GuildSearchHit, protocol::GuildBrowseEntry, GuildQueryEnd>;

// Where the answers of one relayed request go. Called from the peer's session task, one
// answer at a time and never with a guild lock held; it must not wait.
class GuildQuerySink {
public:
  virtual ~GuildQuerySink() = default;
  virtual void deliver(GuildQueryReply reply) = 0;
};

using GuildQuerySender = std::shared_ptr<GuildQuerySink>;

inline constexpr std::uint8_t kGuildQuerySearch = 0;
inline constexpr std::uint8_t kGuildQueryBrowse = 1;

struct GuildPendingQuery {
  GuildQuerySender sender;
  std::uint8_t kind = 0; // 1 browse, 0 search
};

struct GuildQueryTable {
  std::map<std::uint32_t, GuildPendingQuery> requests;
  std::uint32_t last_id = 0;
};

// The new query id of a request of `kind` answered on `sender`; none when the table
// already holds kMaxGuildQueries requests.
[[nodiscard]] std::optional<std::uint32_t>
register_guild_query(GuildQueryTable& table, std::uint8_t kind, GuildQuerySender sender);

// Takes every open request out of the table, in id order. The caller tells each
// returned sender GuildPeerGone with the peer's name and the query id.
[[nodiscard]] std::vector<std::pair<std::uint32_t, GuildQuerySender>>
drain_guild_queries(GuildQueryTable& table);

// One peer session's table behind its lock.
class GuildPendingQueries {
public:
  // None when full or already drained.
  [[nodiscard]] std::optional<std::uint32_t> register_query(std::uint8_t kind, GuildQuerySender sender);
  // The sink of an open request of `kind`; none for an unknown id or another kind.
  [[nodiscard]] GuildQuerySender find(std::uint32_t id, std::uint8_t kind) const;
  // Takes an open request of `kind` out (its end arrived); none as `find`.
  [[nodiscard]] GuildQuerySender take(std::uint32_t id, std::uint8_t kind);
  // Removes the request; true when it was open.
  bool remove(std::uint32_t id);
  // Everything open, and no further registration.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, GuildQuerySender>> drain();
  // Everything open; the table takes requests again later (a peer that stalled may
  // answer again).
  [[nodiscard]] std::vector<std::pair<std::uint32_t, GuildQuerySender>> take_open();
  [[nodiscard]] std::size_t open() const;

private:
  mutable std::mutex mutex_;
  GuildQueryTable table_;
  bool drained_ = false;
};

} // namespace kestrum
