#include "persistence/access_control_rules.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "persistence/account_rows.hpp"
#include "persistence/column_reader.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 4> kActionWords{"deny-always", "deny-bad-auth",
                                                       "clear-consent", "reflect-ban"};

constexpr std::string_view kAllRules =
    "SELECT id, value, kind, action, enabled FROM access_control_rules ORDER BY id";

} // namespace

std::string_view access_rule_action_word(AccessRuleAction action) noexcept {
  const auto index = static_cast<std::size_t>(action);
  return index < kActionWords.size() ? kActionWords[index] : std::string_view();
}

std::optional<AccessRuleAction> parse_access_action(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kActionWords.size(); ++i) {
    if (kActionWords[i] == word) {
      return static_cast<AccessRuleAction>(i);
    }
  }
  return std::nullopt;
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
  auto statement = (*connection)->prepare(kAllRules);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return collect_rows(*statement, read_access_control_rule);
}

} // namespace kestrum
