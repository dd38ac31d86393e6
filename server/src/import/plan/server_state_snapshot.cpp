#include "import/plan/server_state_snapshot.hpp"

namespace kestrum {

ServerStateSnapshot
replace_snapshot_channels(ServerStateSnapshot snapshot,
                          std::vector<admin_api::RegisteredChannelDocument> channels) {
  snapshot.registered_channels = std::move(channels);
  return snapshot;
}

} // namespace kestrum
