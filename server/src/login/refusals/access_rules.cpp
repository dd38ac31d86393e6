#include "login/refusals/access_rules.hpp"

#include <algorithm>

#include "core/canonical_ip_text.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
bool access_rule_matches(const AccessControlRule& rule, const IpAddress& client,
                         const ResolvedAddressLookup& resolved) {
  const auto canonical = canonical_ip_text(rule.value);
  if (!canonical) {
    return false;
  }
  if (canonical->kind != AccessRuleKind::HostName) {
    return parse_address_mask(client, canonical->text) == AddressMaskMatch::Match;
  }
  if (!resolved) {
    return false;
  }
  // IpAddress equality includes the family, so a mapped IPv6 client never equals an
  // IPv4 entry.
  const std::vector<IpAddress> addresses = resolved(rule.id);
  return std::find(addresses.begin(), addresses.end(), client) != addresses.end();
}

namespace {

void set_flag(AccessRuleMatches& matches, AccessRuleAction action) {
  switch (action) {
  case AccessRuleAction::DenyAlways:
    matches.deny_always = true;
    break;
  case AccessRuleAction::DenyBadAuth:
    matches.deny_bad_auth = true;
    break;
  case AccessRuleAction::ClearConsent:
    matches.clear_consent = true;
    break;
  case AccessRuleAction::ReflectBan:
    matches.reflect_ban = true;
    break;
  }
}

} // namespace

AccessRuleMatches evaluate_access_rules(std::span<const AccessControlRule> rules,
                                        const IpAddress& client,
                                        const ResolvedAddressLookup& resolved) {
  AccessRuleMatches matches;
  for (const AccessControlRule& rule : rules) {
    if (rule.enabled && access_rule_matches(rule, client, resolved)) {
      set_flag(matches, rule.action);
    }
  }
  return matches;
}

AccessRuleMatches evaluate_stored_access_rules(const Database& db, const IpAddress& client,
                                               const ResolvedAddressLookup& resolved) {
  return access_verdict_or_denial(read_stored_access_verdict(db, client, resolved));
}

std::optional<AccessRuleMatches> read_stored_access_verdict(const Database& db,
                                                            const IpAddress& client,
                                                            const ResolvedAddressLookup& resolved) {
  const auto rules = load_access_control_rules(db);
  if (!rules) {
    return std::nullopt;
  }
  return evaluate_access_rules(*rules, client, resolved);
}

std::optional<AccessRuleMatches> read_stored_access_verdict(ConnectionLease& lease,
                                                            const IpAddress& client,
                                                            const ResolvedAddressLookup& resolved) {
  const auto rules = load_access_control_rules(lease);
  if (!rules) {
    return std::nullopt;
  }
  return evaluate_access_rules(*rules, client, resolved);
}

AccessRuleMatches access_verdict_or_denial(const std::optional<AccessRuleMatches>& read) {
  if (read) {
    return *read;
  }
  DiagnosticLine("KESTRUM_ACCESS_RULES_UNAVAILABLE denying-login").emit();
  return AccessRuleMatches{.deny_always = true};
}

} // namespace kestrum
