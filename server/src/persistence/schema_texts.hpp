/*
 * Supplies the SQL that builds and upgrades the main database as string constants, with no logic
 * of its own. A table that changes follows one path: a CREATE text, then ALTER texts in version
 * order, then an `After` text that must equal the CREATE text with the added definitions spliced
 * in, and for four tables an array listing the admitted forms. Adjacent literals are joined by the
 * compiler, so source line breaks do not reach SQLite, but the blank at the end of a piece does.
 * An edit to one text therefore has to agree with the others on its path. Triggers tie the tables
 * together: some guard `users` with values from `app_settings`, others count changes in
 * `admin_read_revisions`.
 */
#pragma once

// The statement texts of the main database's schema, byte for byte.
//
// SQLite keeps the text of every CREATE statement in `sqlite_schema.sql`, and the schema
// checkpoints compare those stored texts exactly, so each text here is part of the
// stored format: changing one space makes every existing database fail to open. The
// only way the schema changes is a new numbered migration.
//
// Three groups:
//   - statements the migration steps run (CREATE ... and ALTER TABLE ... ADD COLUMN);
//     where a table is created once and never changed, its statement is also the text
//     SQLite stores;
//   - the texts SQLite stores after a step has changed a table (ADD COLUMN splices the
//     column definition in before the table constraints; RENAME COLUMN rewrites the
//     name; RENAME TO quotes the new name), named `..._after_N` for migration N;
//   - the accepted sets: the stored texts a checkpoint admits for a table that several
//     migrations changed (a database may be at any of those versions while upgrading).
// All texts are ASCII. Everything here is a compile-time constant.

#include <array>
#include <string_view>

