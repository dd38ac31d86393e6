/*
 * Admission is checked against the registry's current topology, then built on a copy.
 * register_link matches the request to its reservation, asks check_link_loop and the topology for
 * conflicts, and uses admit_identity to write the peer's id into the copy. The session is opened
 * before the copy is installed and the reservation dropped, so a refusal at any step discards only
 * local objects. forget_announced_id stands apart: it edits the topology it is given directly,
 * when a server behind a link departs.
 */
#include "links/admission/link_admission.hpp"

#include <algorithm>
#include <utility>

namespace kestrum {

bool check_link_loop(const LinkReservation& reservation, std::int32_t peer_server_id,
                     std::int32_t own_server_id, const LinkTopology& topology,
                     std::string_view server_name) {
  if (!reservation.announcement) {
    return false;
  }
  if (reservation.peer_server_id != peer_server_id) {
    return true;
  }
  const std::vector<std::int32_t>& ids = reservation.announcement->server_ids;
  if (std::ranges::find(ids, own_server_id) != ids.end()) {
    return true;
  }
  // With peer id 7 named "b" announcing {7, 9}, a route 9 -> "b" is a loop. 7 -> "b" is skipped as
  // the peer's own id, and 9 -> "c" does not count here.
  return std::ranges::any_of(ids, [&](std::int32_t id) {
    const std::string* route = topology.route_of(id);
    return id != peer_server_id && route != nullptr && *route == server_name;
  });
}

std::vector<std::string> summary_console_names(const LinkReservation& reservation,
                                               std::string_view console_name) {
  // An announcement replaces `console_name` entirely, even when its list is empty.
  if (reservation.announcement) {
    return reservation.announcement->console_names;
  }
  return {std::string(console_name)};
}

bool admit_identity(LinkTopology& topology, const std::string& name, std::int32_t id) {
  if (!topology.neighbours().contains(name)) {
    return false;
  }
  const auto pinned = topology.pinned_ids().find(name);
  // With a pin of 5, id 5 passes and id 6 fails; neither reaches set_announced_id.
  if (pinned != topology.pinned_ids().end()) {
    return pinned->second == id;
  }
  return topology.set_announced_id(name, id);
}

bool forget_announced_id(LinkTopology& topology, std::string_view name, std::int32_t id) {
  const std::string* route = topology.route_of(id);
  if (route == nullptr || *route != name || topology.is_own_id_of(name, id)) {
    return false;
  }
  return topology.remove_behind_id(name, id);
}

std::optional<LinkAdmission> register_link(LinkRegistry& registry,
                                           const LinkAdmissionRequest& request) {
  const std::string& name = request.server_name;
  const LinkReservation* reserved = registry.reservation(name);
  if (reserved == nullptr || reserved->generation != request.generation ||
      reserved->inbound != request.inbound) {
    return std::nullopt;
  }
  const LinkTopology& current = registry.topology();
  if (!current.neighbours().contains(name) || current.is_behind_some_link(name)) {
    return std::nullopt;
  }
  // A session left in state Closed does not block the name from being admitted again.
  if (const LinkSession* live = registry.session(name);
      live != nullptr && live->state != LinkSessionState::Closed) {
    return std::nullopt;
  }
  const std::vector<std::string> console_names =
      summary_console_names(*reserved, request.console_name);
  if (check_link_loop(*reserved, request.peer_server_id, registry.own_server_id(), current,
                      name) ||
      !current.check_server_id(name, request.peer_server_id) ||
      !current.check_login_names(name, console_names)) {
    return std::nullopt;
  }
  // admit_identity may succeed and record_login_names still fail; on a copy, that half-made change
  // is simply dropped.
  LinkTopology next = current;
  if (!admit_identity(next, name, request.peer_server_id) ||
      !next.record_login_names(name, console_names)) {
    return std::nullopt;
  }
  next.remove_server(name);

  LinkAdmission admission{
      std::make_shared<LinkOutbox>(name),
      std::make_shared<WatchValue<LinkSessionState>>(LinkSessionState::Registered),
      std::make_shared<LinkActivitySlot>(),
  };
  // The publisher holds the watch weakly: the session must not keep the link's task
  // state alive after the task let go of it.
  std::weak_ptr<WatchValue<LinkSessionState>> watch = admission.state;
  LinkSessionStart start{request.generation,
                         [watch](LinkSessionState state) {
                           // Once the link's task has released the watch, lock() yields null and
                           // later state changes go unpublished.
                           if (const auto held = watch.lock()) {
                             held->set(state);
                           }
                         },
                         admission.outbox, request.dialect, admission.activity};
  if (!registry.open_session(name, std::move(start))) {
    return std::nullopt; // unreachable: the live session was checked above, same hold
  }
  // From here `current` refers to the new topology, since it is a reference into the registry.
  registry.topology() = std::move(next);
  registry.cancel_reservation(name, request.generation);
  return admission;
}

} // namespace kestrum
