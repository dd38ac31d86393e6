#pragma once

// GuildShareAnswers: the share index as guild peers reach it (the provider behind
// GuildService::install_share_query_provider). It runs the catalogue's search and
// browse workers for a requester who is no session of this server, named as the guild
// shows it, with the level its peer announced; its lines become guild entries.
//
// Outcome codes instead of a stream:
//   search: 5 while share search is paused or remote search is off; 0 when the query is
//           no search request (a query without a search word gets a stream that ends at
//           once);
//   browse: 5 while paused; 2 when the target ignores the requester; a target that is
//           no local user is browsed over its link (guild_link_browse.hpp, with its
//           codes: 1 when it is not behind a link either).
// A search asks for at most the smaller of the peer's count and the default results.
// A browse's completion names the browsed user and counts the entries it gave.
// Entries that do not read as guild entries are skipped. Dropping a stream closes its
// worker's queue, which stops the worker.
//
// A search that is not LOCAL_ONLY, of a requester that has a qualified name (the name
// under which guild users are shown to linked servers), also goes to the linked servers
// through the link search desk when one is reachable: it is kept in the desk's
// pending-search table under that name, and the linked servers' results (8018) follow
// the catalogue's in the stream, within the same count, until every link asked has
// ended its part (8019, or the link went away) or the provider's deadline passes.
// Dropping the stream removes the table's entry.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "guild/guild_share_provider.hpp"
#include "linked_commands/guild_entry_lines.hpp"
#include "protocol/guild/guild_message.hpp"

namespace kestrum {

class LinkSearchDesk;
struct SessionRuntime;

class GuildShareAnswers final : public GuildShareQueryProvider {
public:
  explicit GuildShareAnswers(std::weak_ptr<const SessionRuntime> runtime,
                             std::shared_ptr<LinkSearchDesk> links = nullptr)
      : runtime_(std::move(runtime)), links_(std::move(links)) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<GuildBrowseStream>, std::uint8_t>>
  browse(GuildShareAsk ask, std::string target) override;
  boost::asio::awaitable<
      std::expected<std::unique_ptr<GuildShareStream<protocol::GuildSearchEntry>>, std::uint8_t>>
  search(GuildShareAsk ask, std::string query, std::uint32_t max_count) override;

private:
  std::weak_ptr<const SessionRuntime> runtime_;
  std::shared_ptr<LinkSearchDesk> links_; // null: searches stay here
};

} // namespace kestrum