namespace kestrum::schema_text {

// ---- accounts and users -----------------------------------------------------------------

inline constexpr std::string_view kCreateUsers =
    "CREATE TABLE users (id BLOB PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT "
    "NULL UNIQUE, username_key_version INTEGER NOT NULL, password_hash TEXT NOT NULL, "
    "password_kind TEXT NOT NULL CHECK(password_kind IN ('normal','generated')), level INTEGER "
    "NOT NULL CHECK(level BETWEEN 0 AND 5), enabled INTEGER NOT NULL, created_at INTEGER NOT "
    "NULL, updated_at INTEGER NOT NULL, created_by TEXT NOT NULL)";
// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which existing rows
// then report; here they read 0. This statement has to run before the one for `deleted_by`,
// because kUsersAfter67 lists the columns in that order.
inline constexpr std::string_view kAddUsersDeletedAt =
    "ALTER TABLE users ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0";
// Runs second of the two. `users` has no table-level constraints, so the definition lands right
// before the closing parenthesis of the stored text.
inline constexpr std::string_view kAddUsersDeletedBy =
    "ALTER TABLE users ADD COLUMN deleted_by TEXT NOT NULL DEFAULT ''";
// Equals kCreateUsers with both added definitions at the end. The UNIQUE on `username_key` covers
// the whole table, so a row with a nonzero `deleted_at` still occupies its key, and a new row with
// the same key is refused.
inline constexpr std::string_view kUsersAfter67 =
    "CREATE TABLE users (id BLOB PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT "
    "NULL UNIQUE, username_key_version INTEGER NOT NULL, password_hash TEXT NOT NULL, "
    "password_kind TEXT NOT NULL CHECK(password_kind IN ('normal','generated')), level INTEGER "
    "NOT NULL CHECK(level BETWEEN 0 AND 5), enabled INTEGER NOT NULL, created_at INTEGER NOT "
    "NULL, updated_at INTEGER NOT NULL, created_by TEXT NOT NULL, deleted_at INTEGER NOT NULL "
    "DEFAULT 0, deleted_by TEXT NOT NULL DEFAULT '')";

// `name` is the primary key, so a second insert under the same name fails and a replacement has to
// be an update or an upsert.
inline constexpr std::string_view kCreateApplicationSecrets =
    "CREATE TABLE application_secrets (name TEXT PRIMARY KEY, secret BLOB NOT NULL, created_at "
    "INTEGER NOT NULL)";

// The reference has no ON DELETE clause, so with foreign keys enforced, deleting a user who has a
// row here is refused until that row is gone. Tables below that say ON DELETE CASCADE lose their
// row along with the user instead.
inline constexpr std::string_view kCreateUserState =
    "CREATE TABLE user_state (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), "
    "generic_wallop_preference TEXT NOT NULL CHECK(generic_wallop_preference IN "
    "('visible','hidden')))";

// Version 16's statement; step 30 refuses any other stored text.
inline constexpr std::string_view kCreateUserLinkSync =
    "CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 "
    "CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ip "
    "INTEGER NOT NULL DEFAULT 0 CHECK(last_ip >= 0), last_seen INTEGER NOT NULL DEFAULT 0 "
    "CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), "
    "created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT "
    "NOT NULL)";
// The one column definition with a blank between CHECK and its parenthesis.
inline constexpr std::string_view kAddUserLinkSyncCredentialEncoding =
    "ALTER TABLE user_link_sync ADD COLUMN credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK "
    "(credential_encoding IN ('raw','rozuzudo_encoded'))";
// RENAME COLUMN rewrites the uses of the name inside the table's constraints too: `CHECK(last_ip
// >= 0)` becomes `CHECK(last_ipv4 >= 0)`, as kUserLinkSyncAfter63 shows.
inline constexpr std::string_view kRenameUserLinkSyncLastIp =
    "ALTER TABLE user_link_sync RENAME COLUMN last_ip TO last_ipv4";
// Nullable and without a default, so rows from before this step read NULL. Unlike the integer
// `last_ipv4`, the column holds text.
inline constexpr std::string_view kAddUserLinkSyncLastIpv6 =
    "ALTER TABLE user_link_sync ADD COLUMN last_ipv6 TEXT";
// The new definition comes last because the table has no table-level constraints. SQLite copies it
// as written, so the blank in `CHECK (credential_encoding` has to appear here as well. The address
// column still has its first name, `last_ip`.
inline constexpr std::string_view kUserLinkSyncAfter30 =
    "CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 "
    "CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ip "
    "INTEGER NOT NULL DEFAULT 0 CHECK(last_ip >= 0), last_seen INTEGER NOT NULL DEFAULT 0 "
    "CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), "
    "created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT "
    "NOT NULL, credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN "
    "('raw','rozuzudo_encoded')))";
// Two differences from the version 30 text: `last_ip` has become `last_ipv4` in both its
// definition and its CHECK, and `last_ipv6 TEXT` follows `credential_encoding`.
inline constexpr std::string_view kUserLinkSyncAfter63 =
    "CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 "
    "CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ipv4 "
    "INTEGER NOT NULL DEFAULT 0 CHECK(last_ipv4 >= 0), last_seen INTEGER NOT NULL DEFAULT 0 "
    "CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), "
    "created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT "
    "NOT NULL, credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN "
    "('raw','rozuzudo_encoded')), last_ipv6 TEXT)";

// A user without a row here is a third state beside `present` 0 and 1, so a reader has to handle a
// lookup that finds nothing. Changes to this table raise the `users` revision through the
// registration_presence triggers below.
inline constexpr std::string_view kCreateRegistrationPresence =
    "CREATE TABLE registration_presence (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) "
    "ON DELETE CASCADE, present INTEGER NOT NULL CHECK(present IN (0, 1)))";

// The existence of the row is the whole fact: there is no further column to update. That is why
// this table has an insert and a delete trigger below but none for updates.
inline constexpr std::string_view kCreateFriendAccounts =
    "CREATE TABLE friend_accounts (account_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE)";

// Version 20's statement, the final text, and the text step 23 looks for.
inline constexpr std::string_view kCreatePointAccounts =
    "CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES users(id) ON DELETE "
    "RESTRICT, balance INTEGER NOT NULL, updated_at TEXT NOT NULL)";

// Both bounds of `online_rate` are included: 0, 0.25 and 1 are accepted, 1.01 is refused. All
// columns are NOT NULL without defaults, so an insert has to give every value.
inline constexpr std::string_view kCreateUserOnlineRates =
    "CREATE TABLE user_online_rates (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE, online_rate REAL NOT NULL CHECK(online_rate >= 0 AND online_rate <= 1), "
    "rate_online INTEGER NOT NULL CHECK(rate_online IN (0, 1)), rate_updated_at INTEGER NOT "
    "NULL CHECK(rate_updated_at >= 0))";

// The pattern for a table of at most one row: a second row with `singleton` 1 breaks the primary
// key, and one with 2 breaks the CHECK. `secret_ciphertext` is NOT NULL, so the row cannot be
// written before there is a blob to put in it.
inline constexpr std::string_view kCreateGeneratedPasswordSettings =
    "CREATE TABLE generated_password_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = "
    "1), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), mark_consented INTEGER NOT NULL "
    "CHECK(mark_consented IN (0, 1)), secret_ciphertext BLOB NOT NULL, updated_at INTEGER NOT "
    "NULL)";

// `subject_key` does not reference `users`, so these rows are unaffected when an account is
// deleted. `approved_at` and `banned_until` may be NULL, which lets a row carry a `mistyped` count
// before either time is set.
inline constexpr std::string_view kCreateLoginConsent =
    "CREATE TABLE login_consent (subject_key BLOB PRIMARY KEY NOT NULL, approved_at INTEGER, "
    "mistyped INTEGER NOT NULL DEFAULT 0 CHECK(mistyped >= 0), banned_until INTEGER)";

// The length test accepts 3 to 254 characters. On text, length() stops at the first NUL, so a
// value could hide more data behind one; the separate char(0) test closes that gap. Refusing
// carriage return and line feed keeps the address on one line.
inline constexpr std::string_view kCreateAccountRecoveryEmails =
    "CREATE TABLE account_recovery_emails (user_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "users(id) ON DELETE CASCADE, address TEXT NOT NULL CHECK(length(address) BETWEEN 3 AND 254 "
    "AND instr(address, char(13)) = 0 AND instr(address, char(10)) = 0 AND instr(address, "
    "char(0)) = 0), updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL)";

// With `user_id` as the key, a user has at most one pending reissue, and a newer one has to
// replace the row. The expiry test is strict: with `issued_at` 1000, an `expires_at` of 1000 is
// refused and 1001 is accepted.
inline constexpr std::string_view kCreatePasswordReissuePending =
    "CREATE TABLE password_reissue_pending (user_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "users(id) ON DELETE CASCADE, temporary_hash TEXT NOT NULL, issued_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL CHECK(expires_at > issued_at), issued_by TEXT NOT NULL)";

// Existed from version 12 to version 63; checkpoint 12 compares it while it exists.
inline constexpr std::string_view kCreateUserActivity =
    "CREATE TABLE user_activity (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), "
    "transfer_bytes INTEGER NOT NULL DEFAULT 0 CHECK(transfer_bytes >= 0), last_ip_address "
    "TEXT, last_visit_utc TEXT)";

// The name guard of version 33, recreated unchanged by version 34.
inline constexpr std::string_view kCreateAnnouncementSenderInsertV33 =
    "CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN "
    "NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') "
    "FROM app_settings WHERE section = 'open_nap_runtime'), '') BEGIN SELECT RAISE(ABORT, "
    "'reserved announcement sender'); END";
// UPDATE OF fires when `username` or `username_key` is named in the SET list, even if the value
// stays the same; updates of other columns such as `level` do not run the check. RAISE(ABORT)
// undoes the statement but leaves the surrounding transaction open, so the caller still has to end
// it.
inline constexpr std::string_view kCreateAnnouncementSenderUpdateV33 =
    "CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON "
    "users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, "
    "'$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') "
    "BEGIN SELECT RAISE(ABORT, 'reserved announcement sender'); END";
// The final guard of version 35: also refuses the reserved role names.
inline constexpr std::string_view kCreateAnnouncementSenderInsert =
    "CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN "
    "NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') "
    "FROM app_settings WHERE section = 'open_nap_runtime'), '') OR EXISTS(SELECT 1 FROM "
    "json_each(COALESCE((SELECT json_extract(json_value, '$.roleReservedKeys') FROM "
    "app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE value = NEW.username_key) "
    "BEGIN SELECT RAISE(ABORT, 'reserved username'); END";
// json_each turns the `roleReservedKeys` array into rows, and one equal element is enough: with
// ["x1","x2"] and the key x2, EXISTS is true and the update is aborted. Without such a list
// COALESCE supplies '[]', which gives no rows. The trigger has the same name as its version 33
// form, so that one has to be dropped first. Only writes to `users` are checked: a name reserved
// later does not affect accounts that already hold it.
inline constexpr std::string_view kCreateAnnouncementSenderUpdate =
    "CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON "
    "users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, "
    "'$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') OR "
    "EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, "
    "'$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE "
    "value = NEW.username_key) BEGIN SELECT RAISE(ABORT, 'reserved username'); END";

// ---- moderation, channels and links ------------------------------------------------------

inline constexpr std::string_view kCreateBanEntries =
    "CREATE TABLE ban_entries (id BLOB PRIMARY KEY, username TEXT, ip_address TEXT, "
    "banned_at_utc TEXT NOT NULL, expires_at_utc TEXT, reason TEXT NOT NULL, CHECK(username IS "
    "NOT NULL OR ip_address IS NOT NULL))";
// `id` settles the order of bans with equal times, so a listing by time and then id can be read
// straight from the index. The times are text, so index order matches time order only while they
// are all written in one fixed-width format with the year first.
inline constexpr std::string_view kCreateBanEntriesBannedAtIndex =
    "CREATE INDEX ban_entries_banned_at_utc ON ban_entries(banned_at_utc, id)";

// `banned_at` and `expires_at` may be NULL: a CHECK that evaluates to NULL counts as passed, so
// the tests apply only to real values. They are integers, whereas the times in `ban_entries` are
// text, so the two cannot be compared without conversion. The row goes away with its ban.
inline constexpr std::string_view kCreateBanLinkSync =
    "CREATE TABLE ban_link_sync (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON "
    "DELETE CASCADE, admin TEXT, banned_at INTEGER CHECK(banned_at >= 0), expires_at INTEGER "
    "CHECK(expires_at >= 0), last_attempt INTEGER NOT NULL DEFAULT 0 CHECK(last_attempt >= 0), "
    "using_value TEXT NOT NULL DEFAULT '', tries INTEGER NOT NULL DEFAULT 0 CHECK(tries >= 0))";

// AUTOINCREMENT keeps SQLite from giving a deleted rule's id to a later rule.
// `access_ban_provenance` relies on this, because it stores rule ids without a foreign key. The
// blanks after the commas in these IN lists belong to the text; other tables here write their
// lists without them.
inline constexpr std::string_view kCreateAccessControlRules =
    "CREATE TABLE access_control_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT NOT "
    "NULL, kind TEXT NOT NULL CHECK(kind IN ('hostname', 'ipv4', 'ipv6', 'cidr', 'netmask')), "
    "action TEXT NOT NULL CHECK(action IN ('deny-always', 'deny-bad-auth', 'clear-consent', "
    "'reflect-ban')), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)))";
// Deleting the ban removes this row, but deleting the rule does not: `rule_id` has no REFERENCES
// clause, so it can name a rule that no longer exists, and a reader has to allow for that.
inline constexpr std::string_view kCreateAccessBanProvenance =
    "CREATE TABLE access_ban_provenance (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "ban_entries(id) ON DELETE CASCADE, rule_id INTEGER NOT NULL)";

