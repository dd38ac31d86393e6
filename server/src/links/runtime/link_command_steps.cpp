#include "links/runtime/link_command_steps.hpp"

#include <utility>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/linked_server_values.hpp"

namespace kestrum {

namespace {

bool is_backup_storage_type(std::uint16_t message_type) {
  return message_type >= 8041 && message_type <= 8049;
}

// Only links that negotiated the backup-storage exchange understand its messages.
bool takes_backup_storage(const LinkSession* session) {
  return session != nullptr && session->backup_relay && session->dialect == LinkDialect::Kestrum;
}

// The synchronized link registered as `name`, by the id its route goes by.
std::optional<FoundLink> synchronized_link_named(const LinkRegistry& registry,
                                                 const std::string& name) {
  const LinkSession* session = registry.session(name);
  if (session == nullptr || session->state != LinkSessionState::Synchronized) {
    return std::nullopt;
  }
  for (const auto& [id, neighbour] : registry.topology().id_routes()) {
    if (neighbour == name && registry.topology().is_own_id_of(neighbour, id)) {
      return FoundLink{id, session->generation};
    }
  }
  return std::nullopt;
}

} // namespace

std::size_t broadcast_enveloped_to_links(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                         const LinkFrame& frame) {
  const auto live = runtime.lock();
  const std::optional<std::int32_t> own = live ? live->own_server_id() : std::nullopt;
  if (!own) {
    return 0;
  }
  auto guard = live->registry().lock();
  const std::size_t routes = guard->topology().id_routes().size();
  auto targets = guard->broadcast_targets(*own, std::span(&frame, 1));
  if (!targets) {
    return 0;
  }
  const bool backup_storage = is_backup_storage_type(frame.message_type);
  for (const auto& [name, generation] : targets->targets) {
    if (backup_storage && !takes_backup_storage(guard->session(name))) {
      continue;
    }
    guard->send_or_hold(name, generation, targets->envelopes.front());
  }
  return routes;
}

std::uint8_t link_dialect_of_origin(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                    std::uint64_t generation) {
  const auto live = runtime.lock();
  if (!live) {
    return 255;
  }
  auto guard = live->registry().lock();
  for (const auto& [name, session] : guard->sessions()) {
    if (session.generation == generation && session.state != LinkSessionState::Closed) {
      return static_cast<std::uint8_t>(session.dialect);
    }
  }
  return 255;
}

std::optional<FoundLink> next_link_matching_address(const LinkRegistry& registry,
                                                    std::optional<std::int32_t> after,
                                                    std::string_view host,
                                                    std::optional<std::uint16_t> port) {
  const LinkTopology& topology = registry.topology();
  const auto& routes = topology.id_routes();
  for (auto route = after ? routes.upper_bound(*after) : routes.begin(); route != routes.end();
       ++route) {
    const auto& [id, neighbour] = *route;
    const LinkSession* session = registry.session(neighbour);
    if (session == nullptr || session->state != LinkSessionState::Synchronized ||
        !topology.is_own_id_of(neighbour, id)) {
      continue;
    }
    const std::optional<StoredLinkHostPort> split = split_host_port(neighbour);
    const std::string_view name_host = split ? std::string_view(split->host) : std::string_view(neighbour);
    if (!encoding::ascii_iequals(name_host, host)) {
      continue;
    }
    if (port && (!split || split->port != *port)) {
      continue;
    }
    return FoundLink{id, session->generation};
  }
  return std::nullopt;
}

std::variant<FoundLink, std::uint8_t> find_link_by_address(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                           std::string_view address) {
  const auto live = runtime.lock();
  if (!live) {
    return kLinkAddressNotFound;
  }
  std::string_view host = address;
  std::optional<std::uint16_t> port;
  std::optional<StoredLinkHostPort> split = split_host_port(address);
  if (split) {
    host = split->host;
    port = split->port;
  }
  {
    auto guard = live->registry().lock();
    const std::optional<FoundLink> first =
        next_link_matching_address(*guard, std::nullopt, host, port);
    if (first) {
      if (next_link_matching_address(*guard, first->server_id, host, port)) {
        return kLinkAddressAmbiguous;
      }
      return *first;
    }
  }
  // The registry lock is let go first: the address table's lock is never held with it.
  const std::vector<std::string> names = live->link_addresses().names_of(host, port);
  if (names.size() > 1) {
    return kLinkAddressAmbiguous;
  }
  if (names.empty()) {
    return kLinkAddressNotFound;
  }
  const std::optional<FoundLink> named = synchronized_link_named(*live->registry().lock(), names.front());
  if (!named) {
    return kLinkAddressNotFound;
  }
  return *named;
}

} // namespace kestrum
