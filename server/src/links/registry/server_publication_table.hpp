#pragma once

// ServerPublicationTable: the servers of the linked network known from their
// publications (message 8011): the publication of each directly linked server (its
// primary entry, owned by the link generation that installed it) and of every server
// known behind it, in the order they were added; plus, per link, the publications and
// frames last prepared for it (the per-link cache of the initial sync).
//
// It keeps the network a tree of unique ids: a server id occurs at most once among all
// servers behind links, a server behind a link never carries the id of another directly
// linked server (that server is displaced first), and a server's parent is the link's
// own server or one already known behind it. Refused operations change nothing.
//
// Departures: the servers that left the table, each with the host it hung under (none
// for a directly linked server); the caller announces them.
//
// Every change raises the revision and then calls the change notifier (which must not
// block). Plain data, thread-compatible: the link runtime keeps it behind its own lock,
// always taken before the link registry's.
//
// There is no replacement of a link's whole list of servers and no look-up of a server
// id by its name, since no link path asks for either: a server behind a link enters one
// 8011 at a time (add_further_publication) and leaves with its subtree
// (remove_further_subtree).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "links/frames/link_frame.hpp"
#include "links/frames/server_publication.hpp"

namespace kestrum {

struct PublicationDeparture {
  std::string host;
  std::optional<std::string> parent_host;

  friend bool operator==(const PublicationDeparture&, const PublicationDeparture&) = default;
};
using PublicationDepartures = std::vector<PublicationDeparture>;

// Verdicts of check_further_publication; the values are fixed.
inline constexpr std::uint8_t kPublicationNoPrimary = 0;
inline constexpr std::uint8_t kPublicationUnknownParent = 1;
inline constexpr std::uint8_t kPublicationDuplicateId = 2;
inline constexpr std::uint8_t kPublicationAcceptable = 255;

// One server of a link's cache: its latest state (a publication, or none once it left)
// and the frame of that change (none, type 0, while unchanged since the burst), and what
// the link's burst sent of it (none when the burst did not hold it).
struct PublicationCacheEntry {
  std::optional<ServerPublication> publication;
  LinkFrame frame;
  std::uint64_t revision = 0;
  std::int32_t server_id = 0;
  std::int32_t sequence = 0;
  std::optional<ServerPublication> sent{};
};

struct PublicationRow {
  std::string host;
  std::string alias;
  std::string first_text;
  std::uint16_t port = 0;
  std::int32_t server_id = 0;
  bool alias_flag = false;
  std::uint8_t extension_flag = 0;
  // (host, alias) of the server it is reached through, the linked server itself included;
  // none for a directly linked server.
  std::optional<std::pair<std::string, std::string>> parent;

  friend bool operator==(const PublicationRow&, const PublicationRow&) = default;
};

struct SubtreeRemoval {
  std::vector<std::int32_t> server_ids;
  PublicationDepartures departures;
};

class ServerPublicationTable {
public:
  [[nodiscard]] std::uint64_t revision() const noexcept { return revision_; }
  void set_change_notifier(std::function<void()> notify) { notify_ = std::move(notify); }

  // A directly linked peer's publication; refused (none) when another host's primary
  // or a server behind another host has its id. Replaces the host's servers behind it.
  std::optional<PublicationDepartures> install_link_publication(const std::string& host,
                                                                std::uint64_t owner,
                                                                ServerPublication publication);
  // Link teardown: the host and everything behind it; raises the revision even when
  // nothing was there.
  PublicationDepartures remove_server_host(std::string_view host);
  [[nodiscard]] std::uint8_t check_further_publication(std::string_view host,
                                                       const ServerPublication& publication) const;
  // A server behind `host`; a directly linked server with the same id is removed first.
  std::optional<PublicationDepartures> add_further_publication(const std::string& host,
                                                               ServerPublication publication);
  // What remove_further_subtree would take out, leaving the table as it is.
  [[nodiscard]] std::optional<SubtreeRemoval> further_subtree(std::string_view host,
                                                              std::int32_t server_id) const;
  // A server behind `host` went away, with everything behind it.
  std::optional<SubtreeRemoval> remove_further_subtree(std::string_view host,
                                                       std::int32_t server_id);
  bool set_publication_alias(std::string_view host, std::uint64_t owner, std::int32_t server_id,
                             std::string alias, bool alias_flag);
  [[nodiscard]] bool owns_server_id(std::string_view host, std::uint64_t owner,
                                    std::int32_t server_id) const;
  // The primary publication of `host` when the link generation `owner` installed it.
  [[nodiscard]] const ServerPublication* primary_of(std::string_view host,
                                                    std::uint64_t owner) const;
  // The publication of `host` and then the servers behind it in the order they were
  // added; empty unless the link generation `owner` installed the host's publication.
  [[nodiscard]] std::vector<const ServerPublication*> servers_of_link(std::string_view host,
                                                                      std::uint64_t owner) const;
  // The publication of `server_id` anywhere in the table (ids are unique in it).
  [[nodiscard]] const ServerPublication* find_server_id(std::int32_t server_id) const;
  // What the initial sync towards `link` sends; also restarts that link's cache.
  std::vector<ServerPublication> initial_publications_for(const std::string& link,
                                                          std::int32_t sequence);
  // The link's cache, oldest change first; empty the second time.
  std::vector<PublicationCacheEntry> take_link_cache(std::string_view link);
  bool cache_publication_for_links(std::span<const std::string> links, std::int32_t sequence,
                                   const ServerPublication& publication);
  void cache_frame_for_links(std::span<const std::string> links, std::int32_t sequence,
                             std::int32_t server_id, const LinkFrame& frame);
  [[nodiscard]] std::vector<PublicationRow> server_publication_rows() const;
  // Copies of every publication: the primaries in host order, then each host's servers
  // behind it in the order they were added.
  [[nodiscard]] std::vector<ServerPublication> publications() const;
  // The hosts of the primary publications, in order.
  [[nodiscard]] std::vector<std::string> primary_hosts() const;

private:
  struct Primary {
    ServerPublication publication;
    std::uint64_t owner = 0;
  };

  void changed();
  [[nodiscard]] PublicationDepartures departures_of_further(std::string_view host) const;
  [[nodiscard]] bool further_holds_id(std::int32_t id) const;

  std::map<std::string, Primary, std::less<>> primaries_;
  // Drops the ids of `host`'s servers behind it from further_hosts_.
  void unindex_further(std::string_view host);

  std::map<std::string, std::vector<ServerPublication>, std::less<>> further_;
  // The host each id of further_ is behind, so the checks of a relayed publication need
  // no walk over the whole network.
  std::unordered_map<std::int32_t, std::string> further_hosts_;
  std::map<std::string, std::map<std::int32_t, PublicationCacheEntry>, std::less<>> caches_;
  std::uint64_t revision_ = 0;
  std::function<void()> notify_;
};

} // namespace kestrum
