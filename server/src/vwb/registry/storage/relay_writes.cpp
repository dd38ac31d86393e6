/*
 * Ends writes that no longer have a reason to run, either in a sweep over all of them or for one
 * key. Aborting consumes the write object, so both paths erase the map entry right after it.
 */
#include "vwb/registry/storage/relay_writes.hpp"

#include <utility>

namespace kestrum {

void drop_stale_relay_writes(VwbRegistryTables& state) {
  VwbServerParticipant& participant = state.participant;
  if (!participant.console) {
    return;
  }
  const SessionHandle& console = *participant.console;
  for (auto it = participant.writes.begin(); it != participant.writes.end();) {
    const auto placement = state.placements.find(it->first);
    const auto relay = state.relays.find(it->first);
    const bool placed = placement != state.placements.end() && placement->second.holder.kind == VwbHolderKind::Session &&
                        placement->second.holder.session == console;
    // A relay sent to the console keeps a write alive without any local placement under its key.
    const bool relayed = relay != state.relays.end() && relay->second.receiver == console;
    if (placed || relayed) {
      ++it;
    } else {
      std::move(it->second).abort();
      it = participant.writes.erase(it);
    }
  }
  // Progress needs only a placement under its key, whoever holds it; a relay alone does not keep
  // it.
  std::erase_if(participant.write_progress,
                [&](const auto& entry) { return !state.placements.contains(entry.first); });
}

void abort_relay_write(VwbRegistryTables& state, const BackupKey16& key) {
  const auto write = state.participant.writes.find(key);
  if (write != state.participant.writes.end()) {
    std::move(write->second).abort();
    state.participant.writes.erase(write);
  }
}

} // namespace kestrum
