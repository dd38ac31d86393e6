#pragma once

// Admission of an authenticated peer server into the link registry: the one step that
// both the dialling and the accepting side run once the link login has succeeded, and
// the topology steps it is made of.
//
// The caller holds the registry lock (a LinkRegistryGuard) across register_link and its
// claim (LinkRegistry::begin_handshake) so that two admissions of one name are
// serialized: the second one finds the first one's live session. Nothing here waits.
//
// A refused admission changes nothing: the topology is changed on a copy that is put in
// place only after every check passed, and the reservation stays where it was (the
// caller ends its attempt, which drops the reservation of its own generation).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch_value.hpp"
#include "links/frames/link_dialect.hpp"
#include "links/registry/link_registry.hpp"
#include "links/registry/link_topology.hpp"

namespace kestrum {

// What an authenticated peer hands in to be admitted.
struct LinkAdmissionRequest {
  std::string server_name;  // the name the reservation was made under
  std::string console_name; // the console user name of the peer's login (reply)
  std::uint64_t generation = 0; // the reservation's link generation
  std::int32_t peer_server_id = 0; // the server id of the peer's login
  bool inbound = false; // the direction of the reservation: true for an accepted login
  LinkDialect dialect = LinkDialect::RozuzUdo23;
};

// The handles of the new session that the link's tasks share: the outgoing queue (its
// writer task empties it), the session state as the registry moves it, and the slot the
// link driver stamps with the time of its last activity.
struct LinkAdmission {
  std::shared_ptr<LinkOutbox> outbox;
  std::shared_ptr<WatchValue<LinkSessionState>> state;
  std::shared_ptr<LinkActivitySlot> activity;
};

// Admits `request.server_name` as a live session in state Registered, or refuses
// (none, nothing changed) when: the name has no reservation of this generation and
// direction; it is not a neighbour; a link reaches it already, or it has a live session;
// the peer's login loops back (see check_link_loop); its id or its console names clash
// with the topology. On success the peer's id and console names are recorded, what was
// known behind the name is forgotten, and the reservation is dropped.
[[nodiscard]] std::optional<LinkAdmission> register_link(LinkRegistry& registry,
                                                         const LinkAdmissionRequest& request);

// True when an inbound login would close a loop: the login's server id changed since it
// reserved, it reports this server's own id, or it reports an id that already routes to
// the very name (other than its own id, which a relink reports again). A dialled peer
// (no announcement) never loops here.
[[nodiscard]] bool check_link_loop(const LinkReservation& reservation, std::int32_t peer_server_id,
                                   std::int32_t own_server_id, const LinkTopology& topology,
                                   std::string_view server_name);

// The console names the peer routes: those its login announced, or only its own.
[[nodiscard]] std::vector<std::string> summary_console_names(const LinkReservation& reservation,
                                                             std::string_view console_name);

// Records `id` as the identity of neighbour `name`. A pinned name keeps its pin (true
// only when `id` equals it, nothing changed); otherwise the id must not route to another
// server, and replaces the name's earlier announced id. False, nothing changed, for a
// name that is not a neighbour or an id that does not fit.
bool admit_identity(LinkTopology& topology, const std::string& name, std::int32_t id);

// Forgets one id a server behind `name` announced, when it departs. The server's own id
// (pinned or announced) is never forgotten this way. False, nothing changed, when the id
// does not route to `name` or is its own.
bool forget_announced_id(LinkTopology& topology, std::string_view name, std::int32_t id);

} // namespace kestrum
