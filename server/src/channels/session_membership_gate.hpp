#pragma once

// The channel membership rule of searches and downloads, asked of one session: a Leech or
// User may only search or download while in a channel (or, with the rule's exception
// list, in a channel that is not on it); the rule is the live force-enter settings' gate
// (membership_gate_passes) over the session's channels in the runtime's channel registry.
// Thread-safe: one settings copy and one registry read, never both locks at once.

#include <cstdint>

#include "core/user_level.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

struct SessionRuntime;

inline constexpr std::uint8_t kMembershipAllowed = 0x1;    // the user may go on
inline constexpr std::uint8_t kMembershipUnreadable = 0x2; // the channels could not be read

// kMembershipAllowed, or 0 (not allowed), or kMembershipUnreadable alone when the rule
// applies to the user and its channels cannot be read (no channel registry, or the
// session is not indexed there). Moderators and above, and everyone while the rule is
// off, are allowed without a look at the channels.
[[nodiscard]] std::uint8_t channel_membership_allows(const SessionRuntime& runtime,
                                                     const SessionHandle& session, UserLevel level);

} // namespace kestrum
