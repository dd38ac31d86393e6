#pragma once

// LinkTopology: the linked network's graph of server names, server ids and routes, as
// the link runtime holds it. The service start builds it from the stored evidence with
// `from_evidence` (at start the evidence is empty, which always gives a topology); the
// link registry then changes it as links come and go, always on a copy that it installs
// whole when the change holds (link_registry.hpp).
//
// The route tables: this server's direct links are its neighbours; every other server
// is reached through exactly one neighbour. A server id has at most one route, and a
// name behind one link may not become a direct link as well, so the linked network
// stays a tree and a flooded message (8003) reaches each server once. Names are
// compared byte-wise, except the login names of the peers' consoles, which are compared
// after ASCII lower-casing only. Every container is an ordered tree, so iteration
// orders (neighbours by name, ids ascending) are deterministic.
//
// Evidence: one record per known server: its name, its own id, and further (name, id)
// claims under which the same server is known. `from_evidence` refuses, with the first
// violation it meets in list order:
//   DuplicateServerName  two records carry one name (the name is tested before the id)
//   DuplicateServerId    two records carry one id
//   DuplicateClaimId     one record claims one id twice
//   ClaimNameMismatch    a claim names another server than its record
//   UnregisteredClaimId  a claimed id is already taken, but by another claim, not as
//                        the own id of a record
//   ForeignClaimId       a claimed id is the own id of another server
// A claim of an id already mapped to its own server (its own id included) changes
// nothing. A plain value, thread-compatible.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/links/link_envelope.hpp"

namespace kestrum {

struct TopologyEvidence {
  std::string name{};
  std::vector<std::pair<std::string, std::int32_t>> claims{};
  std::int32_t id = 0;

  friend bool operator==(const TopologyEvidence&, const TopologyEvidence&) = default;
};

// What the stored configuration says about the linked network; empty evidence always
// makes a valid (empty) topology. Each record's name becomes a neighbour name (a server
// that may be a direct link) pinned to the record's own id.
using LinkTopologyEvidence = std::vector<TopologyEvidence>;

// Why a flooded message is not passed on (flood_targets); the values are fixed.
enum class FloodRefusal : std::uint8_t {
  UnknownSource = 0, // the link it came over is not a neighbour
  UnknownOrigin = 1, // its origin server id has no route
  WrongLink = 2,     // its origin is reached through another link
};

// Where one flooded message goes on: every neighbour but the one it came from, in name
// order, and the envelope as it was received (shared, not copied).
struct FloodPlan {
  std::vector<std::string> targets;
  protocol::RoutedFrame envelope;
};

enum class TopologyEvidenceError : std::uint8_t {
  DuplicateServerName = 0,
  DuplicateServerId = 1,
  UnregisteredClaimId = 2,
  ForeignClaimId = 3,
  DuplicateClaimId = 4,
  ClaimNameMismatch = 5,
};

[[nodiscard]] std::string_view error_text(TopologyEvidenceError error) noexcept;
[[nodiscard]] std::string_view error_debug(TopologyEvidenceError error) noexcept;

class LinkTopology {
public:
  // The empty topology: no servers, no ids, no routes (what empty evidence gives).
  LinkTopology() = default;

  [[nodiscard]] static std::expected<LinkTopology, TopologyEvidenceError>
  from_evidence(LinkTopologyEvidence evidence);

  // Every own id and every accepted claimed id, to its server's name.
  [[nodiscard]] const std::map<std::int32_t, std::string>& ids_to_names() const noexcept {
    return ids_to_names_;
  }
  // Each server's name to its own id.
  [[nodiscard]] const std::map<std::string, std::int32_t>& names_to_ids() const noexcept {
    return names_to_ids_;
  }
  // A linked peer's name to the server names reached through it (the names behind each
  // neighbour); the link registry fills it, a new topology has none.
  [[nodiscard]] const std::map<std::string, std::set<std::string>>& routes() const noexcept {
    return routes_;
  }

  // ---- The route tables --------------------------------------------------------------

