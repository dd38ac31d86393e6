#include "guild/name_in_use_probe.hpp"

#include "registry/session_registry.hpp"

namespace kestrum {

bool NameInUseProbe::is_name_in_use(std::string_view name) const {
  if (!reserved.empty() && reserved.contains(name)) {
    return true;
  }
  if (sessions.snapshot_by_username(name).has_value()) {
    return true;
  }
  return directory.lookup_network_user(name).has_value();
}

} // namespace kestrum
