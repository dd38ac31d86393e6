#pragma once

// LinkRuntimeSettings: the server-wide settings of classic server links, as stored in
// the one `server_link_settings` row (links/link_settings_store.hpp) and copied by the
// running link layer. A plain value.

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum {

struct LinkRuntimeSettings {
  // The redirect (meta) ports. A loaded value holds them in the order written, without
  // zeros or repeats; a value to store is written as given.
  std::vector<std::uint16_t> meta_ports{};
  // The most direct links accepted at once; none is unlimited (stored as 0).
  std::optional<std::uint32_t> max_direct_links{};
  bool hub_mode = false;           // this server runs as a hub of the link network
  bool sync_bans = true;           // the ban list is synchronised over links
  bool sync_registered = true;     // registered accounts are synchronised over links
  bool redirect_enabled = false;   // users on a redirect port are sent to a server with room
  bool accept_remote_users = true; // as a hub, users below Moderator may still log in
  bool sync_blocks = false;        // the blocked-file list is synchronised over links

  friend bool operator==(const LinkRuntimeSettings&, const LinkRuntimeSettings&) = default;
};

// What a server runs with when it has no readable settings row: the member defaults and
// the one meta port 8875.
[[nodiscard]] inline LinkRuntimeSettings default_link_runtime_settings() {
  LinkRuntimeSettings settings;
  settings.meta_ports = {8875};
  return settings;
}

} // namespace kestrum