  // Names that may be direct links.
  [[nodiscard]] const std::set<std::string>& neighbours() const noexcept { return neighbours_; }
  // Server id -> the neighbour through which it is reached (a neighbour's own id routes
  // to the neighbour itself).
  [[nodiscard]] const std::map<std::int32_t, std::string>& id_routes() const noexcept {
    return id_routes_;
  }
  [[nodiscard]] const std::map<std::string, std::int32_t>& pinned_ids() const noexcept {
    return pinned_ids_;
  }
  [[nodiscard]] const std::map<std::string, std::int32_t>& announced_ids() const noexcept {
    return announced_ids_;
  }
  [[nodiscard]] const std::map<std::string, std::set<std::int32_t>>& ids_behind() const noexcept {
    return ids_behind_;
  }
  [[nodiscard]] const std::map<std::string, std::map<std::int32_t, std::string>>&
  servers_behind() const noexcept {
    return servers_behind_;
  }
  [[nodiscard]] const std::map<std::string, std::string>& login_name_routes() const noexcept {
    return login_name_routes_;
  }
  // The neighbour that reaches `id`; none when the id has no route.
  [[nodiscard]] const std::string* route_of(std::int32_t id) const;
  // Whether `id` is the neighbour's own id: its pinned id, or the id it announced.
  [[nodiscard]] bool is_own_id_of(std::string_view neighbour, std::int32_t id) const;

  // Makes `name` a neighbour name, pinned to `pinned` when given (a pin always wins
  // over an announced id). The link configuration calls it.
  void add_neighbour(std::string name, std::optional<std::int32_t> pinned = std::nullopt);
  // The id a neighbour announced for itself in its link login; it routes to the
  // neighbour unless another neighbour holds the id. False (nothing changed) for a name
  // that is not a neighbour or an id routed elsewhere.
  bool set_announced_id(const std::string& neighbour, std::int32_t id);

  // Whether `name` may hold `id`: false for a name that is not a neighbour; a pinned id
  // must equal `id`; otherwise a routed `id` must route to `name`.
  [[nodiscard]] bool check_server_id(std::string_view name, std::int32_t id) const;
  // Whether no console name of `names` (ASCII lower-cased) is routed to another
  // neighbour than `neighbour`.
  [[nodiscard]] bool check_login_names(std::string_view neighbour,
                                       std::span<const std::string> names) const;
  // Records the console names a neighbour announced in its link login (replacing its
  // earlier ones); false, nothing changed, when check_login_names refuses them.
  bool record_login_names(const std::string& neighbour, std::span<const std::string> names);
  // Whether some neighbour reaches a server of this exact name.
  [[nodiscard]] bool is_behind_some_link(std::string_view name) const;

  // One server behind `neighbour`; false when the neighbour is unknown or the id
  // already has a route.
  bool add_remote_server(const std::string& neighbour, std::int32_t id, const std::string& server);
  // Forgets the id the neighbour announced, and its route when that was the neighbour.
  void forget_server_id(std::string_view neighbour);
  // Forgets the neighbour's console names and their routes.
  void remove_link_routes(std::string_view neighbour);
  // Forgets what lies behind `name`: its ids behind it with their routes, its names and
  // servers behind it.
  void remove_server(std::string_view name);
  // Forgets a stored server for good (its removal from the stored link list): the name,
  // its neighbour entry and pin, its own ids in both name maps, the ids and names
  // behind it with their routes, and its console names. Its name can be remembered
  // again with add_neighbour.
  void forget_server(std::string_view name);
  // Removes one id behind `neighbour` (its route, its server entry, and the server's
  // name when no other id carries it); false when the id is not behind that neighbour.
  bool remove_behind_id(std::string_view neighbour, std::int32_t id);

  // The reverse-path check of a flooded message that came over `source`: passed on only
  // when its origin is routed through `source`.
  [[nodiscard]] std::expected<FloodPlan, FloodRefusal>
  flood_targets(std::string_view source, const protocol::RoutedFrame& envelope) const;

  friend bool operator==(const LinkTopology&, const LinkTopology&) = default;

private:
  std::set<std::string> server_names_;
  std::map<std::int32_t, std::string> ids_to_names_;
  std::map<std::string, std::int32_t> names_to_ids_;
  std::map<std::string, std::set<std::string>> routes_; // names behind each neighbour

  std::set<std::string> neighbours_;
  std::map<std::int32_t, std::string> id_routes_;
  std::map<std::string, std::int32_t> pinned_ids_;
  std::map<std::string, std::int32_t> announced_ids_;
  std::map<std::string, std::set<std::int32_t>> ids_behind_;
  std::map<std::string, std::map<std::int32_t, std::string>> servers_behind_;
  std::map<std::string, std::set<std::string>> login_names_;
  std::map<std::string, std::string> login_name_routes_;
};

} // namespace kestrum
