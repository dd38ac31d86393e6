#include "channels/force_enter_gate.hpp"

#include <algorithm>

namespace kestrum {

bool membership_gate_passes(const ForceEnterSettings& settings, UserLevel level,
                            std::span<const std::string> joined_channels) {
  if (is_moderator_or_above(level)) {
    return true;
  }
  if (!settings.membership_gate_enabled) {
    return true;
  }
  if (!settings.exclude_from_membership_gate) {
    return !joined_channels.empty();
  }
  if (joined_channels.empty()) {
    return false;
  }
  if (settings.rules.empty()) {
    return true;
  }
  const auto is_force_enter_channel = [&settings](const std::string& channel) {
    return std::ranges::any_of(settings.rules, [&channel](const ForceEnterRule& rule) {
      return rule.channel_name == channel;
    });
  };
  return !std::ranges::all_of(joined_channels, is_force_enter_channel);
}

} // namespace kestrum
