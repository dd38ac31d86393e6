#pragma once

// Reading the access-control rules of `access_control_rules`: the list the login intake
// evaluates for each connecting client (access_rules.hpp). Each rule names a source
// (`value`, the text as the administrator entered it, trimmed), the `kind` derived from
// it when it was added, an action and whether it is enabled.
//
// Blocking: each call opens its own short-lived connection. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canonical_ip_text.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// What a login from a matching source gets; stored by word, in this order.
enum class AccessRuleAction : std::uint8_t {
  DenyAlways,   // "deny-always": the login is refused
  DenyBadAuth,  // "deny-bad-auth": refused only when its authentication fails
  ClearConsent, // "clear-consent": the recorded consent is asked for again
  ReflectBan,   // "reflect-ban": an address ban for the source is recorded
};

[[nodiscard]] std::string_view access_rule_action_word(AccessRuleAction action) noexcept;
// The action of an exact (case-sensitive) stored word, or none.
[[nodiscard]] std::optional<AccessRuleAction> parse_access_action(std::string_view word) noexcept;

struct AccessControlRule {
  std::int64_t id = 0;
  std::string value;
  AccessRuleKind kind = AccessRuleKind::HostName;
  AccessRuleAction action = AccessRuleAction::DenyAlways;
  bool enabled = false;

  friend bool operator==(const AccessControlRule&, const AccessControlRule&) = default;
};

// One row of "SELECT id, value, kind, action, enabled ...": a column of the wrong class
// is `Storage`; a kind or action word that is not one of the listed words (the table's
// CHECK constraints keep them out) is `InvalidSchema`. Any non-zero `enabled` is true.
[[nodiscard]] std::expected<AccessControlRule, AccountStoreError>
read_access_control_rule(const Statement& row);

// Every rule in ascending id order. One unreadable row fails the whole list, so a
// caller never acts on part of the rules.
[[nodiscard]] std::expected<std::vector<AccessControlRule>, AccountStoreError>
load_access_control_rules(const Database& db);

} // namespace kestrum