// `sort_order` is both the key and the position. SQLite checks uniqueness row by row, so a
// statement that shifts all positions by one can collide with a row not yet moved. Equal texts at
// different positions are accepted.
inline constexpr std::string_view kCreatePasswordDenyEntries =
    "CREATE TABLE password_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "password_text TEXT NOT NULL)";
// The same shape and the same rules on position as `password_deny_entries`.
inline constexpr std::string_view kCreateUserIdDenyEntries =
    "CREATE TABLE user_id_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "fragment_text TEXT NOT NULL)";
// Rules are kept in an explicit order by `sort_order`. Nothing in the table checks the syntax of
// `rule_text`, so a reader has to be ready for a rule it cannot parse.
inline constexpr std::string_view kCreateFilenameBlockRules =
    "CREATE TABLE filename_block_rules (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "rule_text TEXT NOT NULL)";

// `registered_channels` has no revision column; this single row carries one number beside it. The
// number starts at 1 or higher, as 0 is refused.
inline constexpr std::string_view kCreateRegisteredChannelState =
    "CREATE TABLE registered_channel_state (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "revision INTEGER NOT NULL CHECK(revision > 0))";
// `name` is the target of the foreign key in `channel_bans` and is compared exactly, so names that
// differ only in case are different channels. `sort_order` is UNIQUE, so swapping two channels
// needs a spare position in between. `min_level` has the same 0 to 5 range as `users.level`.
inline constexpr std::string_view kCreateRegisteredChannels =
    "CREATE TABLE registered_channels (name TEXT PRIMARY KEY, topic TEXT NOT NULL, is_private "
    "INTEGER NOT NULL CHECK(is_private IN (0, 1)), min_level INTEGER NOT NULL CHECK(min_level "
    "BETWEEN 0 AND 5), sort_order INTEGER NOT NULL UNIQUE CHECK(sort_order >= 0))";
// First of eight additions, which have to run in the order listed here: each one is appended to
// the stored text, and kRegisteredChannelsAfter44 expects exactly that sequence. The default 100
// lies within the CHECK range, so existing rows satisfy the new constraint.
inline constexpr std::string_view kAddRegisteredChannelsMemberLimit =
    "ALTER TABLE registered_channels ADD COLUMN member_limit INTEGER NOT NULL DEFAULT 100 "
    "CHECK(member_limit BETWEEN 2 AND 65535)";
// json_valid comes first because json_type raises an error on malformed JSON instead of returning
// a value. An array passes whatever it contains, so [1, null] is accepted and {} is refused; the
// type of the elements is left to the code that reads them.
inline constexpr std::string_view kAddRegisteredChannelsOperatorsJson =
    "ALTER TABLE registered_channels ADD COLUMN operators_json TEXT NOT NULL DEFAULT '[]' "
    "CHECK(json_valid(operators_json) = 1 AND json_type(operators_json) = 'array')";
// Existing channels take the value 0, so the flag is off for them until it is set.
inline constexpr std::string_view kAddRegisteredChannelsIsModerated =
    "ALTER TABLE registered_channels ADD COLUMN is_moderated INTEGER NOT NULL DEFAULT 0 "
    "CHECK(is_moderated IN (0, 1))";
// Also 0 for existing channels, so the step does not switch the flag on for any of them.
inline constexpr std::string_view kAddRegisteredChannelsIsTopicChangeable =
    "ALTER TABLE registered_channels ADD COLUMN is_topic_changeable INTEGER NOT NULL DEFAULT 0 "
    "CHECK(is_topic_changeable IN (0, 1))";
// Carries the same pair of JSON tests as `operators_json`, in the same order and with the same
// limit: the elements are not checked.
inline constexpr std::string_view kAddRegisteredChannelsVoicesJson =
    "ALTER TABLE registered_channels ADD COLUMN voices_json TEXT NOT NULL DEFAULT '[]' "
    "CHECK(json_valid(voices_json) = 1 AND json_type(voices_json) = 'array')";
// Has no CHECK, so neither length nor line breaks are limited by the database.
inline constexpr std::string_view kAddRegisteredChannelsMotd =
    "ALTER TABLE registered_channels ADD COLUMN motd TEXT NOT NULL DEFAULT ''";
// Has to come before `anonymous_label`. The two columns are independent to SQLite: no constraint
// demands a label when the flag is 1.
inline constexpr std::string_view kAddRegisteredChannelsIsAnonymous =
    "ALTER TABLE registered_channels ADD COLUMN is_anonymous INTEGER NOT NULL DEFAULT 0 "
    "CHECK(is_anonymous IN (0, 1))";
// Last of the eight additions; after it the stored text is kRegisteredChannelsAfter44.
inline constexpr std::string_view kAddRegisteredChannelsAnonymousLabel =
    "ALTER TABLE registered_channels ADD COLUMN anonymous_label TEXT NOT NULL DEFAULT ''";
