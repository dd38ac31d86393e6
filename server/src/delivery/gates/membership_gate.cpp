/*
 * Answers whether a sender's channels let its request go on. The exits that need no channel list
 * come first, so the registry is read only for a limited level with the gate switched on. One copy
 * of the settings then serves the whole comparison.
 */
#include "delivery/gates/membership_gate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "delivery/directory/channel_membership_port.hpp"
#include "delivery/gates/transfer_context.hpp"
#include "delivery/gates/transfer_sender_view.hpp"

namespace kestrum {

MembershipGateAnswer check_membership_gate(const TransferContext& context,
                                           const ChannelMembershipPort* channels,
                                           const SessionHandle& session, UserLevel level) {
  if (!is_user_or_below(level) || !context.force_enter) {
    return MembershipGateAnswer::Allowed;
  }
  const ForceEnterSettings settings = context.force_enter->read();
  if (!settings.membership_gate_enabled) {
    return MembershipGateAnswer::Allowed;
  }
  if (channels == nullptr) {
    return MembershipGateAnswer::Unreadable;
  }
  // No value means the memberships could not be read. An empty list is a different case: the loop
  // finds nothing and the answer is Refused.
  const std::optional<std::vector<std::string>> joined = channels->memberships_of_session(session);
  if (!joined) {
    return MembershipGateAnswer::Unreadable;
  }
  const bool exclude_rule_channels =
      settings.exclude_from_membership_gate && !settings.rules.empty();
  // One channel that counts is enough. With the exclusion on and a rule for "lobby", a member of
  // "lobby" alone is refused, while a member of "lobby" and "music" is allowed.
  for (const std::string& channel : *joined) {
    const bool rule_channel =
        exclude_rule_channels &&
        std::any_of(settings.rules.begin(), settings.rules.end(),
                    [&](const ForceEnterRule& rule) { return rule.channel_name == channel; });
    if (!rule_channel) {
      return MembershipGateAnswer::Allowed;
    }
  }
  return MembershipGateAnswer::Refused;
}

} // namespace kestrum
