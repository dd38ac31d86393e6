#pragma once

// The membership gate of the force-enter settings: whether a user of low level may act
// given the channels the user has joined. The service applies it where the gate is
// enforced; this file fixes only the decision. Pure and thread-safe.

#include <span>
#include <string>

#include "core/user_level.hpp"
#include "documents/force_enter_settings.hpp"

namespace kestrum {

// True when the user passes. The first rule that decides wins:
//   1. Moderator or above: pass.
//   2. `membership_gate_enabled` off: pass (`enabled` and `confinement_enabled` play
//      no part).
//   3. `exclude_from_membership_gate` off: pass when the user has joined any channel.
//   4. No channel joined: fail.
//   5. No rules: pass.
//   6. Pass when at least one joined channel is not the channel of any rule (names
//      compared byte for byte, so letter case counts); fail when every joined channel
//      is a force-enter channel.
// `joined_channels` are the names the channel registry reports for the user.
[[nodiscard]] bool membership_gate_passes(const ForceEnterSettings& settings, UserLevel level,
                                          std::span<const std::string> joined_channels);

} // namespace kestrum
