#include "links/link_topology.hpp"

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

std::expected<LinkTopology, TopologyEvidenceError>
LinkTopology::from_evidence(LinkTopologyEvidence evidence) {
  LinkTopology topology;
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
  }
  for (const TopologyEvidence& record : evidence) {
    std::set<std::int32_t> claimed;
    for (const auto& [name, id] : record.claims) {
      if (!claimed.insert(id).second) {
        return std::unexpected(TopologyEvidenceError::DuplicateClaimId);
      }
      if (name != record.name || !topology.server_names_.contains(name)) {
        return std::unexpected(TopologyEvidenceError::ClaimNameMismatch);
      }
      const auto taken = topology.ids_to_names_.find(id);
      if (taken == topology.ids_to_names_.end()) {
        topology.ids_to_names_.emplace(id, record.name);
        continue;
      }
      if (!own_ids.contains(id)) {
        return std::unexpected(TopologyEvidenceError::UnregisteredClaimId);
      }
      if (taken->second != record.name) {
        return std::unexpected(TopologyEvidenceError::ForeignClaimId);
      }
    }
  }
  return topology;
}

} // namespace kestrum
