#pragma once

// The link side of searches and browses that cross server links, shared by the linked
// command families (200, 211, 8018, 8019) and the share request interceptor:
//
//   - as the interceptor's link contributor (SearchContributor): a local client's search
//     goes out flooded as 200 ("requester query") over every live link whose peer
//     answers; every server the link registry knew behind those links when it left owes
//     one 8019, a server two links away as much as a neighbour. Each answers under its
//     own server id over the link it is reached by, so a server is awaited as the pair
//     (its id, the generation of that link) (search_peer_id: a peer id of this
//     contributor); an answer of any other pair is not this search's. A silent server
//     stops counting once the link registry finds it no longer reachable
//     (LinkRegistry::server_reachable: its link gone, or its peer stalled).
//   - as the interceptor's browse forwarder (LinkBrowseForwarder): a browse of a user
//     behind a link goes to the neighbour of that user's link as 211 ("requester target")
//     under a browse reply plan, with a 90-second response time-out; the plan also ends
//     when that link goes away. A browse over a link whose peer is stalled ends at once.
//   - a search flooded here goes on over the links whose peers answer; for the servers
//     over links whose peers are stalled this server tells the source at once that they
//     end their parts (their 8019 under their ids), so the source does not wait for them.
//   - the state of the answering side: the dispatch places (dispatch_places.hpp), the
//     searches this server passes on (relayed_search_table.hpp), and the link search and
//     browse gates (off unless set).
//
// SearchLinkPort is what the desk needs of the link registry; RuntimeSearchLinks answers
// it from the link runtime, held weakly. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "delivery/egress/user_egress.hpp"
#include "linked_share_query/dispatch_places.hpp"
#include "linked_share_query/link_browse_forwarder.hpp"
#include "linked_share_query/pending_search_table.hpp"
#include "linked_share_query/relayed_search_table.hpp"
#include "linked_share_query/search_contributor.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

class ServerLinkRuntime;

inline constexpr std::chrono::seconds kAnsweredSearchDeadline{60};
inline constexpr std::uint64_t kAnsweredSearchResults = 1000;
inline constexpr std::chrono::seconds kLinkBrowseDeadline{90};

// The peer id under which a search awaits the server `server_id` reached over the link of
// `generation`: the id in the high half, the generation's low 32 bits in the low half (a
// server's link would have to be replaced 2^32 times within one search for two of its
// links to share an id).
[[nodiscard]] constexpr std::uint64_t search_peer_id(std::int32_t server_id, std::uint64_t generation) noexcept {
  return (std::uint64_t{static_cast<std::uint32_t>(server_id)} << 32U) | (generation & 0xFFFF'FFFFU);
}
[[nodiscard]] constexpr std::int32_t search_peer_server(std::uint64_t peer) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(peer >> 32U));
}

class SearchLinkPort {
public:
  virtual ~SearchLinkPort() = default;
  // Floods `frame` from this server over every live link; the servers it went towards,
  // each with the generation of the link it is reached over.
  [[nodiscard]] virtual std::vector<LinkRef> flood(const LinkFrame& frame) = 0;
  // Whether the server `server_id` can still answer a search it was sent.
  [[nodiscard]] virtual bool server_reachable(std::int32_t server_id) const = 0;
  [[nodiscard]] virtual bool any_synchronized() const = 0;
  // The synchronized links other than `source` that a flood from `source` goes on to:
  // those whose peers answer.
  [[nodiscard]] virtual std::vector<LinkRef> downstream_of(const LinkRef& source) const = 0;
  // The synchronized links other than `source` whose peers answer nothing past their
  // ping deadline: the source is told at once that the servers over them end their parts.
  [[nodiscard]] virtual std::vector<LinkRef> stalled_beyond(const LinkRef& /*source*/) const { return {}; }
  // The link runs under that generation and is synchronized.
  [[nodiscard]] virtual bool alive(const LinkRef& link) const = 0;
  // The synchronized link of that generation; none when no such link runs.
  [[nodiscard]] virtual std::optional<LinkRef> link_of(std::uint64_t generation) const = 0;
  // The servers reached over `links`: their neighbours and the servers behind them.
  [[nodiscard]] virtual std::vector<std::int32_t>
  servers_over(const std::vector<LinkRef>& links) const = 0;
  // The frame straight to the neighbour over the link (not enveloped).
  [[nodiscard]] virtual bool send(const LinkRef& link, LinkFrame frame) = 0;
  // The answer of the farther server `origin` passed on over `link` to the search's
  // source, in an 8007 naming `origin`, so that the source counts it for that server.
  [[nodiscard]] virtual bool send_as(const LinkRef& link, std::int32_t origin, LinkFrame frame) = 0;
  // Whether the link gate refuses the origin: its session is missing, not synchronized,
  // synchronized less than 60 seconds ago, or busy.
  [[nodiscard]] virtual bool gate_refuses(const LinkRef& link) const = 0;
};

class RuntimeSearchLinks final : public SearchLinkPort {
public:
  explicit RuntimeSearchLinks(std::weak_ptr<ServerLinkRuntime> runtime) : runtime_(std::move(runtime)) {}

