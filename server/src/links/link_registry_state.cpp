/*
 * Flattens the link registry into ordered maps and answers lookups on them without going back to
 * the registry. link_registry_state_of builds the maps, and the two queries then read whatever
 * state they are handed, both skipping retired link entries. Listing the names also asks the
 * kernel about the socket of each listed link.
 */
#include "links/link_registry_state.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace kestrum {

SocketPendingError socket_pending_error(int socket) noexcept {
  int pending = 0;
  socklen_t length = sizeof pending;
  // Reading SO_ERROR also clears it, so a pending error is seen by one reader only. A handle of -1
  // fails here with EBADF, which callers receive as a failed query, not as "no error".
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (pending == 0) {
    return std::optional<std::error_code>();
  }
  return std::optional<std::error_code>(std::error_code(pending, std::system_category()));
}

std::vector<KnownServerName> LinkRegistryState::known_server_names() const {
  std::vector<KnownServerName> known;
  for (const auto& [name, entry] : links) {
    if (entry.state == kLinkEntryRetired) {
      continue;
    }
    known.push_back(KnownServerName{
        name,
        entry.state == kLinkEntryEstablished ? KnownServerName::Kind::Established
                                             : KnownServerName::Kind::Linked,
        socket_pending_error(entry.socket)});
  }
  const std::size_t linked = known.size();
  for (const auto& [name, record] : names) {
    // Recomputed on each pass because push_back may reallocate. With links a, b and names b, c,
    // the search covers the first two items: b is skipped and c appended.
    const auto end = known.begin() + static_cast<std::ptrdiff_t>(linked);
    if (std::none_of(known.begin(), end,
                     [&name](const KnownServerName& item) { return item.name == name; })) {
      known.push_back(KnownServerName{name, KnownServerName::Kind::Configured, std::nullopt});
    }
  }
  return known;
}

LinkedServerPresence find_linked_server_by_host(const LinkRegistryState& state,
                                                std::string_view name) {
  for (const auto& [peer, servers] : state.routes) {
    if (servers.contains(name)) {
      return LinkedServerPresence::ReachedViaLink;
    }
  }
  if (state.names.contains(name)) {
    return LinkedServerPresence::Linked;
  }
  const auto entry = state.links.find(name);
  if (entry != state.links.end() && entry->second.state != kLinkEntryRetired) {
    return LinkedServerPresence::Linked;
  }
  return LinkedServerPresence::Absent;
}

LinkRegistryState link_registry_state_of(const LinkRegistry& registry) {
  LinkRegistryState state;
  const LinkTopology& topology = registry.topology();
  for (const auto& [peer, names] : topology.routes()) {
    state.routes[peer] = std::set<std::string, std::less<>>(names.begin(), names.end());
  }
  for (const std::string& name : topology.neighbours()) {
    state.names[name] = {};
  }
  for (const auto& [name, session] : registry.sessions()) {
    // The id stays 0 when the topology has neither a pinned nor an announced one; a pinned id wins
    // over an announced one.
    std::uint32_t id = 0;
    if (const auto pinned = topology.pinned_ids().find(name); pinned != topology.pinned_ids().end()) {
      id = static_cast<std::uint32_t>(pinned->second);
    } else if (const auto announced = topology.announced_ids().find(name);
               announced != topology.announced_ids().end()) {
      id = static_cast<std::uint32_t>(announced->second);
    }
    // The state's number is copied unchanged, so the kLinkEntry constants must keep matching the
    // session states.
    state.links[name] = LinkEntry{static_cast<std::uint8_t>(session.state), id, session.generation, -1};
  }
  return state;
}

} // namespace kestrum
