#pragma once

// LinkTopology: the linked network's graph of server names, server ids and routes, as
// the link runtime holds it. The service start builds it from the stored evidence with
// `from_evidence` (at start the evidence is empty, which always gives a topology); the
// link runtime then changes it as links come and go.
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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

struct TopologyEvidence {
  std::string name{};
  std::vector<std::pair<std::string, std::int32_t>> claims{};
  std::int32_t id = 0;

  friend bool operator==(const TopologyEvidence&, const TopologyEvidence&) = default;
};

// What the stored configuration says about the linked network; empty evidence always
// makes a valid (empty) topology.
using LinkTopologyEvidence = std::vector<TopologyEvidence>;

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

  [[nodiscard]] const std::set<std::string>& server_names() const noexcept { return server_names_; }
  // Every own id and every accepted claimed id, to its server's name.
  [[nodiscard]] const std::map<std::int32_t, std::string>& ids_to_names() const noexcept {
    return ids_to_names_;
  }
  // Each server's name to its own id.
  [[nodiscard]] const std::map<std::string, std::int32_t>& names_to_ids() const noexcept {
    return names_to_ids_;
  }
  // A linked peer's name to the server names reached through it; the link runtime fills
  // it, a new topology has none.
  [[nodiscard]] const std::map<std::string, std::set<std::string>>& routes() const noexcept {
    return routes_;
  }

  friend bool operator==(const LinkTopology&, const LinkTopology&) = default;

private:
  std::set<std::string> server_names_;
  std::map<std::int32_t, std::string> ids_to_names_;
  std::map<std::string, std::int32_t> names_to_ids_;
  std::map<std::string, std::set<std::string>> routes_;
};

} // namespace kestrum
