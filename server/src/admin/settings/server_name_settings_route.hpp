#pragma once

// PUT /api/v1/admin/settings/server-name: the server name ("serverFqdn") and the display
// name. While the dynamic DNS link holds a registration with a primary host, the server
// name must be one of the registration's hosts, and choosing another of them moves the
// link's primary host there once the names are stored.
//
// In this order, the first failing step answering:
//   401 (empty)                          no administrator
//   500 (plain text)                     no dynamic DNS link, then no settings control
//   415 / 413 / 400 / 422 (plain)        the body reader (ServerNameDocument)
//   503 "server_name_settings_unavailable"  the link state cannot be read
//   409 {"error":"server_name_linked_to_skerrow","fqdn":<primary>,"hosts":[...]}
//                                        a registration whose hosts do not hold the
//                                        trimmed server name (ASCII case ignored)
//   428 "if_match_required"
//   503 "server_name_settings_unavailable"  the settings cannot be loaded
//   422 "invalid_server_name_settings"   a name the setters refuse (apply_server_fqdn,
//                                        apply_display_name), also from the store
//   412 "revision_conflict"
//   503 "server_name_settings_unavailable"  any other store failure
//   503 "server_name_settings_unavailable"  names stored, the primary host not: one line
//                                        "KESTRUM_SKERROW_PRIMARY_UNSAVED error=<debug>"
//                                        (or "join=<text>" when the step was lost)
//   200                                  server_name_document_text (below)
// The server name is stored as sent (trimmed); the primary host takes the spelling of
// the registration's list. The link's two steps and the settings' run on the
// blocking-work pool; no lock is held across them, so a registration change in between
// makes the primary update fail (503, names kept).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// What the host check decided for a requested server name.
struct ServerNameHostChoice {
  enum class Kind : unsigned char { Conflict, Keep, MovePrimary };
  Kind kind = Kind::Keep;
  std::string primary; // MovePrimary: the host as the registration lists it

  friend bool operator==(const ServerNameHostChoice&, const ServerNameHostChoice&) = default;
};

// The check against a registration's `hosts` and current `primary`: the trimmed
// `requested` must equal a host in length and in every byte, ASCII letters compared
// without case. None matches (or there are no hosts): Conflict. The match is the
// current primary byte for byte: Keep. Otherwise MovePrimary to the matching host.
[[nodiscard]] ServerNameHostChoice choose_server_name_host(std::span<const std::string> hosts,
                                                           std::string_view primary,
                                                           std::string_view requested);

// The page's document, for the read (settings_families.cpp) and the save alike, so its
// content revision is one: {revision, serverName, displayName, restartRequired}, where
// restartRequired is true while the stored server name is not the one the server runs
// with (it keeps the one it started with; false without an OpenNap service).
[[nodiscard]] std::string server_name_document_text(const OpenNapSettings& settings,
                                                    const AdminServices* services);

// The 409 body: error, fqdn, hosts, in this order.
[[nodiscard]] std::string server_name_conflict_body(std::string_view primary,
                                                    std::span<const std::string> hosts);

[[nodiscard]] AdminRouter server_name_settings_route(SettingsRouteState state);

} // namespace kestrum
