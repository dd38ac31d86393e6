#pragma once

// What the login decision reads of the server-link settings, and the live cell it reads
// them from. The link settings store (links/store/link_settings_store.hpp) writes the
// cell with every row it stores, so a saved change holds from the next login; the login
// reads it once per decision without touching the database.

#include "settings/live_settings_cells.hpp"

namespace kestrum {

// Whether the server admits operators only (`hub_mode` on and `accept_remote_users`
// off) and whether a client that reconnects too fast may be redirected to a linked
// server.
struct LoginLinkSettings {
  bool hub_mode = false;
  bool accept_remote_users = true;
  bool redirect_enabled = false;

  friend bool operator==(const LoginLinkSettings&, const LoginLinkSettings&) = default;
};

using LoginLinkSettingsCell = LockedCell<LoginLinkSettings>;

} // namespace kestrum
