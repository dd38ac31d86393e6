#pragma once

// The access-control rules of `access_control_rules`: the list the login intake
// evaluates for each connecting client (access_rules.hpp) and the administration edits.
// Each rule names a source (`value`, the text as the administrator entered it, trimmed),
// the `kind` derived from it when it was added, an action and whether it is enabled.
// Rules are never edited in place: they are added, switched and deleted, and every
// reader loads the table again, so a change counts from the next login check. Ids come
// from AUTOINCREMENT and are never reused.
//
// Blocking: each call opens its own short-lived connection and the store keeps no
// state, so calls from any thread may run at once (SQLite orders their writes).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/access_control_rule.hpp"
#include "core/canonical_ip_text.hpp"
#include "core/network_address.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

[[nodiscard]] std::string_view access_rule_action_word(AccessRuleAction action) noexcept;
// The action of an exact (case-sensitive) stored word, or none.
[[nodiscard]] std::optional<AccessRuleAction> parse_access_action(std::string_view word) noexcept;

// One row of "SELECT id, value, kind, action, enabled ...": a column of the wrong class
// is `Storage`; a kind or action word that is not one of the listed words (the table's
// CHECK constraints keep them out) is `InvalidSchema`. Any non-zero `enabled` is true.
[[nodiscard]] std::expected<AccessControlRule, AccountStoreError>
read_access_control_rule(const Statement& row);

// Every rule in ascending id order. One unreadable row fails the whole list, so a
// caller never acts on part of the rules.
[[nodiscard]] std::expected<std::vector<AccessControlRule>, AccountStoreError>
load_access_control_rules(const Database& db);
// The same on `lease`, inside its transaction when it has one.
[[nodiscard]] std::expected<std::vector<AccessControlRule>, AccountStoreError>
load_access_control_rules(ConnectionLease& lease);

// Why a rule could not be added: its value was refused (`value_error`), or the store
// failed (`store`: the connection or a statement).
struct AccessControlStoreError {
  enum class Kind : std::uint8_t { InvalidRule, Store };
  Kind kind = Kind::Store;
  AccessRuleValueError value_error = AccessRuleValueError::Invalid; // InvalidRule
  AccountStoreError store;                                          // Store

  friend bool operator==(const AccessControlStoreError&, const AccessControlStoreError&) = default;
};

// Adds a rule. The value is trimmed of white space; longer than 255 bytes, or refused
// by canonical_ip_text, it is InvalidRule (Empty for nothing but white space) and
// nothing is stored. The trimmed text is stored as entered (a netmask keeps its dotted
// mask) with the kind canonical_ip_text derived. Answers the stored rule.
[[nodiscard]] std::expected<AccessControlRule, AccessControlStoreError>
insert_access_control_rule(const Database& db, std::string_view value, AccessRuleAction action,
                           bool enabled);

// Switches a rule on or off: true when the rule exists (also when it already had that
// state), false when no rule has the id.
[[nodiscard]] std::expected<bool, AccountStoreError>
set_access_control_rule_enabled(const Database& db, std::int64_t id, bool enabled);

// Deletes a rule and answers it as it was; none when no rule with the id could be read
// (then nothing is deleted). The bans a reflect-ban rule caused stay in force.
[[nodiscard]] std::expected<std::optional<AccessControlRule>, AccountStoreError>
delete_access_control_rule(const Database& db, std::int64_t id);

inline constexpr std::int64_t kReflectedBanSeconds = 604800;

// Records the address ban of a reflect-ban rule: `address` (standard text) banned at
// `now` (Unix seconds) for seven days (the end saturating), with `reason` and `admin` as
// its setter, through insert_ban. True when a new ban was stored, false when the same
// ban already existed; any other error of the ban store is returned.
[[nodiscard]] std::expected<bool, AccountStoreError>
insert_reflected_ban(const Database& db, const IpAddress& address, std::string_view admin,
                     std::string_view reason, std::int64_t now);

} // namespace kestrum
