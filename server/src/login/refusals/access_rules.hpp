#pragma once

// Which access-control actions apply to a connecting client's address. The login intake
// asks this for every client and applies the flags (refuse, refuse on failed
// authentication, clear consent, record an address ban).
//
// A rule matches by its value, classified again by `canonical_ip_text` each time (a
// value it refuses is skipped): an address, address block or netmask by
// `parse_address_mask` (an address of the other family never matches, so an IPv4 rule
// does not match an IPv4-mapped IPv6 client); a host name when the client equals one of
// the addresses that name last resolved to, of the same family. Disabled rules are
// skipped. Every rule is evaluated, so the result does not depend on the rules' order
// and several flags can be set at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/network_address.hpp"
#include "persistence/access/access_control_rules.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// One flag per action; all false when no rule matches.
struct AccessRuleMatches {
  bool deny_always = false;
  bool deny_bad_auth = false;
  bool clear_consent = false;
  bool reflect_ban = false;

  friend bool operator==(const AccessRuleMatches&, const AccessRuleMatches&) = default;
};

// The addresses a host-name rule resolved to, by rule id: a copy of the list the
// resolution task keeps (empty when the rule has none). An empty function stands for
// a service without resolutions.
using ResolvedAddressLookup = std::function<std::vector<IpAddress>(std::int64_t rule_id)>;

// Whether `client` matches the value of `rule` (its enabled flag and action are not
// looked at). Pure apart from the lookup.
[[nodiscard]] bool access_rule_matches(const AccessControlRule& rule, const IpAddress& client,
                                       const ResolvedAddressLookup& resolved);

// Pure apart from the lookup; never fails.
[[nodiscard]] AccessRuleMatches evaluate_access_rules(std::span<const AccessControlRule> rules,
                                                      const IpAddress& client,
                                                      const ResolvedAddressLookup& resolved);

// Loads the rules (blocking) and evaluates them. Rules that cannot be read deny the
// login: the line "KESTRUM_ACCESS_RULES_UNAVAILABLE denying-login" is written and the
// answer is `deny_always` alone, so a broken table never lets a denied source in.
[[nodiscard]] AccessRuleMatches evaluate_stored_access_rules(const Database& db,
                                                             const IpAddress& client,
                                                             const ResolvedAddressLookup& resolved);

// The two halves of evaluate_stored_access_rules, for a caller that reads the rules in
// one thread and acts on the verdict in another: the verdict (blocking), none when the
// rules cannot be read; and the verdict to act on, which for unreadable rules denies
// with its line.
[[nodiscard]] std::optional<AccessRuleMatches>
read_stored_access_verdict(const Database& db, const IpAddress& client,
                           const ResolvedAddressLookup& resolved);
// The verdict read on `lease`, inside its transaction when it has one.
[[nodiscard]] std::optional<AccessRuleMatches>
read_stored_access_verdict(ConnectionLease& lease, const IpAddress& client,
                           const ResolvedAddressLookup& resolved);
[[nodiscard]] AccessRuleMatches access_verdict_or_denial(const std::optional<AccessRuleMatches>& read);

} // namespace kestrum
