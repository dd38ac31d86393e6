#pragma once

// The tables of the link registry that the read-only link queries look at, and those
// queries. The link runtime owns and changes the tables under its registry lock; the
// queries run with that lock held by the caller and never fail.
//
//   route table  peer name -> the server names reached through that live link
//   name table   configured server name -> its record
//   link entries peer name -> the entry of a link to that peer (its state, id,
//                generation and socket)
//
// A link entry in state kLinkEntryRetired no longer counts; kLinkEntryEstablished is
// the fully established state. Plain data, thread-compatible.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "links/link_supervisor.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

inline constexpr std::uint8_t kLinkEntryEstablished = 3;
inline constexpr std::uint8_t kLinkEntryRetired = 4;

// The record of a configured server name; the link runtime adds what it keeps there.
struct LinkNameRecord {
  friend bool operator==(const LinkNameRecord&, const LinkNameRecord&) = default;
};

struct LinkEntry {
  std::uint8_t state = 0;
  std::uint32_t link_id = 0;
  std::uint64_t generation = 0;
  int socket = -1; // the link socket's native handle; -1 when it has none
};

// The pending error of a socket (SO_ERROR): none, the pending error, or the failure of
// the query itself as the error.
using SocketPendingError = std::expected<std::optional<std::error_code>, std::error_code>;

[[nodiscard]] SocketPendingError socket_pending_error(int socket) noexcept;

// One name the registry knows, for the link status list.
struct KnownServerName {
  enum class Kind : std::uint8_t {
    Configured = 0,  // only in the name table
    Linked = 1,      // a link entry that is not yet established
    Established = 2, // a link entry in the established state
  };

  std::string name;
  Kind kind = Kind::Configured;
  std::optional<SocketPendingError> socket_error; // link entries only
};

struct LinkRegistryState {
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> routes;
  std::map<std::string, LinkNameRecord, std::less<>> names;
  std::map<std::string, LinkEntry, std::less<>> links;

  // Link entries first (in name order, retired ones left out, each with its socket's
  // pending error), then configured names that no listed link entry carries, in name
  // order.
  [[nodiscard]] std::vector<KnownServerName> known_server_names() const;
};

// How `name` is known, searched in this order: a server reached through a live link
// (any route, exact bytes) is ReachedViaLink; a configured name, or a link entry that is
// not retired, is Linked; otherwise Absent. Callers act on a name only when it is
// Absent.
[[nodiscard]] LinkedServerPresence find_linked_server_by_host(const LinkRegistryState& state,
                                                              std::string_view name);

// The tables as the link registry holds them: the names behind each link, the neighbour
// names as the configured names, and one entry per session (its state, the peer's own
// server id, its generation; the registry knows no socket, so -1). Taken under the
// registry's lock, so the queries above answer from the registry itself.
[[nodiscard]] LinkRegistryState link_registry_state_of(const LinkRegistry& registry);

} // namespace kestrum
