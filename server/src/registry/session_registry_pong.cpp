#include "registry/session_registry.hpp"

namespace kestrum {

void SessionRegistry::mark_answered_ping(const SessionHandle& handle) {
  const auto lock = lock_state();
  if (SessionEntry* entry = state_.find_entry_mut(handle)) {
    entry->pong_seen = true;
  }
}

bool SessionRegistry::has_answered_ping(const SessionHandle& handle) const {
  const auto lock = lock_state();
  const SessionEntry* entry = state_.find_entry(handle);
  return entry != nullptr && entry->pong_seen;
}

} // namespace kestrum
