#pragma once

// An access-control rule: the row of `access_control_rules` that the store keeps
// (persistence/access/access_control_rules.hpp), that the login intake matches against each
// connecting client, and that the administration's access-control routes answer. Pure.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/canonical_ip_text.hpp"

namespace kestrum {

// What a login from a matching source gets; stored and answered by the words of
// kAccessRuleActionWords, in this order.
enum class AccessRuleAction : std::uint8_t {
  DenyAlways,   // "deny-always": the login is refused
  DenyBadAuth,  // "deny-bad-auth": refused only when its authentication fails
  ClearConsent, // "clear-consent": the recorded consent is asked for again
  ReflectBan,   // "reflect-ban": an address ban for the source is recorded
};

inline constexpr std::array<std::string_view, 4> kAccessRuleActionWords{
    "deny-always", "deny-bad-auth", "clear-consent", "reflect-ban"};

struct AccessControlRule {
  std::int64_t id = 0;
  std::string value;
  AccessRuleKind kind = AccessRuleKind::HostName;
  AccessRuleAction action = AccessRuleAction::DenyAlways;
  bool enabled = false;

  friend bool operator==(const AccessControlRule&, const AccessControlRule&) = default;
};

} // namespace kestrum
