#pragma once

// LinkPeerDirectory: the configured peers as the link layer asks about them.
//
//   find_peer(host, port)  the peer configured at exactly that host (the same bytes but
//       for ASCII letter case) and port, with its pinned certificate fingerprint; none
//       when there is no such row (port 0 never matches), or when the look-up fails.
//       A pin that cannot be read is simply absent: the entry is still returned.
//   list_peers()  the enabled peers in host name (ASCII letter case ignored) and port
//       order, as the link configuration loads them; an empty list when that load fails.
//
// Blocking (database reads); asynchronous callers use the blocking-work pool.
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/store/linked_server_entry.hpp"
#include "links/store/stored_link_options.hpp"

namespace kestrum {

// A configured server as the address look-up reads it.
struct LinkedServerTarget {
  std::string host;    // the stored host name
  std::string address; // host ":" port
  std::optional<std::string> lan_override_ip;
  std::uint16_t port = 0;
  StoredLinkOptions options;

  friend bool operator==(const LinkedServerTarget&, const LinkedServerTarget&) = default;
};

// A peer found by find_peer: its row and its pinned fingerprint (none: the peer's
// certificate is verified by host name).
struct LinkPeerEntry {
  LinkedServerTarget server;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const LinkPeerEntry&, const LinkPeerEntry&) = default;
};

class LinkPeerDirectory {
public:
  virtual ~LinkPeerDirectory() = default;
  [[nodiscard]] virtual std::optional<LinkPeerEntry> find_peer(std::string_view host,
                                                               std::uint16_t port) const = 0;
  [[nodiscard]] virtual std::vector<LinkedServerEntry> list_peers() const = 0;
};

} // namespace kestrum
