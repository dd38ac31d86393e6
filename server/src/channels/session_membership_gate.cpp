/*
 * Puts the same question to the gate up to twice: first with an empty channel list, which settles
 * users the rule leaves alone, then, only when that fails, with the session's real channels.
 */
#include "channels/session_membership_gate.hpp"

#include <span>
#include <string>
#include <vector>

#include "channels/channel_registry.hpp"
#include "channels/force_enter_gate.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

std::uint8_t channel_membership_allows(const SessionRuntime& runtime, const SessionHandle& session,
                                       UserLevel level) {
  // One copy serves both gate calls, so a settings change between them cannot mix two rules in one
  // answer.
  const ForceEnterSettings settings = runtime.force_enter.read();
  if (membership_gate_passes(settings, level, std::span<const std::string>())) {
    // Passing with no channel at all means the rule does not apply to this user.
    return kMembershipAllowed;
  }
  if (!runtime.channel_registry) {
    return kMembershipUnreadable;
  }
  const auto channels = runtime.channel_registry->channels_of_session(session);
  if (!channels) {
    return kMembershipUnreadable;
  }
  return membership_gate_passes(settings, level, *channels) ? kMembershipAllowed : 0;
}

} // namespace kestrum
