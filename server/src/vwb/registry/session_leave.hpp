#pragma once

// A session leaving the exchange: a 9377, a refusal with code 4, or the end of the
// session. Its pending work is released (placements it made or was to hold, provide
// tickets it asked for or provides, relays sent to it, with notices for the linked
// servers waiting on them), its record goes, and the in-memory indexes forget what it
// served. Status reports are not sent here: callers compare binding snapshots around the
// leave and send them.
//
// Run under the registry lock; failures are logged, never returned.

#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

// Drops what the registry keeps for the session apart from its record, then evicts the
// placements that reached 1800 s.
void release_vwb_session(VwbRegistryTables& state, const VwbRegistryContext& call,
                         const SessionHandle& session);

// Releases the session and removes its record; a session without a record changes
// nothing more. `count_disconnects` counts a pending proof of the session as an
// unanswered disconnect.
void leave_session(VwbRegistryTables& state, const VwbRegistryContext& call,
                   const SessionHandle& session, bool count_disconnects);

// The in-memory side of an owner's session going: its challenge, the devices it served,
// the holder presence its PC gave the owner, and the owner's online mark once no
// session of the owner is left.
void forget_session_bindings(VwbRegistryTables& state, const SessionHandle& session,
                             std::int64_t owner_id);

} // namespace kestrum
