#include "persistence/access/access_control_rules.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/enum_words.hpp"
#include "core/text_trim.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kAllRules =
    "SELECT id, value, kind, action, enabled FROM access_control_rules ORDER BY id";
constexpr std::string_view kOneRule =
    "SELECT id, value, kind, action, enabled FROM access_control_rules WHERE id = ?1";

// The longest value a rule keeps, in bytes of UTF-8.
constexpr std::size_t kMaxRuleValueBytes = 255;

std::unexpected<AccessControlStoreError> rule_store_failure(AccountStoreError error) {
  return std::unexpected(AccessControlStoreError{AccessControlStoreError::Kind::Store,
                                                 AccessRuleValueError::Invalid, std::move(error)});
}

std::unexpected<AccessControlStoreError> invalid_rule(AccessRuleValueError error) {
  return std::unexpected(
      AccessControlStoreError{AccessControlStoreError::Kind::InvalidRule, error, {}});
}

// The rule of one id on `connection`; none when no row comes back or anything fails
// (a delete then leaves the table alone).
std::optional<AccessControlRule> read_rule_by_id(Connection& connection, std::int64_t id) {
  auto rows = query_rows(connection, kOneRule, read_access_control_rule, id);
  if (!rows || rows->empty()) {
    return std::nullopt;
  }
  return std::move(rows->front());
}

} // namespace

std::string_view access_rule_action_word(AccessRuleAction action) noexcept {
  return enum_word(kAccessRuleActionWords, action);
}

std::optional<AccessRuleAction> parse_access_action(std::string_view word) noexcept {
  return enum_of_word<AccessRuleAction>(kAccessRuleActionWords, word);
}

std::expected<AccessControlRule, AccountStoreError> read_access_control_rule(const Statement& row) {
  ColumnReader r(row);
  AccessControlRule rule;
  rule.id = r.integer(0);
  rule.value = r.text(1);
  const std::string kind = r.text(2);
  const std::string action = r.text(3);
  rule.enabled = r.boolean(4);
  auto read = r.finish<AccessControlRule, AccountStoreError>(std::move(rule));
  if (!read) {
    return read;
  }
  const auto parsed_kind = parse_access_kind(kind);
  const auto parsed_action = parse_access_action(action);
  if (!parsed_kind || !parsed_action) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidSchema));
  }
  read->kind = *parsed_kind;
  read->action = *parsed_action;
  return read;
}

std::expected<std::vector<AccessControlRule>, AccountStoreError>
load_access_control_rules(const Database& db) {
  auto connection = db.lease_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return load_access_control_rules(*connection);
}

std::expected<std::vector<AccessControlRule>, AccountStoreError>
load_access_control_rules(ConnectionLease& lease) {
  return query_rows(lease, kAllRules, read_access_control_rule);
}

std::expected<AccessControlRule, AccessControlStoreError>
insert_access_control_rule(const Database& db, std::string_view value, AccessRuleAction action,
                           bool enabled) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.size() > kMaxRuleValueBytes) {
    return invalid_rule(AccessRuleValueError::Invalid);
  }
  // The canonical text only validates the value and names its kind; the rule keeps
  // the text as entered, and whoever matches derives the canonical form again.
  const auto canonical = canonical_ip_text(trimmed);
  if (!canonical) {
    return invalid_rule(canonical.error());
  }
  auto connection = db.open_connection();
  if (!connection) {
    return rule_store_failure(std::move(connection.error()));
  }
  const auto inserted = execute(
      *connection,
      "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES (?1, ?2, ?3, ?4)",
      trimmed, access_rule_kind_word(canonical->kind), access_rule_action_word(action),
      flag_column(enabled));
  if (!inserted) {
    return rule_store_failure(inserted.error());
  }
  return AccessControlRule{connection->last_insert_rowid(), std::string(trimmed), canonical->kind,
                           action, enabled};
}

std::expected<bool, AccountStoreError> set_access_control_rule_enabled(const Database& db,
                                                                       std::int64_t id,
                                                                       bool enabled) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  const auto updated =
      execute_counted(*connection, "UPDATE access_control_rules SET enabled = ?1 WHERE id = ?2",
                      flag_column(enabled), id);
  if (!updated) {
    return std::unexpected(AccountStoreError(updated.error()));
  }
  return *updated == 1;
}

std::expected<std::optional<AccessControlRule>, AccountStoreError>
delete_access_control_rule(const Database& db, std::int64_t id) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  std::optional<AccessControlRule> rule = read_rule_by_id(*connection, id);
  if (!rule) {
    return std::nullopt;
  }
  const auto deleted = execute(*connection, "DELETE FROM access_control_rules WHERE id = ?1", id);
  if (!deleted) {
    return std::unexpected(AccountStoreError(deleted.error()));
  }
  return rule;
}

std::expected<bool, AccountStoreError> insert_reflected_ban(const Database& db,
                                                            const IpAddress& address,
                                                            std::string_view admin,
                                                            std::string_view reason,
                                                            std::int64_t now) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t expires_at =
      now > kLatest - kReflectedBanSeconds ? kLatest : now + kReflectedBanSeconds;
  std::optional<std::string> id = random_uuid_v4();
  auto banned_text = format_utc_timestamp(now);
  auto expires_text = format_utc_timestamp(expires_at);
  if (!id) {
    return store_failure(AccountStoreError::Kind::Encryption);
  }
  if (!banned_text) {
    return std::unexpected(std::move(banned_text.error()));
  }
  if (!expires_text) {
    return std::unexpected(std::move(expires_text.error()));
  }
  NewBan ban;
  ban.id = std::move(*id);
  ban.ip_address = ip_address_text(address);
  ban.admin = std::string(admin);
  ban.reason = std::string(reason);
  ban.banned_at = now;
  ban.banned_at_utc = std::move(*banned_text);
  ban.expires_at = expires_at;
  ban.expires_at_utc = std::move(*expires_text);
  const auto inserted = insert_ban(db, ban);
  if (inserted) {
    return true;
  }
  if (inserted.error().kind == AccountStoreError::Kind::BanAlreadyExists) {
    return false;
  }
  return std::unexpected(inserted.error());
}

} // namespace kestrum
