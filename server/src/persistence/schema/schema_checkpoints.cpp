#include "persistence/schema/schema_checkpoints.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "documents/point_settings.hpp"
#include "json/json_value.hpp"
#include "persistence/schema/revision_triggers.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/schema/schema_texts.hpp"

namespace kestrum {
namespace {

namespace text = schema_text;
using Names = std::initializer_list<std::string_view>;

// Ends the enclosing check with the first failure.
#define KESTRUM_CHECK(expr)                                                                        \
  do {                                                                                             \
    if (auto checked_ = (expr); !checked_) {                                                       \
      return std::unexpected(std::move(checked_.error()));                                         \
    }                                                                                              \
  } while (false)

SchemaCheck columns(Connection& c, std::string_view table, Names names) {
  return require_columns(c, table, std::span(names.begin(), names.size()));
}
SchemaCheck columns(Connection& c, std::string_view table,
                    std::span<const std::string_view> names) {
  return require_columns(c, table, names);
}

SchemaCheck table_text(Connection& c, std::string_view table, Names accepted) {
  return check_stored_text(c, "table", table, std::span(accepted.begin(), accepted.size()));
}
SchemaCheck table_text(Connection& c, std::string_view table,
                       std::span<const std::string_view> accepted) {
  return check_stored_text(c, "table", table, accepted);
}
SchemaCheck index_text(Connection& c, std::string_view index, std::string_view accepted) {
  return check_stored_text(c, "index", index, std::span(&accepted, 1));
}
SchemaCheck trigger_texts(Connection& c, std::initializer_list<text::RevisionTriggerSet> sets) {
  for (const text::RevisionTriggerSet& set : sets) {
    for (const text::RevisionTrigger& trigger : text::revision_triggers(set)) {
      const std::string_view accepted = trigger.text;
      KESTRUM_CHECK(check_stored_text(c, "trigger", trigger.name, std::span(&accepted, 1)));
    }
  }
  return {};
}

template <class T, class Read>
SchemaCheck exact_list(Read read, const std::vector<T>& expected) {
  auto rows = read();
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  if (*rows != expected) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

SchemaCheck count_is(Connection& c, std::string_view sql, std::int64_t expected = 0) {
  return check_count(c, sql, expected);
}
SchemaCheck count_is(Connection& c, IntegrityCount probe, std::int64_t expected = 0) {
  return check_count(c, integrity_count_sql(probe), expected);
}

SchemaCheck trigger_exists(Connection& c, std::string_view name) {
  auto exists = schema_object_exists(c, "trigger", name);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  if (!*exists) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

// The stored text of `table` must be one of the later entries of `forms`, from `first`.
SchemaCheck table_text_from(Connection& c, std::string_view table,
                            std::span<const std::string_view> forms, std::size_t first) {
  return table_text(c, table, forms.subspan(first));
}

// ---- the checkpoints, each without what it runs first -------------------------------------

SchemaCheck checks_1(Connection& c) {
  KESTRUM_CHECK(columns(c, "schema_migrations", {"version", "applied_at", "checksum"}));
  KESTRUM_CHECK(
      columns(c, "users",
              {"id", "username", "username_key", "username_key_version", "password_hash",
               "password_kind", "level", "enabled", "created_at", "updated_at", "created_by"}));
  KESTRUM_CHECK(columns(c, "application_secrets", {"name", "secret", "created_at"}));
  return columns(c, "admin_access_policy", {"singleton", "exposure", "password_configured"});
}

SchemaCheck checks_2(Connection& c) {
  return columns(c, "app_settings",
                 {"section", "revision", "json_value", "updated_at", "updated_by"});
}

constexpr std::array<std::string_view, 5> kChannelColumnsV4{"name", "topic", "is_private",
                                                            "min_level", "sort_order"};
constexpr std::array<std::string_view, 6> kChannelColumnsV5{
    "name", "topic", "is_private", "min_level", "sort_order", "member_limit"};
constexpr std::array<std::string_view, 7> kChannelColumnsV24{
    "name", "topic", "is_private", "min_level", "sort_order", "member_limit", "operators_json"};
constexpr std::array<std::string_view, 5> kPolicyColumnsV5{
    "singleton", "revision", "allow_dynamic_create", "max_channels_per_user", "max_channels_total"};

SchemaCheck checks_4(Connection& c) {
  KESTRUM_CHECK(columns(c, "registered_channel_state", {"singleton", "revision"}));
  return columns(c, "registered_channels", kChannelColumnsV4);
}

SchemaCheck checks_5(Connection& c) {
  KESTRUM_CHECK(columns(c, "registered_channels", kChannelColumnsV5));
  return columns(c, "channel_runtime_policy", kPolicyColumnsV5);
}

SchemaCheck checks_6(Connection& c) {
  KESTRUM_CHECK(checks_5(c));
  return columns(c, "channel_runtime_policy",
                 {"singleton", "revision", "allow_dynamic_create", "max_channels_per_user",
                  "max_channels_total", "max_channel_public_bytes"});
}

SchemaCheck checks_8(Connection& c) {
  KESTRUM_CHECK(table_text(c, "user_state", {text::kCreateUserState}));
  KESTRUM_CHECK(exact_list([&] { return read_table_columns(c, "user_state"); },
                           std::vector<TableColumnInfo>{
                               {"user_id", "BLOB", 1, 1},
                               {"generic_wallop_preference", "TEXT", 1, 0},
                           }));
  KESTRUM_CHECK(exact_list([&] { return read_foreign_keys(c, "user_state"); },
                           std::vector<ForeignKeyInfo>{
                               {"users", "user_id", "id", "NO ACTION", "NO ACTION"},
                           }));
  KESTRUM_CHECK(count_is(c, IntegrityCount::InvalidWallopPreferences));
  KESTRUM_CHECK(count_is(c, IntegrityCount::UsersWithoutUserState));
  return count_is(c, IntegrityCount::UserStateWithoutUser);
}

SchemaCheck checks_9(Connection& c) {
  KESTRUM_CHECK(table_text(c, "audit_events", {text::kCreateAuditEvents}));
  KESTRUM_CHECK(
      index_text(c, "audit_events_retention_occurred_at", text::kCreateAuditEventsRetentionIndex));
  KESTRUM_CHECK(exact_list([&] { return read_table_columns(c, "audit_events"); },
                           std::vector<TableColumnInfo>{
                               {"id", "INTEGER", 0, 1},
                               {"occurred_at", "TEXT", 1, 0},
                               {"actor", "TEXT", 1, 0},
                               {"action", "TEXT", 1, 0},
                               {"target", "TEXT", 1, 0},
                               {"outcome", "TEXT", 1, 0},
                               {"details_json", "TEXT", 1, 0},
                           }));
  KESTRUM_CHECK(exact_list([&] { return read_index_list(c, "audit_events"); },
                           std::vector<IndexListEntry>{
                               {"audit_events_retention_occurred_at", 0, "c", 0},
                           }));
  return exact_list([&] { return read_index_columns(c, "audit_events_retention_occurred_at"); },
                    std::vector<IndexColumnInfo>{{0, "occurred_at"}});
}

SchemaCheck checks_10(Connection& c) {
  KESTRUM_CHECK(table_text(c, "metric_buckets", text::kMetricBucketsForms));
  auto stored = read_stored_sql(c, "table", "metric_buckets");
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The column list follows the accepted form found.
  const bool with_kpis = stored->value_or("") == text::kMetricBucketsAfter64;
  KESTRUM_CHECK(index_text(c, "metric_buckets_range", text::kCreateMetricBucketsRangeIndex));
  std::vector<TableColumnInfo> expected{
      {"bucket_start_utc", "INTEGER", 1, 1}, {"bucket_width_seconds", "INTEGER", 1, 2},
      {"cpu_average", "REAL", 1, 0},         {"cpu_maximum", "REAL", 1, 0},
      {"memory_average", "REAL", 1, 0},      {"memory_maximum", "INTEGER", 1, 0},
      {"sample_count", "INTEGER", 1, 0},
  };
  if (with_kpis) {
    for (const auto& column : text::kMetricKpiColumns) {
      expected.push_back({std::string(column.name), std::string(column.type), 0, 0});
    }
  }
  KESTRUM_CHECK(exact_list([&] { return read_table_columns(c, "metric_buckets"); }, expected));
  KESTRUM_CHECK(exact_list([&] { return read_index_list(c, "metric_buckets"); },
                           std::vector<IndexListEntry>{
                               {"metric_buckets_range", 0, "c", 0},
                               {"sqlite_autoindex_metric_buckets_1", 1, "pk", 0},
                           }));
  KESTRUM_CHECK(exact_list([&] { return read_index_columns(c, "metric_buckets_range"); },
                           std::vector<IndexColumnInfo>{
                               {0, "bucket_width_seconds"},
                               {1, "bucket_start_utc"},
                           }));
  return exact_list([&] { return read_index_columns(c, "sqlite_autoindex_metric_buckets_1"); },
                    std::vector<IndexColumnInfo>{
                        {0, "bucket_start_utc"},
                        {1, "bucket_width_seconds"},
                    });
}

SchemaCheck checks_12(Connection& c) {
  auto activity = schema_object_exists(c, "table", "user_activity");
  if (!activity) {
    return std::unexpected(std::move(activity.error()));
  }
  if (*activity) {
    KESTRUM_CHECK(table_text(c, "user_activity", {text::kCreateUserActivity}));
  } else {
    // Only a database past the last-seen unification has dropped the table.
    auto ipv6 = column_exists(c, "user_link_sync", "last_ipv6");
    if (!ipv6) {
      return std::unexpected(std::move(ipv6.error()));
    }
    if (!*ipv6) {
      return std::unexpected(AccountStoreError::invalid_schema());
    }
  }
  KESTRUM_CHECK(table_text(c, "ban_entries", {text::kCreateBanEntries}));
  KESTRUM_CHECK(index_text(c, "ban_entries_banned_at_utc", text::kCreateBanEntriesBannedAtIndex));
  KESTRUM_CHECK(
      columns(c, "ban_entries",
              {"id", "username", "ip_address", "banned_at_utc", "expires_at_utc", "reason"}));
  if (*activity) {
    KESTRUM_CHECK(columns(c, "user_activity",
                          {"user_id", "transfer_bytes", "last_ip_address", "last_visit_utc"}));
    KESTRUM_CHECK(count_is(c, IntegrityCount::UsersWithoutActivity));
  }
  return {};
}

SchemaCheck checks_13(Connection& c) {
  KESTRUM_CHECK(table_text(c, "admin_read_revisions", {text::kCreateAdminReadRevisions}));
  KESTRUM_CHECK(trigger_texts(c, {text::kAdminReadUsersTriggers, text::kAdminReadBansTriggers}));
  return count_is(c,
                  "SELECT COUNT(*) FROM admin_read_revisions WHERE scope IN ('users', 'bans') "
                  "AND revision >= 0",
                  2);
}

SchemaCheck checks_14(Connection& c) {
  return columns(c, "linked_servers", {"hostname", "port", "enabled", "password_ciphertext"});
}

SchemaCheck checks_15(Connection& c) {
  KESTRUM_CHECK(trigger_texts(c, {text::kAdminReadLinkedServersTriggers}));
  return count_is(c,
                  "SELECT COUNT(*) FROM admin_read_revisions WHERE scope = 'linked_servers' AND "
                  "revision >= 0",
                  1);
}

SchemaCheck checks_16(Connection& c) {
  KESTRUM_CHECK(table_text(c, "user_link_sync", text::kUserLinkSyncForms));
  KESTRUM_CHECK(table_text(c, "ban_link_sync", {text::kCreateBanLinkSync}));
  KESTRUM_CHECK(columns(c, "user_link_sync",
                        {"user_id", "password_ciphertext", "downloads", "uploads", "last_seen",
                         "state_bits", "created", "created_by", "last_set_by"}));
  KESTRUM_CHECK(columns(
      c, "ban_link_sync",
      {"ban_id", "admin", "banned_at", "expires_at", "last_attempt", "using_value", "tries"}));
  KESTRUM_CHECK(count_is(c, IntegrityCount::UsersWithoutLinkSync));
  return count_is(c, IntegrityCount::BansWithoutLinkSync);
}

SchemaCheck checks_17(Connection& c) {
  return trigger_texts(c, {text::kLinkSyncUsersTriggers, text::kLinkSyncBansTriggers});
}

SchemaCheck checks_18(Connection& c) {
  KESTRUM_CHECK(table_text(c, "linked_servers", text::kLinkedServersForms));
  KESTRUM_CHECK(table_text(c, "server_link_settings", text::kServerLinkSettingsForms));
  return count_is(c, IntegrityCount::ServerLinkSettingsRow, 1);
}

SchemaCheck checks_19(Connection& c) {
  KESTRUM_CHECK(table_text(c, "registration_presence", {text::kCreateRegistrationPresence}));
  KESTRUM_CHECK(trigger_texts(c, {text::kRegistrationPresenceTriggers}));
  KESTRUM_CHECK(count_is(c, IntegrityCount::UsersWithoutPresence));
  KESTRUM_CHECK(count_is(c, IntegrityCount::PresenceWithoutUser));
  return check_foreign_keys(c);
}

SchemaCheck checks_23(Connection& c) {
  KESTRUM_CHECK(table_text(c, "point_accounts", {text::kCreatePointAccounts}));
  KESTRUM_CHECK(count_is(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN "
                            "('point_transactions', 'point_transactions_from_history', "
                            "'point_transactions_to_history', 'point_history_revisions')"));
  auto points = read_settings_section_row(c, "points");
  if (!points) {
    return std::unexpected(std::move(points.error()));
  }
  if (!points->has_value() || (*points)->revision < 0) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  auto document = JsonValue::from_json_text((*points)->json_value);
  if (!document || document->if_object() == nullptr || document->if_object()->empty()) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  KESTRUM_CHECK(count_is(c, IntegrityCount::UsersWithoutPointAccount));
  return count_is(c, IntegrityCount::PointAccountsWithoutUser);
}

SchemaCheck checks_24(Connection& c) {
  KESTRUM_CHECK(columns(c, "registered_channels", kChannelColumnsV24));
  return check_column_definition(c, "registered_channels", "operators_json", "TEXT", true, "'[]'");
}

SchemaCheck checks_25(Connection& c) {
  KESTRUM_CHECK(checks_24(c));
  KESTRUM_CHECK(columns(c, "channel_bans", {"channel_name", "ban", "sort_order"}));
  return table_text(c, "channel_bans", {text::kCreateChannelBans});
}

SchemaCheck checks_26(Connection& c) {
  KESTRUM_CHECK(columns(c, "registered_channels",
                        {"name", "topic", "is_private", "min_level", "sort_order", "member_limit",
                         "operators_json", "is_moderated", "is_topic_changeable"}));
  KESTRUM_CHECK(
      check_column_definition(c, "registered_channels", "is_moderated", "INTEGER", true, "0"));
  return check_column_definition(c, "registered_channels", "is_topic_changeable", "INTEGER", true,
                                 "0");
}

SchemaCheck checks_27(Connection& c) {
  KESTRUM_CHECK(columns(c, "registered_channels", {"voices_json"}));
  return check_column_definition(c, "registered_channels", "voices_json", "TEXT", true, "'[]'");
}

SchemaCheck checks_28(Connection& c) {
  KESTRUM_CHECK(checks_27(c));
  KESTRUM_CHECK(columns(c, "friend_accounts", {"account_id"}));
  return trigger_texts(c, {text::kFriendAccountsTriggers});
}

SchemaCheck checks_29(Connection& c) {
  KESTRUM_CHECK(table_text_from(c, "linked_servers", text::kLinkedServersForms, 1));
  return table_text_from(c, "server_link_settings", text::kServerLinkSettingsForms, 1);
}

SchemaCheck checks_30(Connection& c) {
  KESTRUM_CHECK(table_text_from(c, "user_link_sync", text::kUserLinkSyncForms, 1));
  KESTRUM_CHECK(columns(c, "user_link_sync", {"credential_encoding"}));
  return check_column_definition(c, "user_link_sync", "credential_encoding", "TEXT", true, "'raw'");
}

SchemaCheck checks_31(Connection& c) {
  KESTRUM_CHECK(columns(c, "server_link_settings", {"accept_remote_users"}));
  return check_column_definition(c, "server_link_settings", "accept_remote_users", "INTEGER", true,
                                 "1");
}

SchemaCheck checks_32(Connection& c) {
  KESTRUM_CHECK(checks_31(c));
  return columns(c, "announcement_delivery", {"subject_key", "sent_count", "last_sent_at"});
}

SchemaCheck checks_33(Connection& c) {
  KESTRUM_CHECK(trigger_exists(c, "users_announcement_sender_insert"));
  return trigger_exists(c, "users_announcement_sender_update");
}

SchemaCheck checks_36(Connection& c) {
  return columns(c, "client_software_stats", {"normalized_key", "display_name", "login_count"});
}

SchemaCheck checks_37(Connection& c) {
  KESTRUM_CHECK(checks_36(c));
  KESTRUM_CHECK(columns(c, "registered_channels", {"motd"}));
  return check_column_definition(c, "registered_channels", "motd", "TEXT", true, "''");
}

SchemaCheck checks_38(Connection& c) {
  return columns(c, "filename_block_rules", {"sort_order", "rule_text"});
}

constexpr std::array<std::string_view, 6> kLinkSettingsColumnsV39{
    "hub_mode",         "sync_bans",           "sync_registered",
    "redirect_enabled", "accept_remote_users", "sync_blocks"};

SchemaCheck checks_39(Connection& c) {
  KESTRUM_CHECK(checks_38(c));
  return columns(c, "server_link_settings", kLinkSettingsColumnsV39);
}

SchemaCheck checks_40(Connection& c) {
  KESTRUM_CHECK(checks_39(c));
  return columns(c, "server_link_settings",
                 {"hub_mode", "sync_bans", "sync_registered", "redirect_enabled",
                  "accept_remote_users", "sync_blocks", "max_direct_links"});
}

SchemaCheck checks_41(Connection& c) {
  return columns(c, "msgserv_messages",
                 {"id", "recipient", "unread", "stamp_date", "stamp_time", "sender", "body"});
}

SchemaCheck checks_42(Connection& c) {
  KESTRUM_CHECK(checks_41(c));
  return columns(c, "password_deny_entries", {"sort_order", "password_text"});
}

SchemaCheck checks_43(Connection& c) {
  KESTRUM_CHECK(checks_42(c));
  return columns(c, "user_id_deny_entries", {"sort_order", "fragment_text"});
}

SchemaCheck checks_59(Connection& c) {
  constexpr std::array<std::string_view, 7> kSmtpColumns{
      "singleton",          "host", "port", "transport_security", "auth_mode", "username",
      "password_ciphertext"};
  KESTRUM_CHECK(columns(c, "registered_channels", {"is_anonymous", "anonymous_label"}));
  KESTRUM_CHECK(
      columns(c, "channel_runtime_policy", {"anonymous_leech_identity", "anonymous_user_cap"}));
  KESTRUM_CHECK(
      columns(c, "login_consent", {"subject_key", "approved_at", "mistyped", "banned_until"}));
  KESTRUM_CHECK(columns(c, "smtp_settings", kSmtpColumns));
  KESTRUM_CHECK(columns(c, "access_control_rules", {"id", "value", "kind", "action", "enabled"}));
  KESTRUM_CHECK(columns(c, "access_ban_provenance", {"ban_id", "rule_id"}));
  KESTRUM_CHECK(
      columns(c, "generated_password_settings",
              {"singleton", "enabled", "mark_consented", "secret_ciphertext", "updated_at"}));
  KESTRUM_CHECK(
      columns(c, "account_recovery_emails", {"user_id", "address", "updated_at", "updated_by"}));
  KESTRUM_CHECK(columns(c, "password_reissue_pending",
                        {"user_id", "temporary_hash", "issued_at", "expires_at", "issued_by"}));
  KESTRUM_CHECK(columns(c, "smtp_settings",
                        {"singleton", "host", "port", "transport_security", "auth_mode", "username",
                         "password_ciphertext", "sender_address"}));
  KESTRUM_CHECK(columns(c, "server_link_settings",
                        {"hub_mode", "sync_bans", "sync_registered", "redirect_enabled",
                         "accept_remote_users", "sync_blocks", "max_direct_links", "meta_ports"}));
  KESTRUM_CHECK(columns(c, "linked_servers",
                        {"hostname", "port", "enabled", "password_ciphertext", "lan_override_ip",
                         "compression_mode", "auto_reconnect", "reconnect_seconds",
                         "redirect_target", "comment", "auth_mode", "remote_password_ciphertext"}));
  KESTRUM_CHECK(columns(c, "linked_servers", {"alias"}));
  return columns(c, "linked_servers", {"network_build"});
}

SchemaCheck checks_60(Connection& c) {
  auto points = read_settings_section_row(c, "points");
  if (!points) {
    return std::unexpected(std::move(points.error()));
  }
  if (!points->has_value()) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  auto settings = PointSettings::from_json_text((*points)->json_value);
  if (!settings || !validate_point_settings(*settings)) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return {};
}

SchemaCheck checks_61(Connection& c) {
  return table_text(c, "guild_peers", {text::kCreateGuildPeers});
}

SchemaCheck checks_62(Connection& c) {
  return table_text(c, "admin_access_policy", {text::kAdminAccessPolicyAfter62});
}

SchemaCheck checks_63(Connection& c) {
  KESTRUM_CHECK(count_is(c, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'user_activity'"));
  KESTRUM_CHECK(table_text(c, "user_link_sync",
                           {text::kUserLinkSyncAfter63, text::kUserLinkSyncAfter69}));
  return check_column_definition(c, "user_link_sync", "last_ipv6", "TEXT", false, std::nullopt);
}

SchemaCheck checks_64(Connection& c) {
  return table_text(c, "metric_buckets", {text::kMetricBucketsAfter64});
}

SchemaCheck checks_65(Connection& c) {
  return table_text(c, "user_online_rates", {text::kCreateUserOnlineRates});
}

SchemaCheck checks_66(Connection& c) {
  return table_text(c, "linked_servers", {text::kLinkedServersAfter66});
}

SchemaCheck checks_67(Connection& c) {
  return columns(c, "users", {"deleted_at", "deleted_by"});
}

SchemaCheck checks_69(Connection& c) {
  KESTRUM_CHECK(table_text(c, "user_link_sync", {text::kUserLinkSyncAfter69}));
  return columns(c, "user_link_sync", {"changed_at", "claimed_at", "registered_at"});
}

// The checkpoint that runs before each one (0: none).
int runs_first(int version) {
  switch (version) {
  case 16:
    return 10; // and 9, see verify_schema_checkpoint
  case 17:
    return 16;
  case 18:
    return 17;
  case 19:
    return 18;
  case 23:
    return 19;
  case 24:
  case 25:
    return 23;
  case 26:
    return 25;
  case 27:
  case 28:
    return 26;
  case 29:
    return 28;
  case 30:
    return 29;
  case 31:
  case 32:
    return 30;
  case 33:
    return 32;
  case 36:
  case 37:
    return 33;
  case 38:
  case 39:
  case 40:
    return 37;
  case 41:
  case 42:
  case 43:
    return 40;
  case 59:
    return 43;
  case 69:
    return 67;
  default:
    return version >= 60 && version <= 67 ? version - 1 : 0;
  }
}

SchemaCheck own_checks(Connection& c, int version) {
  switch (version) {
  case 1:
    return checks_1(c);
  case 2:
    return checks_2(c);
  case 4:
    return checks_4(c);
  case 5:
    return checks_5(c);
  case 6:
    return checks_6(c);
  case 8:
    return checks_8(c);
  case 9:
    return checks_9(c);
  case 10:
    return checks_10(c);
  case 12:
    return checks_12(c);
  case 13:
    return checks_13(c);
  case 14:
    return checks_14(c);
  case 15:
    return checks_15(c);
  case 16:
    return checks_16(c);
  case 17:
    return checks_17(c);
  case 18:
    return checks_18(c);
  case 19:
    return checks_19(c);
  case 23:
    return checks_23(c);
  case 24:
    return checks_24(c);
  case 25:
    return checks_25(c);
  case 26:
    return checks_26(c);
  case 27:
    return checks_27(c);
  case 28:
    return checks_28(c);
  case 29:
    return checks_29(c);
  case 30:
    return checks_30(c);
  case 31:
    return checks_31(c);
  case 32:
    return checks_32(c);
  case 33:
    return checks_33(c);
  case 36:
    return checks_36(c);
  case 37:
    return checks_37(c);
  case 38:
    return checks_38(c);
  case 39:
    return checks_39(c);
  case 40:
    return checks_40(c);
  case 41:
    return checks_41(c);
  case 42:
    return checks_42(c);
  case 43:
    return checks_43(c);
  case 59:
    return checks_59(c);
  case 60:
    return checks_60(c);
  case 61:
    return checks_61(c);
  case 62:
    return checks_62(c);
  case 63:
    return checks_63(c);
  case 64:
    return checks_64(c);
  case 65:
    return checks_65(c);
  case 66:
    return checks_66(c);
  case 67:
    return checks_67(c);
  case 69:
    return checks_69(c);
  default:
    throw std::logic_error(fmt::format("no schema checkpoint {}", version));
  }
}

} // namespace

SchemaCheck verify_schema_checkpoint(Connection& connection, int version) {
  // Checkpoint 16 runs two earlier ones; every other runs at most one, and the chain
  // ends at a checkpoint that runs none.
  if (version == 16) {
    KESTRUM_CHECK(verify_schema_checkpoint(connection, 9));
  }
  if (const int first = runs_first(version); first != 0) {
    KESTRUM_CHECK(verify_schema_checkpoint(connection, first));
  }
  return own_checks(connection, version);
}

#undef KESTRUM_CHECK

} // namespace kestrum
