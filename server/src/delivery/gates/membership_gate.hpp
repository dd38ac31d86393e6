#pragma once

// The channel membership rule of downloads and queue requests: while the live force-enter
// settings switch the gate on, a Leech or User may only ask another user for a file while
// it is a member of a channel that counts (with the settings' exclusion on and rules
// present, the channels named in the rules do not count). Moderators and above, and every
// user while the gate is off or the context carries no force-enter settings, pass without
// a look at the channels.
//
// The channels are read through the channel registry's port; a missing port, or a session
// the registry does not know, makes the answer Unreadable (the caller fails the request).
// Thread-safe: one settings copy and one registry read, never both locks at once.

#include <cstdint>

#include "core/user_level.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

class ChannelMembershipPort;
struct TransferContext;

enum class MembershipGateAnswer : std::uint8_t { Refused = 0, Allowed = 1, Unreadable = 2 };

[[nodiscard]] MembershipGateAnswer check_membership_gate(const TransferContext& context,
                                                         const ChannelMembershipPort* channels,
                                                         const SessionHandle& session,
                                                         UserLevel level);

} // namespace kestrum
