#include "linked_commands/link_search_desk.hpp"

#include <algorithm>
#include <utility>

#include "async/steady_sleep.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/egress/linked_reply_plumbing.hpp"
#include "links/runtime/linked_share_query_steps.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

using protocol::MessageType;

namespace {

// The server id of the neighbour at the other end of the session `name`.
std::optional<std::int32_t> search_neighbour_id(const LinkRegistry& registry, std::string_view name) {
  for (const auto& [id, route] : registry.topology().id_routes()) {
    if (route == name && registry.topology().is_own_id_of(route, id)) {
      return id;
    }
  }
  return std::nullopt;
}

// The synchronized sessions with an outbox, except the one of `except` (a generation),
// whose peers answer (`stalled` false) or answer nothing past their ping deadline (true):
// a search or browse goes on only over the first, since the second would hold it to its
// deadline.
std::vector<LinkRef> search_synchronized_links(const LinkRegistry& registry,
                                               std::optional<std::uint64_t> except, bool stalled = false) {
  std::vector<LinkRef> links;
  for (const auto& [name, session] : registry.sessions()) {
    if (session.state != LinkSessionState::Synchronized || !session.outbox ||
        (except && session.generation == *except) || session.stalled != stalled) {
      continue;
    }
    if (const std::optional<std::int32_t> id = search_neighbour_id(registry, name)) {
      links.push_back(LinkRef{*id, session.generation});
    }
  }
  return links;
}

std::optional<LinkFrame> search_text_frame(protocol::MessageType type, std::string payload) {
  return make_link_frame(protocol::wire(type), protocol::SharedBytes::freeze(std::move(payload)));
}

} // namespace

// ---- RuntimeSearchLinks ------------------------------------------------------------------

std::vector<LinkRef> RuntimeSearchLinks::flood(const LinkFrame& frame) {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return {};
  }
  std::optional<LinkQueryBroadcast> broadcast = broadcast_linked_share_query(*runtime, frame);
  if (!broadcast) {
    return {};
  }
  {
    auto guard = runtime->registry().lock();
    for (LinkDelivery& delivery : broadcast->deliveries) {
      guard->send_or_hold(delivery.server_name, delivery.generation, std::move(delivery.frame));
    }
  }
  std::vector<LinkRef> servers;
  servers.reserve(broadcast->servers.size());
  for (const LinkQueryServer& server : broadcast->servers) {
    servers.push_back(LinkRef{server.handle, server.generation});
  }
  return servers;
}

bool RuntimeSearchLinks::server_reachable(std::int32_t server_id) const {
  const auto runtime = runtime_.lock();
  return runtime && check_linked_server_reachable(*runtime, server_id);
}

bool RuntimeSearchLinks::any_synchronized() const {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return false;
  }
  auto guard = runtime->registry().lock();
  return !search_synchronized_links(*guard, std::nullopt).empty();
}

std::vector<LinkRef> RuntimeSearchLinks::downstream_of(const LinkRef& source) const {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return {};
  }
  auto guard = runtime->registry().lock();
  return search_synchronized_links(*guard, source.generation);
}

std::vector<LinkRef> RuntimeSearchLinks::stalled_beyond(const LinkRef& source) const {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return {};
  }
  auto guard = runtime->registry().lock();
  return search_synchronized_links(*guard, source.generation, true);
}

bool RuntimeSearchLinks::alive(const LinkRef& link) const {
  const auto runtime = runtime_.lock();
  return runtime && runtime->registry().lock()->link_synchronized(link.server_id, link.generation);
}

std::optional<LinkRef> RuntimeSearchLinks::link_of(std::uint64_t generation) const {
  const auto runtime = runtime_.lock();
  if (!runtime) {
    return std::nullopt;
  }
  auto guard = runtime->registry().lock();
  for (const LinkRef& link : search_synchronized_links(*guard, std::nullopt)) {
    if (link.generation == generation) {
      return link;
    }
  }
  return std::nullopt;
}

bool RuntimeSearchLinks::send(const LinkRef& link, LinkFrame frame) {
  const auto runtime = runtime_.lock();
  const std::optional<std::int32_t> own = runtime ? runtime->own_server_id() : std::nullopt;
  if (!own) {
    return false;
  }
  return runtime->registry().lock()->send_to_server_id(link.server_id, link.generation, *own, std::move(frame));
}