// Equals kCreateRegisteredChannels plus the eight definitions in order, placed before the closing
// parenthesis because the table has no table-level constraints. The texts in between are not kept
// here, and there is no accepted set for this table, so a comparison with this constant fits only
// after the last of the additions.
inline constexpr std::string_view kRegisteredChannelsAfter44 =
    "CREATE TABLE registered_channels (name TEXT PRIMARY KEY, topic TEXT NOT NULL, is_private "
    "INTEGER NOT NULL CHECK(is_private IN (0, 1)), min_level INTEGER NOT NULL CHECK(min_level "
    "BETWEEN 0 AND 5), sort_order INTEGER NOT NULL UNIQUE CHECK(sort_order >= 0), member_limit "
    "INTEGER NOT NULL DEFAULT 100 CHECK(member_limit BETWEEN 2 AND 65535), operators_json TEXT "
    "NOT NULL DEFAULT '[]' CHECK(json_valid(operators_json) = 1 AND json_type(operators_json) = "
    "'array'), is_moderated INTEGER NOT NULL DEFAULT 0 CHECK(is_moderated IN (0, 1)), "
    "is_topic_changeable INTEGER NOT NULL DEFAULT 0 CHECK(is_topic_changeable IN (0, 1)), "
    "voices_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(voices_json) = 1 AND "
    "json_type(voices_json) = 'array'), motd TEXT NOT NULL DEFAULT '', is_anonymous INTEGER NOT "
    "NULL DEFAULT 0 CHECK(is_anonymous IN (0, 1)), anonymous_label TEXT NOT NULL DEFAULT '')";

// Both channel limits accept 0 as well as their upper bounds, 15 and 1023. The schema does not say
// whether 0 means none or no limit; that is up to the code that reads the row.
inline constexpr std::string_view kCreateChannelRuntimePolicy =
    "CREATE TABLE channel_runtime_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "revision INTEGER NOT NULL CHECK(revision > 0), allow_dynamic_create INTEGER NOT NULL "
    "CHECK(allow_dynamic_create IN (0, 1)), max_channels_per_user INTEGER NOT NULL "
    "CHECK(max_channels_per_user BETWEEN 0 AND 15), max_channels_total INTEGER NOT NULL "
    "CHECK(max_channels_total BETWEEN 0 AND 1023))";
// First of three additions, in the order that kChannelRuntimePolicyAfter45 expects. At least 1
// byte is required, so 0 cannot be used to switch the limit off.
inline constexpr std::string_view kAddChannelRuntimePolicyMaxPublicBytes =
    "ALTER TABLE channel_runtime_policy ADD COLUMN max_channel_public_bytes INTEGER NOT NULL "
    "DEFAULT 8192 CHECK(max_channel_public_bytes BETWEEN 1 AND 65535)";
// The default is 1, so a policy row that exists before this step comes out of the upgrade with the
// flag on.
inline constexpr std::string_view kAddChannelRuntimePolicyAnonymousLeechIdentity =
    "ALTER TABLE channel_runtime_policy ADD COLUMN anonymous_leech_identity INTEGER NOT NULL "
    "DEFAULT 1 CHECK(anonymous_leech_identity IN (0, 1))";
// Has the same range, 2 to 65535, as `member_limit` in `registered_channels`, but a default of
// 1000 instead of 100.
inline constexpr std::string_view kAddChannelRuntimePolicyAnonymousUserCap =
    "ALTER TABLE channel_runtime_policy ADD COLUMN anonymous_user_cap INTEGER NOT NULL DEFAULT "
    "1000 CHECK(anonymous_user_cap BETWEEN 2 AND 65535)";
// The CREATE text with the three definitions appended in the order byte limit, identity flag, user
// cap. Running the additions in another order would give the same columns but a different text,
// and the comparison would fail.
inline constexpr std::string_view kChannelRuntimePolicyAfter45 =
    "CREATE TABLE channel_runtime_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "revision INTEGER NOT NULL CHECK(revision > 0), allow_dynamic_create INTEGER NOT NULL "
    "CHECK(allow_dynamic_create IN (0, 1)), max_channels_per_user INTEGER NOT NULL "
    "CHECK(max_channels_per_user BETWEEN 0 AND 15), max_channels_total INTEGER NOT NULL "
    "CHECK(max_channels_total BETWEEN 0 AND 1023), max_channel_public_bytes INTEGER NOT NULL "
    "DEFAULT 8192 CHECK(max_channel_public_bytes BETWEEN 1 AND 65535), anonymous_leech_identity "
    "INTEGER NOT NULL DEFAULT 1 CHECK(anonymous_leech_identity IN (0, 1)), anonymous_user_cap "
    "INTEGER NOT NULL DEFAULT 1000 CHECK(anonymous_user_cap BETWEEN 2 AND 65535))";

// NOCASE on `ban` carries over to the UNIQUE constraint, so for one channel 'Abc' and 'abc' count
// as duplicates; SQLite folds only the letters A to Z. Positions are counted per channel, so two
// channels can both have a `sort_order` of 0. Deleting a registered channel removes its bans.
inline constexpr std::string_view kCreateChannelBans =
    "CREATE TABLE channel_bans (channel_name TEXT NOT NULL REFERENCES registered_channels(name) "
    "ON DELETE CASCADE, ban TEXT NOT NULL COLLATE NOCASE, sort_order INTEGER NOT NULL "
    "CHECK(sort_order >= 0), PRIMARY KEY(channel_name, sort_order), UNIQUE(channel_name, ban))";

// The key is the pair of hostname and port, and the hostname ignores ASCII case: 'Hub' and 'hub'
// on port 5000 clash, while the same host on 5001 is a second link. The PRIMARY KEY is a table
// constraint at the end, so later additions go in front of it.
inline constexpr std::string_view kCreateLinkedServersV14 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, PRIMARY KEY(hostname, port))";
// Run from the first element to the last; that order gives the column order in
// kLinkedServersAfter18. Four of the five have a constant default for existing rows, and
// `lan_override_ip` reads NULL there. `reconnect_seconds` has a lower bound of 1 but no upper
// bound.
inline constexpr std::array<std::string_view, 5> kAddLinkedServersV18Columns{
    "ALTER TABLE linked_servers ADD COLUMN lan_override_ip TEXT",
    "ALTER TABLE linked_servers ADD COLUMN compression_mode TEXT NOT NULL DEFAULT 'auto' "
    "CHECK(compression_mode IN ('none', 'max', 'auto'))",
    "ALTER TABLE linked_servers ADD COLUMN auto_reconnect INTEGER NOT NULL DEFAULT 1 "
    "CHECK(auto_reconnect IN (0, 1))",
    "ALTER TABLE linked_servers ADD COLUMN reconnect_seconds INTEGER NOT NULL DEFAULT 60 "
    "CHECK(reconnect_seconds >= 1)",
    "ALTER TABLE linked_servers ADD COLUMN comment TEXT NOT NULL DEFAULT ''",
};
// Version 29's rebuild: `redirect_target` goes before `comment`.
inline constexpr std::string_view kCreateLinkedServersV29 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 "
    "CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', PRIMARY KEY(hostname, "
    "port))";
// Existing links become 'password', one of the two accepted modes. It has to run before the
// addition of `remote_password_ciphertext`, as kLinkedServersAfter54 has them in this order.
inline constexpr std::string_view kAddLinkedServersAuthMode =
    "ALTER TABLE linked_servers ADD COLUMN auth_mode TEXT NOT NULL DEFAULT 'password' "
    "CHECK(auth_mode IN ('resolve', 'password'))";
