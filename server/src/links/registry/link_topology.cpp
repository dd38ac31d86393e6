/*
 * Keeps track of which neighbour link leads to which server id, server name and login name, and
 * refuses entries that would give one of them two owners. The object is built from evidence, which
 * fills the known names and pinned ids; routes are added later as neighbours announce ids, remote
 * servers and login names. The maps overlap, so adding or removing an entry has to touch several
 * of them together. Flood planning then relies on the id routes to decide whether a frame came in
 * over the right link.
 */
#include "links/registry/link_topology.hpp"

#include <algorithm>

#include "encoding/ascii_case.hpp"

namespace kestrum {

std::string_view error_text(TopologyEvidenceError error) noexcept {
  switch (error) {
  case TopologyEvidenceError::DuplicateServerName:
    return "topology evidence names a server twice";
  case TopologyEvidenceError::DuplicateServerId:
    return "topology evidence gives two servers one id";
  case TopologyEvidenceError::UnregisteredClaimId:
    return "topology evidence claims an id that only another claim holds";
  case TopologyEvidenceError::ForeignClaimId:
    return "topology evidence claims the id of another server";
  case TopologyEvidenceError::DuplicateClaimId:
    return "topology evidence claims one id twice for a server";
  case TopologyEvidenceError::ClaimNameMismatch:
    return "topology evidence claims an id for another server's name";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "topology evidence is invalid";
}

std::string_view error_debug(TopologyEvidenceError error) noexcept {
  switch (error) {
  case TopologyEvidenceError::DuplicateServerName:
    return "DuplicateServerName";
  case TopologyEvidenceError::DuplicateServerId:
    return "DuplicateServerId";
  case TopologyEvidenceError::UnregisteredClaimId:
    return "UnregisteredClaimId";
  case TopologyEvidenceError::ForeignClaimId:
    return "ForeignClaimId";
  case TopologyEvidenceError::DuplicateClaimId:
    return "DuplicateClaimId";
  case TopologyEvidenceError::ClaimNameMismatch:
    return "ClaimNameMismatch";
  }
  return "Unknown";
}

// Works in three passes: names and ids are checked for duplicates, then registered, and only then
// are claims checked. Claims can thus be compared with the ids of all records, whatever their
// order. No id routes are made here, so a neighbour's own id has no route until set_announced_id
// is called.
std::expected<LinkTopology, TopologyEvidenceError>
LinkTopology::from_evidence(LinkTopologyEvidence evidence) {
  LinkTopology topology;
  // Tells ids that a record holds itself from ids added to ids_to_names_ by a claim.
  std::set<std::int32_t> own_ids;
  for (const TopologyEvidence& record : evidence) {
    if (!topology.server_names_.insert(record.name).second) {
      return std::unexpected(TopologyEvidenceError::DuplicateServerName);
    }
    if (!own_ids.insert(record.id).second) {
      return std::unexpected(TopologyEvidenceError::DuplicateServerId);
    }
  }
  for (const TopologyEvidence& record : evidence) {
    topology.names_to_ids_.emplace(record.name, record.id);
    topology.ids_to_names_.emplace(record.id, record.name);
    topology.add_neighbour(record.name, record.id);
  }
  for (const TopologyEvidence& record : evidence) {
    std::set<std::int32_t> claimed;
    for (const auto& [name, id] : record.claims) {
      // Checked per record, so the same id claimed by two different records is caught further down
      // instead.
      if (!claimed.insert(id).second) {
        return std::unexpected(TopologyEvidenceError::DuplicateClaimId);
      }
      if (name != record.name || !topology.server_names_.contains(name)) {
        return std::unexpected(TopologyEvidenceError::ClaimNameMismatch);
      }
      const auto taken = topology.ids_to_names_.find(id);
      if (taken == topology.ids_to_names_.end()) {
        // An id nobody holds yet is kept as an extra id of this server. If A holds 1 and claims 9,
        // then 9 maps to A, and a later claim of 9 by B ends in UnregisteredClaimId.
        topology.ids_to_names_.emplace(id, record.name);
        continue;
      }
      if (!own_ids.contains(id)) {
        return std::unexpected(TopologyEvidenceError::UnregisteredClaimId);
      }
      // A server may claim its own registered id; claiming one registered to another server fails.
      if (taken->second != record.name) {
        return std::unexpected(TopologyEvidenceError::ForeignClaimId);
      }
    }
  }
  return topology;
}

// The pointer refers into id_routes_, so it must not be used once that entry has been erased.
const std::string* LinkTopology::route_of(std::int32_t id) const {
  const auto route = id_routes_.find(id);
  return route == id_routes_.end() ? nullptr : &route->second;
}

// Either the pinned or the announced id counts, and the two may differ. Ids of servers behind the
// neighbour do not.
bool LinkTopology::is_own_id_of(std::string_view neighbour, std::int32_t id) const {
  const std::string key(neighbour);
  const auto pinned = pinned_ids_.find(key);
  if (pinned != pinned_ids_.end() && pinned->second == id) {
    return true;
  }
  const auto announced = announced_ids_.find(key);
  return announced != announced_ids_.end() && announced->second == id;
}

// Without a pinned id, an earlier pin for the same name stays in place. The name is moved last
// because the pin needs it as a key first.
void LinkTopology::add_neighbour(std::string name, std::optional<std::int32_t> pinned) {
  if (pinned) {
    pinned_ids_[name] = *pinned;
  }
  neighbours_.insert(std::move(name));
}

// Refuses an unknown neighbour and an id already routed over another link, and changes nothing in
// either case. The pinned id is not compared here; check_server_id does that.
bool LinkTopology::set_announced_id(const std::string& neighbour, std::int32_t id) {
  if (!neighbours_.contains(neighbour)) {
    return false;
  }
  const std::string* route = route_of(id);
  if (route != nullptr && *route != neighbour) {
    return false;
  }
  // The previous announced id must lose its route first, or it would go on leading to this
  // neighbour after being replaced.
  forget_server_id(neighbour);
  announced_ids_[neighbour] = id;
  id_routes_[id] = neighbour;
  return true;
}

bool LinkTopology::check_server_id(std::string_view name, std::int32_t id) const {
  const std::string key(name);
  if (!neighbours_.contains(key)) {
    return false;
  }
  const auto pinned = pinned_ids_.find(key);
  // A pin decides alone: with 5 pinned, 6 is refused even if no link uses it. Without a pin, an id
  // is accepted if it is free or already routed to this neighbour.
  if (pinned != pinned_ids_.end()) {
    return pinned->second == id;
  }
  const std::string* route = route_of(id);
  return route == nullptr || *route == name;
}

// Names are compared in ASCII lower case, so "Bob" and "bob" clash across links. Names already
// held by this same neighbour pass, as does an empty list.
bool LinkTopology::check_login_names(std::string_view neighbour,
                                     std::span<const std::string> names) const {
  return std::ranges::all_of(names, [&](const std::string& name) {
    const auto route = login_name_routes_.find(encoding::ascii_lowercase(name));
    return route == login_name_routes_.end() || route->second == neighbour;
  });
}

// Replaces the neighbour's whole list rather than adding to it. The check runs before the removal,
// so a refused list leaves the old names as they were.
bool LinkTopology::record_login_names(const std::string& neighbour,
                                      std::span<const std::string> names) {
  if (!check_login_names(neighbour, names)) {
    return false;
  }
  remove_link_routes(neighbour);
  std::set<std::string>& recorded = login_names_[neighbour];
  for (const std::string& name : names) {
    std::string lowered = encoding::ascii_lowercase(name);
    // The route is written before the string is moved into the recorded set, which
    // remove_link_routes later uses to find the routes to erase.
    login_name_routes_[lowered] = neighbour;
    recorded.insert(std::move(lowered));
  }
  return true;
}

bool LinkTopology::is_behind_some_link(std::string_view name) const {
  return std::ranges::any_of(routes_, [name](const auto& entry) {
    return entry.second.contains(std::string(name));
  });
}

// An id that already has a route is refused, even if it leads to the same neighbour. The four maps
// written here must stay in step, as remove_server and remove_behind_id undo them together.
bool LinkTopology::add_remote_server(const std::string& neighbour, std::int32_t id,
                                     const std::string& server) {
  if (!neighbours_.contains(neighbour) || id_routes_.contains(id)) {
    return false;
  }
  id_routes_.emplace(id, neighbour);
  ids_behind_[neighbour].insert(id);
  servers_behind_[neighbour][id] = server;
  routes_[neighbour].insert(server);
  return true;
}

void LinkTopology::forget_server_id(std::string_view neighbour) {
  const auto announced = announced_ids_.find(std::string(neighbour));
  if (announced == announced_ids_.end()) {
    return;
  }
  const auto route = id_routes_.find(announced->second);
  // The route is erased only while it still leads to this neighbour, so that another link's route
  // is not lost.
  if (route != id_routes_.end() && route->second == neighbour) {
    id_routes_.erase(route);
  }
  announced_ids_.erase(announced);
}

void LinkTopology::remove_link_routes(std::string_view neighbour) {
  const auto names = login_names_.find(std::string(neighbour));
  if (names == login_names_.end()) {
    return;
  }
  for (const std::string& name : names->second) {
    login_name_routes_.erase(name);
  }
  login_names_.erase(names);
}

// Drops what lies behind the neighbour but keeps the neighbour itself, its pinned and announced
// ids and its login names; forget_server removes those as well.
void LinkTopology::remove_server(std::string_view name) {
  const std::string key(name);
  const auto ids = ids_behind_.find(key);
  if (ids != ids_behind_.end()) {
    for (const std::int32_t id : ids->second) {
      const auto route = id_routes_.find(id);
      if (route != id_routes_.end() && route->second == key) {
        id_routes_.erase(route);
      }
    }
    ids_behind_.erase(ids);
  }
  routes_.erase(key);
  servers_behind_.erase(key);
}

// Removes all traces of a server. The route helpers run first, while the maps that tell them which
// routes to erase are still filled.
void LinkTopology::forget_server(std::string_view name) {
  remove_server(name);
  forget_server_id(name);
  remove_link_routes(name);
  const std::string key(name);
  if (const auto own = names_to_ids_.find(key); own != names_to_ids_.end()) {
    if (const auto back = ids_to_names_.find(own->second);
        back != ids_to_names_.end() && back->second == key) {
      ids_to_names_.erase(back);
    }
    names_to_ids_.erase(own);
  }
  // Catches the extra ids that claims added for this name, which names_to_ids_ does not list.
  std::erase_if(ids_to_names_, [&](const auto& entry) { return entry.second == key; });
  if (const auto pinned = pinned_ids_.find(key); pinned != pinned_ids_.end()) {
    if (const auto route = id_routes_.find(pinned->second);
        route != id_routes_.end() && route->second == key) {
      id_routes_.erase(route);
    }
    pinned_ids_.erase(pinned);
  }
  neighbours_.erase(key);
  server_names_.erase(key);
}

// Returns false, with nothing changed, when the id is not recorded behind this neighbour.
bool LinkTopology::remove_behind_id(std::string_view neighbour, std::int32_t id) {
  const std::string key(neighbour);
  const auto ids = ids_behind_.find(key);
  if (ids == ids_behind_.end() || ids->second.erase(id) == 0) {
    return false;
  }
  id_routes_.erase(id);
  const auto servers = servers_behind_.find(key);
  if (servers != servers_behind_.end()) {
    const auto server = servers->second.find(id);
    if (server != servers->second.end()) {
      // Copied because erasing the entry destroys the string that is still needed below.
      const std::string name = server->second;
      servers->second.erase(server);
      // Several ids may carry one server name. If 7 and 8 are both "leaf", removing 7 keeps the
      // name in routes_, and removing 8 then drops it.
      const bool still_named = std::ranges::any_of(
          servers->second, [&name](const auto& entry) { return entry.second == name; });
      if (!still_named) {
        routes_[key].erase(name);
      }
    }
  }
  return true;
}

// Checks that the frame's origin is reached over the link it came from, then names every other
// neighbour as a target. With the source as sole neighbour, the plan succeeds with no targets.
std::expected<FloodPlan, FloodRefusal>
LinkTopology::flood_targets(std::string_view source, const protocol::RoutedFrame& envelope) const {
  if (!neighbours_.contains(std::string(source))) {
    return std::unexpected(FloodRefusal::UnknownSource);
  }
  const std::string* route = route_of(envelope.route);
  if (route == nullptr) {
    return std::unexpected(FloodRefusal::UnknownOrigin);
  }
  // A frame whose origin id is routed over A is refused when it arrives from B, even though both
  // are known neighbours.
  if (*route != source) {
    return std::unexpected(FloodRefusal::WrongLink);
  }
  FloodPlan plan{{}, envelope};
  for (const std::string& name : neighbours_) {
    // Leaving out the source keeps the frame from going straight back over the link that delivered
    // it.
    if (name != source) {
      plan.targets.push_back(name);
    }
  }
  return plan;
}

} // namespace kestrum