std::vector<std::int32_t>
RuntimeSearchLinks::servers_over(const std::vector<LinkRef>& links) const {
  std::vector<std::int32_t> servers;
  const auto runtime = runtime_.lock();
  if (!runtime || links.empty()) {
    return servers;
  }
  auto guard = runtime->registry().lock();
  for (const auto& [id, route] : guard->topology().id_routes()) {
    const LinkSession* session = guard->session(route);
    if (session != nullptr && std::ranges::any_of(links, [session](const LinkRef& link) {
          return link.generation == session->generation;
        })) {
      servers.push_back(id);
    }
  }
  return servers;
}

bool RuntimeSearchLinks::send_as(const LinkRef& link, std::int32_t origin, LinkFrame frame) {
  const auto runtime = runtime_.lock();
  return runtime && runtime->registry().lock()->pass_on_to_server_id(link.server_id, link.generation, origin, frame);
}

bool RuntimeSearchLinks::gate_refuses(const LinkRef& link) const {
  const auto runtime = runtime_.lock();
  return runtime && runtime->registry().lock()->query_gate_refuses(link.server_id, link.generation,
                                                                   std::chrono::steady_clock::now());
}

// ---- LinkSearchDesk ----------------------------------------------------------------------

LinkSearchDesk::LinkSearchDesk(LinkSearchDeskParts parts) : parts_(std::move(parts)) {}

bool LinkSearchDesk::reachable() const { return parts_.links && parts_.links->any_synchronized(); }

std::vector<std::uint64_t> LinkSearchDesk::dispatch(const ForwardedSearch& search) {
  std::optional<LinkFrame> frame =
      search_text_frame(protocol::MessageType::Search, search.requester + " " + search.query);
  if (!frame || !parts_.links) {
    return {};
  }
  const std::vector<LinkRef> servers = parts_.links->flood(*frame);
  std::vector<std::uint64_t> peers;
  peers.reserve(servers.size());
  for (const LinkRef& server : servers) {
    peers.push_back(search_peer_id(server.server_id, server.generation));
  }
  return peers;
}

std::vector<std::uint64_t> LinkSearchDesk::lost(const std::vector<std::uint64_t>& peers) const {
  std::vector<std::uint64_t> gone;
  for (const std::uint64_t peer : peers) {
    if (!parts_.links->server_reachable(search_peer_server(peer))) {
      gone.push_back(peer);
    }
  }
  return gone;
}

BrowseForwarding LinkSearchDesk::forward_browse(const BrowseForwardRequest& request) {
  const BrowseForwarding not_taken{};
  if (!parts_.egress || !parts_.links || parts_.egress->directory() == nullptr ||
      parts_.egress->registry().user_profile_by_username_without_shares(nick_key(request.target))) {
    return not_taken;
  }
  const std::optional<NetworkUserView> target =
      parts_.egress->directory()->lookup_network_user_location(request.target);
  if (!target) {
    return not_taken;
  }
  const std::uint32_t address = is_moderator_or_above(request.level) ? target->ipv4_address : 0;
  auto end_payload =
      protocol::encode_session_bytes_strict(target->name + " " + std::to_string(address), request.utf8);
  if (!end_payload) {
    return not_taken;
  }
  protocol::Frame end_frame{wire(MessageType::BrowseEnd), std::move(*end_payload)};
  const std::optional<LinkRef> link =
      parts_.links->link_of(static_cast<std::uint64_t>(target->link_id));
  if (!link || (parts_.browse_gate && parts_.links->gate_refuses(*link))) {
    auto encoded = protocol::encode_frame(end_frame, parts_.egress->max_payload());
    return BrowseForwarding{BrowseForwarding::Kind::EndOnly,
                            encoded ? std::optional(std::move(*encoded)) : std::nullopt};
  }
  std::optional<LinkFrame> request_frame =
      search_text_frame(protocol::MessageType::Browse, request.requester + " " + request.target);
  if (!request_frame) {
    return not_taken;
  }
  const LinkSource source{LegacyServerHandle{link->server_id}, LinkGeneration{link->generation}};
  const auto plan = register_browse_reply_plan(*parts_.egress, request.requester, request.session,
                                               request.target, source, std::move(end_frame));
  if (!plan) {
    return not_taken;
  }
  if (!parts_.links->send(*link, std::move(*request_frame))) {
    cancel_browse_reply_plan(*parts_.egress, request.requester, request.session, *plan);
    return not_taken;
  }
  auto self = shared_from_this();
  (void)spawn("link-browse-watch", [self, requester = request.requester, handle = request.session,
                                    id = *plan, link = *link](boost::asio::any_io_executor) {
    return watch_browse(self, requester, handle, id, link);
  });
  return BrowseForwarding{BrowseForwarding::Kind::Forwarded, std::nullopt};
}