  std::vector<LinkRef> flood(const LinkFrame& frame) override;
  bool server_reachable(std::int32_t server_id) const override;
  bool any_synchronized() const override;
  std::vector<LinkRef> downstream_of(const LinkRef& source) const override;
  std::vector<LinkRef> stalled_beyond(const LinkRef& source) const override;
  bool alive(const LinkRef& link) const override;
  std::optional<LinkRef> link_of(std::uint64_t generation) const override;
  std::vector<std::int32_t> servers_over(const std::vector<LinkRef>& links) const override;
  bool send(const LinkRef& link, LinkFrame frame) override;
  bool send_as(const LinkRef& link, std::int32_t origin, LinkFrame frame) override;
  bool gate_refuses(const LinkRef& link) const override;

private:
  std::weak_ptr<ServerLinkRuntime> runtime_;
};

// Starts a task; false when it could not be started.
using DeskTaskSpawner = std::function<bool(
    std::string_view name, std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>)>;

struct LinkSearchDeskParts {
  std::shared_ptr<SearchLinkPort> links;
  std::shared_ptr<PendingSearchTable> table;
  std::size_t contributor_index = 0; // this contributor's place in the interceptor's list
  std::shared_ptr<UserEgress> egress; // browse reply plans; null: no browses forwarded
  DeskTaskSpawner spawn;
  // The query gates: a search or browse is answered only from a link synchronized a
  // minute ago and not busy, else with its end alone. No setting switches them on, so
  // the running server keeps both off and answers every synchronized link at once.
  bool search_gate = false;
  bool browse_gate = false;
  std::chrono::milliseconds watch_interval = kPeerWatchInterval;
  std::chrono::seconds browse_deadline = kLinkBrowseDeadline;
  std::chrono::seconds relayed_deadline = kAnsweredSearchDeadline;
  // How long guild peers are waited for on searches and browses answered for users
  // behind links.
  std::chrono::seconds guild_deadline = kAnsweredSearchDeadline;
};

class LinkSearchDesk final : public SearchContributor,
                             public LinkBrowseForwarder,
                             public std::enable_shared_from_this<LinkSearchDesk> {
public:
  explicit LinkSearchDesk(LinkSearchDeskParts parts);

  // SearchContributor: peer ids are search_peer_id values.
  [[nodiscard]] bool reachable() const override;
  [[nodiscard]] std::vector<std::uint64_t> dispatch(const ForwardedSearch& search) override;
  void cancel(const ForwardedSearch&, const std::vector<std::uint64_t>&) override {}
  [[nodiscard]] bool watches_peers() const override { return true; }
  [[nodiscard]] std::vector<std::uint64_t> lost(const std::vector<std::uint64_t>& peers) const override;

  // LinkBrowseForwarder.
  [[nodiscard]] BrowseForwarding forward_browse(const BrowseForwardRequest& request) override;

  [[nodiscard]] SearchLinkPort& links() const noexcept { return *parts_.links; }
  [[nodiscard]] PendingSearchTable& table() const noexcept { return *parts_.table; }
  [[nodiscard]] std::size_t contributor_index() const noexcept { return parts_.contributor_index; }
  [[nodiscard]] DispatchPlaces& places() const noexcept { return *places_; }
  [[nodiscard]] RelayedSearchTable& relayed() const noexcept { return *relayed_; }
  [[nodiscard]] bool search_gate() const noexcept { return parts_.search_gate; }
  [[nodiscard]] bool browse_gate() const noexcept { return parts_.browse_gate; }
  [[nodiscard]] std::chrono::seconds guild_deadline() const noexcept { return parts_.guild_deadline; }

  // Opens (or renews) the entry of a search this server passes on to `downstream` and
  // watches it (deadline, lost links); false when no place is free.
  [[nodiscard]] bool open_relayed(std::string requester, std::string requester_key, LinkRef source,
                                  std::vector<LinkRef> downstream);
  // For a search from `source` that does not go on over `downstream`: the 8019 of every
  // server over those links, passed on under its id, since the source awaits them too.
  void end_parts_beyond(std::string_view requester, const LinkRef& source,
                        const std::vector<LinkRef>& downstream) const;
  // The end of this server's own part of a search from `source`: its one 8019 to the
  // source, whether or not the search went on to farther servers.
  void end_own_part(std::string_view requester, const LinkRef& source) const;
  // The 8019 of `requester` to `link`.
  void send_search_end(std::string_view requester, const LinkRef& link) const;
  // Starts a task through the desk's spawner.
  [[nodiscard]] bool spawn(std::string_view name,
                           std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> task) const;
  [[nodiscard]] const std::shared_ptr<UserEgress>& egress() const noexcept { return parts_.egress; }

private:
  static boost::asio::awaitable<void> watch_relayed(std::shared_ptr<const LinkSearchDesk> desk,
                                                    std::string requester_key, LinkRef source);
  static boost::asio::awaitable<void> watch_browse(std::shared_ptr<const LinkSearchDesk> desk,
                                                   std::string requester, SessionHandle handle,
                                                   std::uint64_t id, LinkRef link);

  LinkSearchDeskParts parts_;
  std::shared_ptr<DispatchPlaces> places_ = std::make_shared<DispatchPlaces>();
  std::shared_ptr<RelayedSearchTable> relayed_ = std::make_shared<RelayedSearchTable>();
};

} // namespace kestrum
