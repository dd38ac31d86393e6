#pragma once

// The owner pass: the registry's periodic sweep, run on every tick of the periodic backup
// task. In one transaction it raises the presence times of everything online (owners,
// the devices sessions serve, the holder PCs), settles and expires old records, prunes
// catalog uploads that no session is still sending, and carries out the owner clears that
// came due (an owner whose user has no other owner without a pending clear stays due).
// Sessions bound to a cleared owner are unbound and their devices and holder presence
// move to the successor (rebind_sessions_to_owner); both owners are refreshed. The session table changes only on a
// copy that replaces the live one after the commit: a failed pass leaves memory as it
// was and sends nothing.
//
// Run under the registry lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registry/session_handle.hpp"
#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/registry_figures.hpp"

namespace kestrum {

// Nothing without a registry database; otherwise the counts, or the failure's text.
[[nodiscard]] std::expected<std::optional<VwbSweepCounts>, std::string>
sweep_registry(VwbRegistryTables& state, const VwbRegistryContext& call);

} // namespace kestrum
