#pragma once

// GuildSearchContributor: the guild as a contributor of local clients' searches
// (search_contributor.hpp). A search goes to every guild peer whose session agreed on
// search (guild_query_relay.hpp); each request it made is a peer of this contributor
// that owes the search its end. A peer's results reach the pending-search table as 201
// lines naming their owner by the visible name this server gives that guild user (a
// user without one is left out), encoded for the requester (a result the requester's
// encoding cannot hold is dropped); its end, or the end of its session, ends its part.
// Requests still open when the search ends are withdrawn (9043).
//
// Thread-safe; nothing here waits.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "guild/guild_query_relay.hpp"
#include "linked_share_query/search_contributor.hpp"

namespace kestrum {

class GuildService;

class GuildSearchContributor final : public SearchContributor {
public:
  GuildSearchContributor(std::weak_ptr<GuildService> guild, std::shared_ptr<PendingSearchTable> table,
                         std::size_t max_payload);

  [[nodiscard]] bool reachable() const override;
  [[nodiscard]] std::vector<std::uint64_t> dispatch(const ForwardedSearch& search) override;
  void cancel(const ForwardedSearch& search, const std::vector<std::uint64_t>& peers) override;

  // The requests still open (for tests and the end of a search).
  [[nodiscard]] std::size_t open_requests() const;

  struct Requests {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, GuildRelayedRequest> open;
  };

private:
  std::weak_ptr<GuildService> guild_;
  std::shared_ptr<PendingSearchTable> table_;
  std::size_t max_payload_ = 0;
  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
};

// The 201 payload of a guild peer's search result, naming the owner by `owner_name`.
[[nodiscard]] std::string guild_search_result_line(const protocol::GuildSearchEntry& entry,
                                                   std::string_view owner_name);

} // namespace kestrum
