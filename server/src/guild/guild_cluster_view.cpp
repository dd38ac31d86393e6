#include "guild/guild_cluster_view.hpp"

#include <set>

#include "encoding/ascii_case.hpp"
#include "protocol/guild/guild_names.hpp"

namespace kestrum {

GuildClusterView compute_cluster_view(const std::vector<LinkTopologyRecord>& records) {
  GuildClusterView view;
  std::set<std::string> seen;
  for (const LinkTopologyRecord& record : records) {
    if (!seen.insert(encoding::ascii_lowercase(record.name)).second) {
      continue;
    }
    if (protocol::is_valid_server_label(record.name)) {
      view.cluster_servers.push_back(record.name);
    }
    if (!record.can_join) {
      view.ineligible_servers.push_back(record.name);
    }
  }
  return view;
}

} // namespace kestrum