// The blob literal is there because an added NOT NULL column needs a constant default.
// `password_ciphertext` needs none, as it has been part of the table since the CREATE statement.
inline constexpr std::string_view kAddLinkedServersRemotePasswordCiphertext =
    "ALTER TABLE linked_servers ADD COLUMN remote_password_ciphertext BLOB NOT NULL DEFAULT x''";
// Up to 253 characters are accepted, without carriage return, line feed or NUL; the NUL test also
// matters because length() stops counting there. There is no UNIQUE constraint, so two links may
// have the same alias, and it cannot serve as a key.
inline constexpr std::string_view kAddLinkedServersAlias =
    "ALTER TABLE linked_servers ADD COLUMN alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= "
    "253 AND instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) "
    "= 0)";
// The value is text, not a number. SQLite cannot change a CHECK with ADD COLUMN or RENAME, so
// admitting a third value means building a new table, as was done for `admin_access_policy`.
inline constexpr std::string_view kAddLinkedServersNetworkBuild =
    "ALTER TABLE linked_servers ADD COLUMN network_build TEXT NOT NULL DEFAULT '19' "
    "CHECK(network_build IN ('18', '19'))";
// NULL is accepted and is what existing rows get. Otherwise the value needs 64 characters from 0-9
// and a-f, which is 32 bytes in hexadecimal. The GLOB pattern finds a character outside that set,
// and GLOB is case-sensitive, so capital A to F are refused and have to be lowered before storing.
// The length test is needed as well, since a shorter run of valid digits passes the GLOB test.
inline constexpr std::string_view kAddLinkedServersTlsFingerprint =
    "ALTER TABLE linked_servers ADD COLUMN tls_fingerprint TEXT CHECK(tls_fingerprint IS NULL OR "
    "(length(tls_fingerprint) = 64 AND tls_fingerprint NOT GLOB '*[^0-9a-f]*'))";

// The version 14 text with the five added columns in front of PRIMARY KEY. `comment` is the last
// of them, and ADD COLUMN can only append after it, so getting `redirect_target` in front of
// `comment` took a rebuilt table.
inline constexpr std::string_view kLinkedServersAfter18 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), comment TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY(hostname, port))";
// Run text and stored text can be the same only because the rebuild creates the table under its
// final name. Creating it under another name and renaming it would leave the name in double
// quotes, and this comparison would fail.
inline constexpr std::string_view kLinkedServersAfter29 = kCreateLinkedServersV29;
// Adds `auth_mode` and `remote_password_ciphertext` after `comment`. No form with only the first
// of the two is listed, so both additions have to be complete before the table is compared.
inline constexpr std::string_view kLinkedServersAfter54 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 "
    "CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL "
    "DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext "
    "BLOB NOT NULL DEFAULT x'', PRIMARY KEY(hostname, port))";
// Adds `alias` to the version 54 text, with its four conditions copied exactly as the ALTER
// statement has them.
inline constexpr std::string_view kLinkedServersAfter55 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 "
    "CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL "
    "DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext "
    "BLOB NOT NULL DEFAULT x'', alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND "
    "instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0), "
    "PRIMARY KEY(hostname, port))";
// Adds `network_build` between `alias` and the PRIMARY KEY; everything before it is the version 55
// text.
inline constexpr std::string_view kLinkedServersAfter59 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 "
    "CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL "
    "DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext "
    "BLOB NOT NULL DEFAULT x'', alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND "
    "instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0), "
    "network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19')), "
    "PRIMARY KEY(hostname, port))";
// The newest form, with `tls_fingerprint` added. A further column would need its own ALTER text, a
// new constant like this one and an entry in kLinkedServersForms.
inline constexpr std::string_view kLinkedServersAfter66 =
    "CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL "
    "CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), "
    "password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL "
    "DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER "
    "NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL "
    "DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 "
    "CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL "
    "DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext "
    "BLOB NOT NULL DEFAULT x'', alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND "
    "instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0), "
    "network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19')), "
    "tls_fingerprint TEXT CHECK(tls_fingerprint IS NULL OR (length(tls_fingerprint) = 64 AND "
    "tls_fingerprint NOT GLOB '*[^0-9a-f]*')), PRIMARY KEY(hostname, port))";

// `id` limited to 1 gives a table of at most one row, as `singleton` does elsewhere. None of the
// flags has a default, so the first insert has to give all three.
inline constexpr std::string_view kCreateServerLinkSettingsV18 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)))";
// Adds `redirect_enabled` at the end. It has a default of 0, so rows copied from the version 18
// layout can leave it out and get the flag switched off.
inline constexpr std::string_view kCreateServerLinkSettingsV29 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled "
    "INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)))";
// First of four additions to the version 29 layout. The default is 1, so an existing settings row
// has this flag on after the upgrade, in contrast to `sync_blocks`.
inline constexpr std::string_view kAddServerLinkSettingsAcceptRemoteUsers =
    "ALTER TABLE server_link_settings ADD COLUMN accept_remote_users INTEGER NOT NULL DEFAULT 1 "
    "CHECK(accept_remote_users IN (0, 1))";
// Default 0, so the upgrade leaves this flag off.
inline constexpr std::string_view kAddServerLinkSettingsSyncBlocks =
    "ALTER TABLE server_link_settings ADD COLUMN sync_blocks INTEGER NOT NULL DEFAULT 0 "
    "CHECK(sync_blocks IN (0, 1))";
// Accepts 0 and up, with no upper bound in the schema. Existing rows get 0, so the code that reads
// it has to give 0 a meaning that suits an upgraded database.
inline constexpr std::string_view kAddServerLinkSettingsMaxDirectLinks =
    "ALTER TABLE server_link_settings ADD COLUMN max_direct_links INTEGER NOT NULL DEFAULT 0 "
    "CHECK(max_direct_links >= 0)";
// The CHECK limits only the length, to 512 characters, and refuses carriage return, line feed and
// NUL. It does not test that the text holds port numbers, so a reader has to parse and validate
// it.
inline constexpr std::string_view kAddServerLinkSettingsMetaPorts =
    "ALTER TABLE server_link_settings ADD COLUMN meta_ports TEXT NOT NULL DEFAULT '8875' "
    "CHECK(length(meta_ports) <= 512 AND instr(meta_ports, char(13)) = 0 AND instr(meta_ports, "
    "char(10)) = 0 AND instr(meta_ports, char(0)) = 0)";

// The table was created in its version 18 form in one statement, so the text that was run is also
// the stored text.
inline constexpr std::string_view kServerLinkSettingsAfter18 = kCreateServerLinkSettingsV18;
// As with linked_servers, this equality depends on the version 29 table being created under its
// final name and not renamed into place.
inline constexpr std::string_view kServerLinkSettingsAfter29 = kCreateServerLinkSettingsV29;
// The version 29 text plus `accept_remote_users`. There are no table-level constraints here, so
// each addition follows the last column directly.
inline constexpr std::string_view kServerLinkSettingsAfter31 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled "
    "INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER "
    "NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)))";
