/*
 * Applies the schema change of a single migration: run_migration_step passes the version to
 * dispatch, which runs its statements directly or through a step function. Small helpers run
 * statement lists and add objects or columns that may already exist, and the first failure ends
 * the step. Steps neither open a transaction nor write the ledger; the migration runner does both,
 * and a step that fails halfway depends on its rollback. Each step builds on the schema left by
 * the lower versions, so they must run in ascending order.
 */
#include "persistence/database/migration_steps.hpp"

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "persistence/schema/revision_triggers.hpp"
#include "persistence/schema/schema_checkpoints.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/schema/schema_texts.hpp"

namespace kestrum {
namespace {

namespace text = schema_text;
using Step = std::expected<void, AccountStoreError>;

// Ends the enclosing step with the first failure.
#define KESTRUM_STEP(expr)                                                                         \
  do {                                                                                             \
    if (auto stepped_ = (expr); !stepped_) {                                                       \
      return std::unexpected(std::move(stepped_.error()));                                         \
    }                                                                                              \
  } while (false)

// Runs each statement in order; the texts of CREATE and ALTER statements are what SQLite
// stores, so each is run exactly as written.
Step run_all(Connection& c, std::initializer_list<std::string_view> statements) {
  for (std::string_view statement : statements) {
    // Statements before the failing one have already taken effect and are not undone here; the
    // caller's transaction has to roll them back.
    if (auto ran = c.exec(statement); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  return {};
}

// A list of one, so that a single statement reports its error in the same way as a sequence.
Step run(Connection& c, std::string_view statement) {
  return run_all(c, {statement});
}

// Creates `name` with `statement` unless an object of that type and name exists.
Step create_unless_present(Connection& c, std::string_view type, std::string_view name,
                           std::string_view statement) {
  auto exists = schema_object_exists(c, type, name);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  // Only type and name are probed: an object of that name with a different definition is left as
  // it is and counts as present.
  return *exists ? Step{} : run(c, statement);
}

// Creates every trigger of each set.
Step create_revision_triggers(Connection& c,
                              std::initializer_list<text::RevisionTriggerSet> sets) {
  for (const text::RevisionTriggerSet& set : sets) {
    for (const text::RevisionTrigger& trigger : text::revision_triggers(set)) {
      // Plain creation, with no probe: a trigger whose name is already taken fails the step. Step
      // 28, where some may exist, uses create_unless_present instead.
      KESTRUM_STEP(run(c, trigger.text));
    }
  }
  return {};
}

// Creates a table with `statement` unless its presence probe counts exactly 1.
Step create_unless_counted(Connection& c, IntegrityCount presence, std::string_view statement) {
  auto count = count_rows(c, presence);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return *count == 1 ? Step{} : run(c, statement);
}

// Adds a column with `statement` unless `table` already has it.
Step add_column_unless_present(Connection& c, std::string_view table, std::string_view column,
                               std::string_view statement) {
  auto exists = column_exists(c, table, column);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  return *exists ? Step{} : run(c, statement);
}

// Versions 24 and 27: a column that is already there is proved by the step's own
// checkpoint instead of being added again.
Step add_channel_json_column(Connection& c, std::string_view column, int checkpoint,
                             std::string_view statement) {
  auto exists = column_exists(c, "registered_channels", column);
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  // A column added here is not verified at this point, since the runner verifies checkpoint 24 or
  // 27 right after the step in either case.
  return *exists ? verify_schema_checkpoint(c, checkpoint) : run(c, statement);
}

// Seeds the one policy row: loopback exposure and no password configured. Step 62 copies this row
// into the table that replaces this one.
Step step_1(Connection& c) {
  return run_all(c, {text::kCreateUsers, text::kCreateApplicationSecrets,
                     text::kCreateAdminAccessPolicyV1,
                     "INSERT INTO admin_access_policy (singleton, exposure, password_configured) "
                     "VALUES (1, 'loopback', 0)"});
}

// The state table gets its single row at revision 1 straight away, while the channel table starts
// empty.
Step step_4(Connection& c) {
  return run_all(c, {text::kCreateRegisteredChannelState,
                     "INSERT INTO registered_channel_state (singleton, revision) VALUES (1, 1)",
                     text::kCreateRegisteredChannels});
}

// Adds the member limit to the channels of step 4 and seeds the one policy row at revision 1, with
// dynamic channel creation off.
Step step_5(Connection& c) {
  KESTRUM_STEP(
      run_all(c, {text::kAddRegisteredChannelsMemberLimit, text::kCreateChannelRuntimePolicy}));
  auto insert =
      c.prepare("INSERT INTO channel_runtime_policy (singleton, revision, allow_dynamic_create, "
                "max_channels_per_user, max_channels_total) VALUES (1, 1, 0, ?1, ?2)");
  if (!insert) {
    return std::unexpected(std::move(insert.error()));
  }
  // The values follow the column order of the INSERT: ?1 is max_channels_per_user (10) and ?2 is
  // max_channels_total (100).
  if (auto bound = insert->bind_all(10, 100); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto ran = insert->run(); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

// Gives each existing user an activity row. Only user_id is named, so the other columns take the
// defaults of the table. Step 63 later moves the visit times elsewhere and drops this table.
Step step_12(Connection& c) {
  return run_all(c, {text::kCreateUserActivity,
                     "INSERT INTO user_activity (user_id) SELECT users.id FROM users",
                     text::kCreateBanEntries, text::kCreateBanEntriesBannedAtIndex});
}

// Both scope rows are in place at revision 0 before the first trigger is created.
Step step_13(Connection& c) {
  KESTRUM_STEP(run_all(c, {text::kCreateAdminReadRevisions,
                           "INSERT INTO admin_read_revisions (scope, revision) VALUES ('users', "
                           "0), ('bans', 0)"}));
  return create_revision_triggers(c, {text::kAdminReadUsersTriggers, text::kAdminReadBansTriggers});
}

// Adds a third scope to the table of step 13, then the triggers for the linked_servers table that
// version 14 has just created.
Step step_15(Connection& c) {
  KESTRUM_STEP(run(c, "INSERT INTO admin_read_revisions (scope, revision) VALUES "
                      "('linked_servers', 0)"));
  return create_revision_triggers(c, {text::kAdminReadLinkedServersTriggers});
}

// Gives each existing user and ban a synchronisation row. No password ciphertext is known yet, so
// it starts as NULL, and created_by fills both created_by and last_set_by. The triggers of step 17
// do not exist yet, so this copy fires none of them.
Step step_16(Connection& c) {
  return run_all(c, {text::kCreateUserLinkSync, text::kCreateBanLinkSync,
                     "INSERT INTO user_link_sync (user_id, password_ciphertext, created, "
                     "created_by, last_set_by)\nSELECT id, NULL, created_at, created_by, "
                     "created_by FROM users",
                     "INSERT INTO ban_link_sync (ban_id) SELECT id FROM ban_entries"});
}

Step step_17(Connection& c) {
  return create_revision_triggers(c, {text::kLinkSyncUsersTriggers, text::kLinkSyncBansTriggers});
}

Step step_18(Connection& c) {
  // SQLite adds one column per ALTER TABLE, so the new columns come as a list of separate
  // statements, run in list order.
  for (std::string_view add : text::kAddLinkedServersV18Columns) {
    KESTRUM_STEP(run(c, add));
  }
  // The one settings row starts with hub mode off and the synchronisation of bans and
  // registrations on. Step 29 copies these three values when it rebuilds the table.
  return run_all(c, {text::kCreateServerLinkSettingsV18,
                     "INSERT INTO server_link_settings (id, hub_mode, sync_bans, sync_registered) "
                     "VALUES (1, 0, 1, 1)"});
}

// Every user already stored counts as present (1); the rows are written before the triggers are
// created, so the copy does not fire them.
Step step_19(Connection& c) {
  KESTRUM_STEP(run_all(c, {text::kCreateRegistrationPresence,
                           "INSERT INTO registration_presence (user_id, present) SELECT id, 1 "
                           "FROM users"}));
  return create_revision_triggers(c, {text::kRegistrationPresenceTriggers});
}

// Gives each existing user an account with balance 0. The time is UTC text with milliseconds, the
// same form as the '1970-01-01T00:00:00.000Z' that step 68 writes, so the two can be compared as
// text.
Step step_20(Connection& c) {
  KESTRUM_STEP(run(c, text::kCreatePointAccounts));
  KESTRUM_STEP(insert_points_section(c));
  return run(c, "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT id, 0, "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM users");
}

Step step_23(Connection& c) {
  auto stored = read_stored_sql(c, "table", "point_accounts");
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // SQLite keeps the CREATE text of a table, so an exact match proves the shape without looking at
  // columns. A table that step 20 made with this text is kept, and only a differing one is
  // rebuilt.
  if (stored->value_or("") != text::kCreatePointAccounts) {
    // The old table must give up its name before the new one can be created under it, and it may
    // be dropped only after its rows are copied. Only the user, balance and time are carried over.
    KESTRUM_STEP(run_all(c, {"ALTER TABLE point_accounts RENAME TO point_accounts_v23_legacy",
                             text::kCreatePointAccounts,
                             "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT "
                             "user_id, balance, updated_at FROM point_accounts_v23_legacy",
                             "DROP TABLE point_accounts_v23_legacy"}));
  }
  // IF EXISTS is needed because versions 21 and 22 create nothing here: a database that went
  // through them in this program has none of these objects, and a plain DROP would fail.
  return run_all(c, {"DROP TABLE IF EXISTS point_history_revisions",
                     "DROP INDEX IF EXISTS point_transactions_from_history",
                     "DROP INDEX IF EXISTS point_transactions_to_history",
                     "DROP TABLE IF EXISTS point_transactions"});
}

// An existing table is proved against checkpoint 25, since running the CREATE again would fail on
// the taken name.
Step step_25(Connection& c) {
  auto exists = schema_object_exists(c, "table", "channel_bans");
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  return *exists ? verify_schema_checkpoint(c, 25) : run(c, text::kCreateChannelBans);
}

// The two columns belong together, which gives three outcomes: both present are verified, one
// alone is refused, and with neither the step adds both and fills one.
Step step_26(Connection& c) {
  auto moderated = column_exists(c, "registered_channels", "is_moderated");
  if (!moderated) {
    return std::unexpected(std::move(moderated.error()));
  }
  auto changeable = column_exists(c, "registered_channels", "is_topic_changeable");
  if (!changeable) {
    return std::unexpected(std::move(changeable.error()));
  }
  if (*moderated && *changeable) {
    return verify_schema_checkpoint(c, 26);
  }
  if (*moderated || *changeable) {
    // Half-applied: nothing safe to add.
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  // Every stored channel with a topic keeps a changeable topic.
  return run_all(c, {text::kAddRegisteredChannelsIsModerated,
                     text::kAddRegisteredChannelsIsTopicChangeable,
                     "UPDATE registered_channels SET is_topic_changeable = 1 WHERE topic <> ''"});
}

// Accepts an existing table more loosely than step 25 does: only the account_id column is required
// here, and the triggers are completed afterwards.
Step step_28(Connection& c) {
  auto exists = schema_object_exists(c, "table", "friend_accounts");
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  if (*exists) {
    constexpr std::string_view kAccountId[] = {"account_id"};
    KESTRUM_STEP(require_columns(c, "friend_accounts", kAccountId));
  } else {
    KESTRUM_STEP(run(c, text::kCreateFriendAccounts));
  }
  // Probes each trigger by name, because a table that was already there may have some of them;
  // creating the whole set would fail on the first one present.
  for (const text::RevisionTrigger& trigger : text::revision_triggers(text::kFriendAccountsTriggers)) {
    KESTRUM_STEP(create_unless_present(c, "trigger", trigger.name, trigger.text));
  }
  return {};
}

// Rebuilds both link tables by renaming the old one, creating the new one, copying and dropping.
// Existing links get redirect_target 1, while the server-wide redirect_enabled starts at 0.
Step step_29(Connection& c) {
  // Dropping the renamed table also drops the revision triggers that moved with it, so
  // they are created again on the new table.
  KESTRUM_STEP(run_all(
      c, {"ALTER TABLE linked_servers RENAME TO linked_servers_v28", text::kCreateLinkedServersV29,
          "INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext, "
          "lan_override_ip, compression_mode, auto_reconnect, reconnect_seconds, redirect_target, "
          "comment) SELECT hostname, port, enabled, password_ciphertext, lan_override_ip, "
          "compression_mode, auto_reconnect, reconnect_seconds, 1, comment FROM linked_servers_v28",
          "DROP TABLE linked_servers_v28"}));
  // Has to follow the DROP: until then the old triggers still hold their names, and creating them
  // again would fail.
  KESTRUM_STEP(create_revision_triggers(c, {text::kAdminReadLinkedServersTriggers}));
  return run_all(
      c, {"ALTER TABLE server_link_settings RENAME TO server_link_settings_v28",
          text::kCreateServerLinkSettingsV29,
          "INSERT INTO server_link_settings (id, hub_mode, sync_bans, sync_registered, "
          "redirect_enabled) SELECT id, hub_mode, sync_bans, sync_registered, 0 FROM "
          "server_link_settings_v28",
          "DROP TABLE server_link_settings_v28"});
}

// Adds the column only when the stored text is exactly the one step 16 ran. Any difference, even
// in spacing, is InvalidSchema, so the altered table always starts from a known definition.
Step step_30(Connection& c) {
  auto stored = read_stored_sql(c, "table", "user_link_sync");
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (stored->value_or("") != text::kCreateUserLinkSync) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return run(c, text::kAddUserLinkSyncCredentialEncoding);
}

// Puts the current trigger texts in place of those left by step 34. The drops have no IF EXISTS,
// so a database without these two triggers fails here.
Step step_35(Connection& c) {
  KESTRUM_STEP(add_role_reserved_keys(c));
  return run_all(c, {"DROP TRIGGER users_announcement_sender_insert",
                     "DROP TRIGGER users_announcement_sender_update",
                     text::kCreateAnnouncementSenderInsert, text::kCreateAnnouncementSenderUpdate});
}

// Adds the sender key, then creates both triggers again with the same V33 texts that version 33
// uses; step 35 replaces them next. The drops must come first, because the names are still taken.
Step step_34(Connection& c) {
  KESTRUM_STEP(add_announcement_sender_key(c));
  return run_all(c, {"DROP TRIGGER users_announcement_sender_insert",
                     "DROP TRIGGER users_announcement_sender_update",
                     text::kCreateAnnouncementSenderInsertV33,
                     text::kCreateAnnouncementSenderUpdateV33});
}

// Completes the points settings first, then raises stored debts to zero: a balance of -25 becomes
// 0 with a new change time, while balances of 0 or more keep both their value and their time.
Step step_60(Connection& c) {
  KESTRUM_STEP(complete_points_negative_limit(c));
  return run(c, "UPDATE point_accounts SET balance = 0, updated_at = "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE balance < 0");
}

// Fills the new table under a temporary name and then renames it, where step 29 renames the old
// table first. The stored text is therefore the result of the rename and not
// kCreateAdminAccessPolicyV2 itself, so swapping the order would change what SQLite stores.
Step step_62(Connection& c) {
  // RENAME TO stores the old name in double quotes, which is the final stored text.
  return run_all(c, {text::kCreateAdminAccessPolicyV2,
                     "INSERT INTO admin_access_policy_v2 (singleton, exposure, "
                     "password_configured) SELECT singleton, exposure, password_configured FROM "
                     "admin_access_policy",
                     "DROP TABLE admin_access_policy",
                     "ALTER TABLE admin_access_policy_v2 RENAME TO admin_access_policy"});
}

// Folds the visit times of user_activity into user_link_sync and drops user_activity. Each part is
// probed first, so a database that already has some of these changes passes through as well.
Step step_63(Connection& c) {
  auto activity = count_rows(c, IntegrityCount::UserActivityTable);
  if (!activity) {
    return std::unexpected(std::move(activity.error()));
  }
  auto last_ip = column_exists(c, "user_link_sync", "last_ip");
  if (!last_ip) {
    return std::unexpected(std::move(last_ip.error()));
  }
  // The old address column is renamed, not copied, so its values stay in their rows; without that
  // column there is nothing to rename.
  if (*last_ip) {
    KESTRUM_STEP(run(c, text::kRenameUserLinkSyncLastIp));
  }
  KESTRUM_STEP(
      add_column_unless_present(c, "user_link_sync", "last_ipv6", text::kAddUserLinkSyncLastIpv6));
  // Without the activity table there are no visits to merge and nothing to drop. The column
  // changes above are wanted in both cases, which is why this return comes after them.
  if (*activity != 1) {
    return {};
  }
  auto visits = column_exists(c, "user_activity", "last_visit_utc");
  if (!visits) {
    return std::unexpected(std::move(visits.error()));
  }
  // An activity table that lacks the visit column is still dropped, only without a merge. Times
  // are compared in seconds: with last_seen 100, a visit at 160 stores 160 and a visit at 40
  // leaves 100.
  if (*visits) {
    // A later visit wins; a visit text SQLite cannot read as a time gives NULL and
    // changes nothing.
    KESTRUM_STEP(run(c, "UPDATE user_link_sync SET last_seen = "
                        "unixepoch(user_activity.last_visit_utc) FROM user_activity WHERE "
                        "user_activity.user_id = user_link_sync.user_id AND "
                        "unixepoch(user_activity.last_visit_utc) > user_link_sync.last_seen"));
  }
  return run(c, "DROP TABLE user_activity");
}

Step step_64(Connection& c) {
  for (const auto& column : text::kMetricKpiColumns) {
    // Column names and types cannot be bound as parameters, so they are formatted into the
    // statement from the constant list. Probing each column lets the step complete a table that
    // has only some of them.
    KESTRUM_STEP(add_column_unless_present(
        c, "metric_buckets", column.name,
        fmt::format("ALTER TABLE metric_buckets ADD COLUMN {} {}", column.name, column.type)));
  }
  return {};
}

// With an initial grant of 500, a placeholder at 500 gets the epoch and one at 480 keeps its time.
// If the points section or its grant is missing, the subquery gives NULL, the comparison never
// holds and no row changes. The last condition leaves out rows already at the epoch.
Step step_68(Connection& c) {
  // Placeholder accounts that server links create have created_at 0; a balance that still
  // equals the initial grant was never touched and gets the epoch as its change time.
  return run(c, "UPDATE point_accounts SET updated_at = '1970-01-01T00:00:00.000Z' WHERE "
                "user_id IN (SELECT id FROM users WHERE created_at = 0) AND balance = (SELECT "
                "json_extract(json_value, '$.initialGrant') FROM app_settings WHERE section = "
                "'points') AND updated_at <> '1970-01-01T00:00:00.000Z'");
}

// A row with last_seen 50 and deleted_at 70 gets changed_at 70000; with no deletion the NULL
// becomes 0 and the result is 50000. Seconds are capped at 9223372036854775, the largest value
// whose product with 1000 still fits a signed 64-bit integer. Rows whose changed_at is already set
// are left alone, and rows with neither time above 0 stay at 0.
Step step_69(Connection& c) {
  // All the columns are added before the UPDATE, which both tests and writes changed_at. A column
  // that already exists keeps its values.
  KESTRUM_STEP(add_column_unless_present(c, "user_link_sync", "changed_at",
                                         text::kAddUserLinkSyncChangedAt));
  KESTRUM_STEP(add_column_unless_present(c, "user_link_sync", "claimed_at",
                                         text::kAddUserLinkSyncClaimedAt));
  KESTRUM_STEP(add_column_unless_present(c, "user_link_sync", "registered_at",
                                         text::kAddUserLinkSyncRegisteredAt));
  // Until now an account's version was its last-seen time in seconds, and a deletion's
  // its time: each account starts from the later of the two, in milliseconds. Its
  // registration is known to the second only (`created`): `registered_at` stays 0.
  return run(c, "UPDATE user_link_sync SET changed_at = MAX(MIN(last_seen, 9223372036854775), "
                "COALESCE((SELECT MIN(MAX(deleted_at, 0), 9223372036854775) FROM users WHERE "
                "users.id = user_link_sync.user_id), 0)) * 1000 WHERE changed_at = 0 AND "
                "(last_seen > 0 OR EXISTS (SELECT 1 FROM users WHERE users.id = "
                "user_link_sync.user_id AND users.deleted_at > 0))");
}

// Has a case for each version from 1 to 69. A new migration needs one here as well as its name in
// kMigrations, otherwise the default case throws during the run.
Step dispatch(Connection& c, std::int64_t version, MigrationStepEffects& effects) {
  switch (version) {
  case 1:
    return step_1(c);
  case 2:
    return run(c, text::kCreateAppSettings);
  case 3:
    return upgrade_runtime_document_v3(c);
  case 4:
    return step_4(c);
  case 5:
    return step_5(c);
  case 6:
    return run(c, text::kAddChannelRuntimePolicyMaxPublicBytes);
  case 7:
    return upgrade_runtime_document_v7(c);
  case 8:
    // Every existing user gets a row with the preference 'visible', so no user stored before this
    // version lacks one.
    return run_all(c, {text::kCreateUserState, "INSERT INTO user_state (user_id, "
                                               "generic_wallop_preference) SELECT id, 'visible' "
                                               "FROM users"});
  case 9:
    return run_all(c, {text::kCreateAuditEvents, text::kCreateAuditEventsRetentionIndex});
  case 10:
    return run_all(c, {text::kCreateMetricBuckets, text::kCreateMetricBucketsRangeIndex});
  case 11:
    return insert_log_output_section(c);
  case 12:
    return step_12(c);
  case 13:
    return step_13(c);
  case 14:
    // Later steps build on this first form: 18 adds columns, 29 rebuilds the table, and 54, 55, 59
    // and 66 add more. Changing this text would change what they start from.
    return run(c, text::kCreateLinkedServersV14);
  case 15:
    return step_15(c);
  case 16:
    return step_16(c);
  case 17:
    return step_17(c);
  case 18:
    return step_18(c);
  case 19:
    return step_19(c);
  case 20:
    return step_20(c);
  case 21:
  case 22:
  case 58:
    return {}; // only the ledger row is written
  case 23:
    return step_23(c);
  case 24:
    return add_channel_json_column(c, "operators_json", 24,
                                   text::kAddRegisteredChannelsOperatorsJson);
  case 25:
    return step_25(c);
  case 26:
    return step_26(c);
  case 27:
    return add_channel_json_column(c, "voices_json", 27, text::kAddRegisteredChannelsVoicesJson);
  case 28:
    return step_28(c);
  case 29:
    return step_29(c);
  case 30:
    return step_30(c);
  case 31:
    return run(c, text::kAddServerLinkSettingsAcceptRemoteUsers);
  case 32:
    return run(c, text::kCreateAnnouncementDelivery);
  case 33:
    // Steps 34 and 35 drop these two triggers by name and fail without them, so they must be
    // created here even though their texts are soon replaced.
    return run_all(
        c, {text::kCreateAnnouncementSenderInsertV33, text::kCreateAnnouncementSenderUpdateV33});
  case 34:
    return step_34(c);
  case 35:
    return step_35(c);
  case 36:
    return run(c, text::kCreateClientSoftwareStats);
  case 37:
    return run(c, text::kAddRegisteredChannelsMotd);
  case 38:
    return run(c, text::kCreateFilenameBlockRules);
  case 39:
    // Block synchronisation starts as on for a server that was a hub.
    return run_all(c, {text::kAddServerLinkSettingsSyncBlocks,
                       "UPDATE server_link_settings SET sync_blocks = hub_mode"});
  case 40:
    return run(c, text::kAddServerLinkSettingsMaxDirectLinks);
  case 41:
    return run_all(c, {text::kCreateMsgservMessages, text::kCreateMsgservMessagesRecipientIndex});
  case 42:
    return run(c, text::kCreatePasswordDenyEntries);
  case 43:
    return run(c, text::kCreateUserIdDenyEntries);
  case 44:
    return run_all(
        c, {text::kAddRegisteredChannelsIsAnonymous, text::kAddRegisteredChannelsAnonymousLabel});
  case 45:
    return run_all(c, {text::kAddChannelRuntimePolicyAnonymousLeechIdentity,
                       text::kAddChannelRuntimePolicyAnonymousUserCap});
  case 46:
    return run(c, text::kCreateLoginConsent);
  case 47:
    return run(c, text::kCreateSmtpSettings);
  case 48:
    return run(c, text::kCreateAccessControlRules);
  case 49:
    return run(c, text::kCreateAccessBanProvenance);
  case 50:
    return run(c, text::kCreateGeneratedPasswordSettings);
  case 51:
    return run_all(c, {text::kCreateAccountRecoveryEmails, text::kCreatePasswordReissuePending});
  case 52:
    return run(c, text::kAddSmtpSettingsSenderAddress);
  case 53:
    return run(c, text::kAddServerLinkSettingsMetaPorts);
  case 54:
    // A stored link keeps using one sealed password for both directions until edited.
    return run_all(
        c, {text::kAddLinkedServersAuthMode, text::kAddLinkedServersRemotePasswordCiphertext,
            "UPDATE linked_servers SET remote_password_ciphertext = password_ciphertext"});
  case 55:
    return run(c, text::kAddLinkedServersAlias);
  case 56:
    return remove_obsolete_runtime_keys(c);
  case 57: {
    auto clamp = clamp_runtime_max_sessions(c);
    if (!clamp) {
      return std::unexpected(std::move(clamp.error()));
    }
    // The result is only handed on here, because a later step can still fail and roll the change
    // back; run_migrations reports it after the commit.
    effects.max_sessions_clamp = *clamp;
    return {};
  }
  case 59:
    return add_column_unless_present(c, "linked_servers", "network_build",
                                     text::kAddLinkedServersNetworkBuild);
  case 60:
    return step_60(c);
  case 61:
    return create_unless_counted(c, IntegrityCount::GuildPeersTable, text::kCreateGuildPeers);
  case 62:
    return step_62(c);
  case 63:
    return step_63(c);
  case 64:
    return step_64(c);
  case 65:
    return create_unless_counted(c, IntegrityCount::UserOnlineRatesTable,
                                 text::kCreateUserOnlineRates);
  case 66:
    return add_column_unless_present(c, "linked_servers", "tls_fingerprint",
                                     text::kAddLinkedServersTlsFingerprint);
  case 67:
    // Each column has its own probe, so a table that already has deleted_at just gains deleted_by.
    KESTRUM_STEP(add_column_unless_present(c, "users", "deleted_at", text::kAddUsersDeletedAt));
    return add_column_unless_present(c, "users", "deleted_by", text::kAddUsersDeletedBy);
  case 68:
    return step_68(c);
  case 69:
    return step_69(c);
  default:
    // Reached only with a version outside 1 to 69, which is a programming error and not a state of
    // the database, hence an exception and no AccountStoreError. The transaction scope rolls back
    // while it unwinds.
    throw std::logic_error(fmt::format("no migration step {}", version));
  }
}

#undef KESTRUM_STEP

} // namespace

// The caller supplies the open transaction and writes the ledger row after success. `effects` is
// changed only by version 57, so one object can be passed through a whole run.
std::expected<void, AccountStoreError>
run_migration_step(Connection& connection, std::int64_t version, MigrationStepEffects& effects) {
  return dispatch(connection, version, effects);
}

} // namespace kestrum
