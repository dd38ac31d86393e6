#pragma once

// The guild's rules about the classic link cluster this server belongs to.
//
// compute_cluster_view reads the link side's topology (each directly linked server and
// the servers behind it, in order): the first spelling of each name (compared in ASCII
// lower case) is kept; names that are server labels form the cluster list, and the
// servers whose records say they cannot join form the ineligible list, label or not.
//
// GuildService::apply_cluster_view (guild_service_cluster.cpp) stores a new view; an
// unchanged one does nothing. While a server cannot join, every guild session is closed
// with ClusterIneligible ("cluster-ineligible servers=<names>") and nothing else
// happens; "KESTRUM_GUILD_CLUSTER_INELIGIBLE servers=<names>" when that list changed.
// Eligible again: "KESTRUM_GUILD_CLUSTER_ELIGIBLE", and every connector forgets its
// failures and decides afresh. While eligible, a changed cluster list is announced to
// every connected peer (9008) and the same-cluster check runs.
//
// GuildService::check_same_cluster closes, with SameLinkCluster, every connected peer
// whose cluster set (its host name and the names of its last 9008) meets the local one
// (this server's name and the cluster list): "same-cluster local peer=<name>"; then, of
// two peers whose sets meet, the one whose name sorts later in ASCII lower case: "same-
// cluster peers=<first>,<second>". Each closed peer writes "KESTRUM_GUILD_SAME_CLUSTER
// peer=<name> detail=<detail>".

#include <string>
#include <vector>

namespace kestrum {

// One server reachable over classic links, as the link side's topology reports it.
struct LinkTopologyRecord {
  std::string name;
  bool can_join = true;
};

struct GuildClusterView {
  std::vector<std::string> cluster_servers;
  std::vector<std::string> ineligible_servers;

  friend bool operator==(const GuildClusterView&, const GuildClusterView&) = default;
};

[[nodiscard]] GuildClusterView compute_cluster_view(const std::vector<LinkTopologyRecord>& records);

} // namespace kestrum