// Adds `sync_blocks` to the version 31 text.
inline constexpr std::string_view kServerLinkSettingsAfter39 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled "
    "INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER "
    "NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)), sync_blocks INTEGER NOT NULL "
    "DEFAULT 0 CHECK(sync_blocks IN (0, 1)))";
// Adds `max_direct_links` to the version 39 text.
inline constexpr std::string_view kServerLinkSettingsAfter40 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled "
    "INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER "
    "NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)), sync_blocks INTEGER NOT NULL "
    "DEFAULT 0 CHECK(sync_blocks IN (0, 1)), max_direct_links INTEGER NOT NULL DEFAULT 0 "
    "CHECK(max_direct_links >= 0))";
// The newest form, with `meta_ports` last. The four additions appear in the order in which their
// ALTER statements are listed above.
inline constexpr std::string_view kServerLinkSettingsAfter53 =
    "CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER "
    "NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), "
    "sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled "
    "INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER "
    "NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)), sync_blocks INTEGER NOT NULL "
    "DEFAULT 0 CHECK(sync_blocks IN (0, 1)), max_direct_links INTEGER NOT NULL DEFAULT 0 "
    "CHECK(max_direct_links >= 0), meta_ports TEXT NOT NULL DEFAULT '8875' "
    "CHECK(length(meta_ports) <= 512 AND instr(meta_ports, char(13)) = 0 AND instr(meta_ports, "
    "char(10)) = 0 AND instr(meta_ports, char(0)) = 0))";

// The hostname alone is the key, so unlike `linked_servers` one host cannot appear twice with
// different ports. The final hyphen in the GLOB class is a literal character, so letters, digits,
// dot, underscore and hyphen are accepted. `remote_abbreviation` is limited in bytes, because
// length() of a blob counts bytes: 40 characters of two bytes each make 80 and are refused,
// although 40 is below 64.
inline constexpr std::string_view kCreateGuildPeers =
    "CREATE TABLE guild_peers (hostname TEXT COLLATE NOCASE NOT NULL PRIMARY KEY "
    "CHECK(length(hostname) BETWEEN 1 AND 63 AND hostname NOT GLOB '*[^A-Za-z0-9._-]*'), port "
    "INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), connect_host TEXT CHECK(connect_host IS "
    "NULL OR (length(connect_host) BETWEEN 1 AND 253 AND instr(connect_host, ' ') = 0)), "
    "enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), key_ciphertext BLOB NOT NULL, "
    "auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), "
    "remote_abbreviation TEXT NOT NULL DEFAULT '' CHECK(length(CAST(remote_abbreviation AS "
    "BLOB)) <= 64), comment TEXT NOT NULL DEFAULT '')";

// ---- settings, audit and service tables --------------------------------------------------

// Created by the runner itself before the first migration, never by a step.
inline constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at "
    "INTEGER NOT NULL, checksum TEXT NOT NULL)";
// SQLite leaves IF NOT EXISTS out of the text it stores, so a comparison with
// kCreateSchemaMigrations would fail. The columns in the two constants have to be kept the same.
inline constexpr std::string_view kSchemaMigrationsStored =
    "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, "
    "checksum TEXT NOT NULL)";

// One row per section. The name guards on `users` read `json_value` of the section
// 'open_nap_runtime', and json_extract raises an error on malformed JSON, so writers have to store
// valid JSON there or inserts into `users` fail. The table itself does not test the JSON.
inline constexpr std::string_view kCreateAppSettings =
    "CREATE TABLE app_settings (section TEXT PRIMARY KEY, revision INTEGER NOT NULL "
    "CHECK(revision > 0), json_value TEXT NOT NULL, updated_at TEXT NOT NULL, updated_by TEXT "
    "NOT NULL)";

// The first layout accepts two exposures. A CHECK cannot be widened in place, so the third value
// needs the new table below.
inline constexpr std::string_view kCreateAdminAccessPolicyV1 =
    "CREATE TABLE admin_access_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "exposure TEXT NOT NULL CHECK(exposure IN ('loopback', 'external')), password_configured "
    "INTEGER NOT NULL CHECK(password_configured IN (0, 1)))";
// Created under a temporary name so that it can exist beside the old table. The old table has to
// be gone before this one can take its name. The IN lists here have no blanks after the commas,
// unlike those of the first layout, and the stored text keeps that.
inline constexpr std::string_view kCreateAdminAccessPolicyV2 =
    "CREATE TABLE admin_access_policy_v2 (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "exposure TEXT NOT NULL CHECK(exposure IN ('loopback','lan','external')), "
    "password_configured INTEGER NOT NULL CHECK(password_configured IN (0,1)))";
// RENAME TO stores the new name in double quotes.
inline constexpr std::string_view kAdminAccessPolicyAfter62 =
    "CREATE TABLE \"admin_access_policy\" (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "exposure TEXT NOT NULL CHECK(exposure IN ('loopback','lan','external')), "
    "password_configured INTEGER NOT NULL CHECK(password_configured IN (0,1)))";

// The triggers below run a plain UPDATE, which changes nothing and reports no error when the scope
// has no row. The rows 'users', 'bans' and 'linked_servers' therefore have to be inserted before
// the counting can work; 0 is a valid start.
inline constexpr std::string_view kCreateAdminReadRevisions =
    "CREATE TABLE admin_read_revisions (scope TEXT PRIMARY KEY, revision INTEGER NOT NULL "
    "CHECK(revision >= 0))";

// The twenty revision triggers share one form: AFTER {event} ON {table}, raising {scope}.
#define KESTRUM_REVISION_TRIGGER(name, event, table, scope)                                        \
  "CREATE TRIGGER " name " AFTER " event " ON " table                                              \
  " BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = '" scope "'; END"

// SQLite triggers run once per row, so a statement that inserts three users raises the revision by
// 3. The count belongs to the same transaction, so a rollback takes it back together with the
// rows. The macro arguments have to be string literals, because the text is joined at compile
// time.
inline constexpr std::string_view kAdminReadUsersAfterInsert =
    KESTRUM_REVISION_TRIGGER("admin_read_users_after_insert", "INSERT", "users", "users");
// Fires for an update that stores the same values too, so a higher revision means the rows may
// have changed, not that they differ.
inline constexpr std::string_view kAdminReadUsersAfterUpdate =
    KESTRUM_REVISION_TRIGGER("admin_read_users_after_update", "UPDATE", "users", "users");
// Deleting a user can also cascade to tables whose own delete triggers raise this scope, so one
// deletion may add more than 1. Readers should compare revisions for equality and not count
// changes with them.
inline constexpr std::string_view kAdminReadUsersAfterDelete =
    KESTRUM_REVISION_TRIGGER("admin_read_users_after_delete", "DELETE", "users", "users");
// The scope is 'bans' while the table is `ban_entries`; the UPDATE matches on the scope text, so a
// different spelling would leave the counter unchanged without an error.
inline constexpr std::string_view kAdminReadBansAfterInsert =
    KESTRUM_REVISION_TRIGGER("admin_read_bans_after_insert", "INSERT", "ban_entries", "bans");