bool LinkSearchDesk::open_relayed(std::string requester, std::string requester_key, LinkRef source,
                                  std::vector<LinkRef> downstream) {
  std::optional<DispatchPlace> place = places_->try_take();
  if (!place) {
    return false;
  }
  const auto deadline = RelayedSearchTable::Clock::now() + parts_.relayed_deadline;
  if (relayed_->open(std::move(requester), requester_key, source, std::move(downstream), deadline,
                     std::move(*place)) == RelayedSearchTable::Opening::Renewed) {
    return true; // its watch runs already
  }
  auto self = shared_from_this();
  (void)spawn("relayed-search-watch", [self, requester_key, source](boost::asio::any_io_executor) {
    return watch_relayed(self, requester_key, source);
  });
  return true;
}

void LinkSearchDesk::end_own_part(std::string_view requester, const LinkRef& source) const {
  send_search_end(requester, source);
}

void LinkSearchDesk::end_parts_beyond(std::string_view requester, const LinkRef& source,
                                      const std::vector<LinkRef>& downstream) const {
  if (!parts_.links) {
    return;
  }
  for (const std::int32_t server : parts_.links->servers_over(downstream)) {
    std::optional<LinkFrame> frame =
        search_text_frame(protocol::MessageType::LinkSearchEnd, std::string(requester));
    if (!frame || !parts_.links->send_as(source, server, std::move(*frame))) {
      DiagnosticLine("KESTRUM_LINK_SEARCH_DEGRADED").field("error_id", "remote-terminal-queue-unavailable").emit();
    }
  }
}

void LinkSearchDesk::send_search_end(std::string_view requester, const LinkRef& link) const {
  std::optional<LinkFrame> frame =
      search_text_frame(protocol::MessageType::LinkSearchEnd, std::string(requester));
  if (!frame || !parts_.links || !parts_.links->send(link, std::move(*frame))) {
    DiagnosticLine("KESTRUM_LINK_SEARCH_DEGRADED").field("error_id", "remote-terminal-queue-unavailable").emit();
  }
}

bool LinkSearchDesk::spawn(std::string_view name,
                           std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor)> task) const {
  return parts_.spawn && parts_.spawn(name, std::move(task));
}

boost::asio::awaitable<void>
LinkSearchDesk::watch_relayed(std::shared_ptr<const LinkSearchDesk> desk, std::string requester_key,
                              LinkRef source) {
  while (desk->relayed_->contains(requester_key, source)) {
    co_await steady_sleep_for(desk->parts_.watch_interval);
    (void)desk->relayed_->expire(RelayedSearchTable::Clock::now(), [&desk](const LinkRef& link) {
      return desk->parts_.links->alive(link);
    });
  }
}

boost::asio::awaitable<void>
LinkSearchDesk::watch_browse(std::shared_ptr<const LinkSearchDesk> desk, std::string requester,
                             SessionHandle handle, std::uint64_t id, LinkRef link) {
  const UserEgress& egress = *desk->parts_.egress;
  const auto deadline = std::chrono::steady_clock::now() + desk->parts_.browse_deadline;
  while (browse_plan_pending(egress, id)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_await finish_link_browse(egress, requester, handle, id, std::nullopt, std::string("response-timeout"));
      co_return;
    }
    if (!desk->parts_.links->alive(link)) {
      std::vector<LinkSource> lost;
      lost.push_back(LinkSource{LegacyServerHandle{link.server_id}, LinkGeneration{link.generation}});
      co_await fail_link_browse_on_disconnect(egress, std::move(lost));
      co_return;
    }
    co_await steady_sleep_for(desk->parts_.watch_interval);
  }
}

} // namespace kestrum
