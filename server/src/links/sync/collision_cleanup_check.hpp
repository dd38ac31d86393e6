#pragma once

// The last check before a sync with a collision preview writes anything: the local
// terminals its prepared clean-up would end must belong to exactly the nicks the sync
// took from their local holders, no more and no fewer. The two lists are computed apart
// (the sink's reading of the preview, the registry's own table), so a difference means
// one of them is wrong, and the sync must stop before it ends a session it had no right
// to end. Pure and thread-safe.

#include <span>
#include <string>

#include "registry/session_registry.hpp"

namespace kestrum {

// Whether the nick keys of `terminals` (each counted once) are exactly the nick keys of
// `contested` (each counted once).
[[nodiscard]] bool cleanup_matches_contested(std::span<const std::string> contested,
                                             std::span<const CollisionTerminal> terminals);

} // namespace kestrum