inline constexpr std::string_view kAdminReadBansAfterUpdate =
    KESTRUM_REVISION_TRIGGER("admin_read_bans_after_update", "UPDATE", "ban_entries", "bans");
inline constexpr std::string_view kAdminReadBansAfterDelete =
    KESTRUM_REVISION_TRIGGER("admin_read_bans_after_delete", "DELETE", "ban_entries", "bans");
// SQLite drops a table's triggers together with the table. A rebuild of `linked_servers` therefore
// has to create these three again if they exist by then, or its revision stops moving.
inline constexpr std::string_view kAdminReadLinkedServersAfterInsert = KESTRUM_REVISION_TRIGGER(
    "admin_read_linked_servers_after_insert", "INSERT", "linked_servers", "linked_servers");
inline constexpr std::string_view kAdminReadLinkedServersAfterUpdate = KESTRUM_REVISION_TRIGGER(
    "admin_read_linked_servers_after_update", "UPDATE", "linked_servers", "linked_servers");
inline constexpr std::string_view kAdminReadLinkedServersAfterDelete = KESTRUM_REVISION_TRIGGER(
    "admin_read_linked_servers_after_delete", "DELETE", "linked_servers", "linked_servers");
// Rows of `user_link_sync` count under 'users', not under a scope of their own, so one revision
// covers both tables and changes when either of them does.
inline constexpr std::string_view kLinkSyncUsersAfterInsert =
    KESTRUM_REVISION_TRIGGER("link_sync_users_after_insert", "INSERT", "user_link_sync", "users");
inline constexpr std::string_view kLinkSyncUsersAfterUpdate =
    KESTRUM_REVISION_TRIGGER("link_sync_users_after_update", "UPDATE", "user_link_sync", "users");
inline constexpr std::string_view kLinkSyncUsersAfterDelete =
    KESTRUM_REVISION_TRIGGER("link_sync_users_after_delete", "DELETE", "user_link_sync", "users");
// The same arrangement for bans: `ban_link_sync` shares the scope of `ban_entries`.
inline constexpr std::string_view kLinkSyncBansAfterInsert =
    KESTRUM_REVISION_TRIGGER("link_sync_bans_after_insert", "INSERT", "ban_link_sync", "bans");
inline constexpr std::string_view kLinkSyncBansAfterUpdate =
    KESTRUM_REVISION_TRIGGER("link_sync_bans_after_update", "UPDATE", "ban_link_sync", "bans");
inline constexpr std::string_view kLinkSyncBansAfterDelete =
    KESTRUM_REVISION_TRIGGER("link_sync_bans_after_delete", "DELETE", "ban_link_sync", "bans");
// Shares the 'users' scope as well, so adding a presence row makes an earlier 'users' revision out
// of date.
inline constexpr std::string_view kRegistrationPresenceAfterInsert = KESTRUM_REVISION_TRIGGER(
    "registration_presence_after_insert", "INSERT", "registration_presence", "users");
inline constexpr std::string_view kRegistrationPresenceAfterUpdate = KESTRUM_REVISION_TRIGGER(
    "registration_presence_after_update", "UPDATE", "registration_presence", "users");
inline constexpr std::string_view kRegistrationPresenceAfterDelete = KESTRUM_REVISION_TRIGGER(
    "registration_presence_after_delete", "DELETE", "registration_presence", "users");
// The key is the table's only column, so inserts and deletes cover its normal changes. This pair
// brings the number of revision triggers to twenty.
inline constexpr std::string_view kFriendAccountsAfterInsert =
    KESTRUM_REVISION_TRIGGER("friend_accounts_after_insert", "INSERT", "friend_accounts", "users");
inline constexpr std::string_view kFriendAccountsAfterDelete =
    KESTRUM_REVISION_TRIGGER("friend_accounts_after_delete", "DELETE", "friend_accounts", "users");

#undef KESTRUM_REVISION_TRIGGER

// The details have to be a JSON object: {} passes, [] and plain text are refused. json_valid is
// tested first because json_type raises an error on malformed input. AUTOINCREMENT keeps ids of
// deleted events from being used again.
inline constexpr std::string_view kCreateAuditEvents =
    "CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL, "
    "actor TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL, "
    "details_json TEXT NOT NULL CHECK(json_valid(details_json) = 1 AND json_type(details_json) = "
    "'object'))";
// Lets old events be found by `occurred_at` without reading the whole table. The column is text,
// so a comparison with a cutoff is right only if both use the same sortable format.
inline constexpr std::string_view kCreateAuditEventsRetentionIndex =
    "CREATE INDEX audit_events_retention_occurred_at ON audit_events(occurred_at)";

// Twelve lines joined by line feeds, none after the last.
inline constexpr std::string_view kCreateMetricBuckets =
    "CREATE TABLE metric_buckets (\n"
    "  bucket_start_utc INTEGER NOT NULL,\n"
    "  bucket_width_seconds INTEGER NOT NULL\n"
    "    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),\n"
    "  cpu_average REAL NOT NULL,\n"
    "  cpu_maximum REAL NOT NULL,\n"
    "  memory_average REAL NOT NULL,\n"
    "  memory_maximum INTEGER NOT NULL,\n"
    "  sample_count INTEGER NOT NULL CHECK(sample_count > 0),\n"
    "  CHECK(bucket_start_utc % bucket_width_seconds = 0),\n"
    "  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)\n"
    ")";
// The primary key starts with the time and so mixes buckets of all widths. This index starts with
// the width, so reading one width over a time span is one continuous range. The line feed and the
// two blanks before ON are part of the stored text.
inline constexpr std::string_view kCreateMetricBucketsRangeIndex =
    "CREATE INDEX metric_buckets_range\n"
    "  ON metric_buckets(bucket_width_seconds, bucket_start_utc)";
// The additions follow `sample_count` on the same line, each after a comma and a blank, since ADD
// COLUMN does not copy the layout of the CREATE text; the line feed returns before the table-level
// CHECK. The new columns have no default, so older buckets read NULL, not 0. That CHECK aligns the
// buckets: with width 1800, a start of 3600 passes and 3700 leaves 100 and is refused.
inline constexpr std::string_view kMetricBucketsAfter64 =
    "CREATE TABLE metric_buckets (\n"
    "  bucket_start_utc INTEGER NOT NULL,\n"
    "  bucket_width_seconds INTEGER NOT NULL\n"
    "    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),\n"
    "  cpu_average REAL NOT NULL,\n"
    "  cpu_maximum REAL NOT NULL,\n"
    "  memory_average REAL NOT NULL,\n"
    "  memory_maximum INTEGER NOT NULL,\n"
    "  sample_count INTEGER NOT NULL CHECK(sample_count > 0), online_users REAL, committed_files "
    "REAL, connected_links REAL, receive_bytes_per_second REAL, transmit_bytes_per_second REAL, "
    "searches INTEGER, transfers INTEGER, browses INTEGER, disk_read_bytes_per_second REAL, "
    "disk_write_bytes_per_second REAL, disk_free_bytes INTEGER,\n"
    "  CHECK(bucket_start_utc % bucket_width_seconds = 0),\n"
    "  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)\n"
    ")";

