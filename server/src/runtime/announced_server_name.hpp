#pragma once

// The names by which the running server presents itself, and when a saved one applies.
//
// The server name stays the one the server started with, everywhere: the greeting's
// "server:" line, whois, the server lists, pings and operator notices, the link login and
// what the guild peers are told. It is this server's identity to linked servers: a peer
// finds its entry for this server under the name this server dials with, and keys its
// links, publications and ping answers by it, so a name changed under running links would
// leave them and the server's own listings with two names, and the next dial refused until
// the peer's entry changes. A saved server name therefore applies from the next start (the
// settings page says so at the save).
//
// The display name is no peer's key (links are told the server name alone; the guild,
// which takes it as its label, follows the saved value already), so a saved one applies at
// once: `current` answers the display name as the settings hold it now, for the greeting's
// "anon@" name and its bracketed second name, the server lists, whois and the names a
// ping matches.
//
// `current` answers the server name while no display name is saved, and also for a
// display name the greeting cannot carry beside the server name in both text encodings
// within the frame limit (a check the settings make for each name alone): that one is
// reported once on standard error ("KESTRUM_SERVER_NAME_DEGRADED
// error_id=display-name-unframed") and the greeting keeps the server name. Thread-safe:
// one small lock around the last name looked at.

#include <cstddef>
#include <mutex>
#include <string>

#include "settings/live_settings_cells.hpp"

namespace kestrum {

class AnnouncedServerName {
public:
  // `server_name`: the name the runtime runs under; `saved`: the live display name cell.
  AnnouncedServerName(std::string server_name, LockedCell<std::string> saved,
                      std::size_t max_payload);

  [[nodiscard]] const std::string& server_name() const noexcept { return server_name_; }
  [[nodiscard]] std::string current() const;

private:
  std::string server_name_;
  LockedCell<std::string> saved_;
  std::size_t max_payload_ = 0;

  mutable std::mutex mutex_;
  mutable std::string seen_;      // the saved text `announced_` was worked out for
  mutable std::string announced_; // what `current` answers for `seen_`
};

} // namespace kestrum