// The eleven columns of version 64, in the order they are added: name, declared type.
struct MetricKpiColumn {
  // Has to match the column name in kMetricBucketsAfter64 exactly.
  std::string_view name;
  // The spelling matters as well as the meaning: SQLite keeps the declared type as written, so a
  // lower-case real would give a different stored text.
  std::string_view type;
};
// The order has to match the column list in kMetricBucketsAfter64. A twelfth entry does not
// compile until the size is raised, but with too few entries the rest are silently left with empty
// names and types.
inline constexpr std::array<MetricKpiColumn, 11> kMetricKpiColumns{{
    {"online_users", "REAL"},
    {"committed_files", "REAL"},
    {"connected_links", "REAL"},
    {"receive_bytes_per_second", "REAL"},
    {"transmit_bytes_per_second", "REAL"},
    {"searches", "INTEGER"},
    {"transfers", "INTEGER"},
    {"browses", "INTEGER"},
    {"disk_read_bytes_per_second", "REAL"},
    {"disk_write_bytes_per_second", "REAL"},
    {"disk_free_bytes", "INTEGER"},
}};

// Stored without the words IF NOT EXISTS.
inline constexpr std::string_view kCreateAnnouncementDelivery =
    "CREATE TABLE IF NOT EXISTS announcement_delivery (subject_key BLOB PRIMARY KEY NOT NULL, "
    "sent_count INTEGER NOT NULL CHECK(sent_count >= 0), last_sent_at INTEGER NOT NULL)";
// The text to compare with sqlite_schema; the statement above it is the one to run.
inline constexpr std::string_view kAnnouncementDeliveryStored =
    "CREATE TABLE announcement_delivery (subject_key BLOB PRIMARY KEY NOT NULL, sent_count "
    "INTEGER NOT NULL CHECK(sent_count >= 0), last_sent_at INTEGER NOT NULL)";

// Counts are kept per `normalized_key`, and `display_name` is carried along without being part of
// the key. `login_count` has no default, so the insert that creates a row has to give the first
// count.
inline constexpr std::string_view kCreateClientSoftwareStats =
    "CREATE TABLE client_software_stats (normalized_key TEXT PRIMARY KEY, display_name TEXT NOT "
    "NULL, login_count INTEGER NOT NULL)";

// `recipient` is plain text without a reference to `users`, so messages are not removed or renamed
// along with an account. Ids are not reused after a deletion, so a higher id means a later insert.
inline constexpr std::string_view kCreateMsgservMessages =
    "CREATE TABLE msgserv_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT "
    "NULL, unread INTEGER NOT NULL CHECK(unread IN (0, 1)), stamp_date TEXT NOT NULL, stamp_time "
    "TEXT NOT NULL, sender TEXT NOT NULL, body TEXT NOT NULL)";
// Finds one recipient's messages already in id order, without a separate sort. This text has a
// blank between the table name and the parenthesis, which the other index statements here do not
// have.
inline constexpr std::string_view kCreateMsgservMessagesRecipientIndex =
    "CREATE INDEX msgserv_messages_recipient ON msgserv_messages (recipient, id)";

// `username` is NOT NULL even when `auth_mode` is 'none', so a writer has to give some text for
// it. `password_ciphertext` may be NULL, and no constraint ties it to the mode, so a reader has to
// check for a missing password itself.
inline constexpr std::string_view kCreateSmtpSettings =
    "CREATE TABLE smtp_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), host TEXT "
    "NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), transport_security TEXT "
    "NOT NULL CHECK(transport_security IN ('none', 'starttls', 'implicit-tls')), auth_mode TEXT "
    "NOT NULL CHECK(auth_mode IN ('none', 'username-password')), username TEXT NOT NULL, "
    "password_ciphertext BLOB)";
// Allows at most 254 characters and refuses carriage return, line feed and NUL, as
// `account_recovery_emails` does, but sets no minimum length, so a row without a sender address is
// valid.
inline constexpr std::string_view kAddSmtpSettingsSenderAddress =
    "ALTER TABLE smtp_settings ADD COLUMN sender_address TEXT NOT NULL DEFAULT '' "
    "CHECK(length(sender_address) <= 254 AND instr(sender_address, char(13)) = 0 AND "
    "instr(sender_address, char(10)) = 0 AND instr(sender_address, char(0)) = 0)";
// kCreateSmtpSettings with `sender_address` appended. A single addition separates the two texts,
// and no accepted set exists for this table, so a checkpoint has to choose the text that fits its
// version.
inline constexpr std::string_view kSmtpSettingsAfter52 =
    "CREATE TABLE smtp_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), host TEXT "
    "NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), transport_security TEXT "
    "NOT NULL CHECK(transport_security IN ('none', 'starttls', 'implicit-tls')), auth_mode TEXT "
    "NOT NULL CHECK(auth_mode IN ('none', 'username-password')), username TEXT NOT NULL, "
    "password_ciphertext BLOB, sender_address TEXT NOT NULL DEFAULT '' "
    "CHECK(length(sender_address) <= 254 AND instr(sender_address, char(13)) = 0 AND "
    "instr(sender_address, char(10)) = 0 AND instr(sender_address, char(0)) = 0))";

// ---- accepted sets -----------------------------------------------------------------------

// Every stored form a checkpoint admits for a table that several migrations changed, from
// the oldest to the final one.
inline constexpr std::array<std::string_view, 2> kMetricBucketsForms{kCreateMetricBuckets,
                                                                     kMetricBucketsAfter64};
// The middle form still uses `last_ip` and the newest `last_ipv4`, so a match with some form in
// this set does not tell which column name a query may use.
inline constexpr std::array<std::string_view, 3> kUserLinkSyncForms{
    kCreateUserLinkSync, kUserLinkSyncAfter30, kUserLinkSyncAfter63};
// The version 14 text is not included, so this set fits databases from version 18 on. When a
// migration adds a column, its stored text has to be appended here and the array size raised, or
// upgraded databases match none of the forms.
inline constexpr std::array<std::string_view, 6> kLinkedServersForms{
    kLinkedServersAfter18, kLinkedServersAfter29, kLinkedServersAfter54,
    kLinkedServersAfter55, kLinkedServersAfter59, kLinkedServersAfter66};
// Starts at version 18, the first layout of this table given here. The first two entries are the
// CREATE texts themselves under their `After` names, and the other four each add one column to the
// form before.
inline constexpr std::array<std::string_view, 6> kServerLinkSettingsForms{
    kServerLinkSettingsAfter18, kServerLinkSettingsAfter29, kServerLinkSettingsAfter31,
    kServerLinkSettingsAfter39, kServerLinkSettingsAfter40, kServerLinkSettingsAfter53};

} // namespace kestrum::schema_text
