/*
 * Spells out the schema's SQL as constants built from column macros, so that a table's CREATE
 * statement, its ALTER statements and the text SQLite later stores share one spelling. Macros with
 * a version in their name grow from one another: a later column list is the earlier one plus its
 * new columns. A migration's statement changes the table, the matching `After` constant predicts
 * the resulting sqlite_schema text, and the `Forms` arrays collect those predictions in the shape
 * that check_stored_text takes as `accepted`. The macros are undefined at the end, so the
 * constants are what other code can use. The order of ALTER statements matters, because it fixes
 * the order of columns in the stored text.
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

// Each column definition is spelled once, below; a statement and the texts SQLite stores
// after a step are joined from them by literal concatenation, so they agree byte for byte.
#define KESTRUM_ADD_COLUMN(table, column) "ALTER TABLE " table " ADD COLUMN " column
// A text column that refuses line breaks and NUL.
#define KESTRUM_SINGLE_LINE(column)                                                                \
  "instr(" column ", char(13)) = 0 AND instr(" column ", char(10)) = 0 AND instr(" column          \
  ", char(0)) = 0"

// The literal pieces are glued without separators, so a blank at the end of a piece is part of the
// text, even where the cut falls between NOT and NULL. Spacing follows the stored form: the
// password_kind list has no blank after its comma, unlike many lists further down. Uniqueness
// rests on username_key; username itself may repeat. Levels run from 0 to 5 inclusive.
#define KESTRUM_USERS_COLUMNS                                                                      \
  "id BLOB PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, "               \
  "username_key_version INTEGER NOT NULL, password_hash TEXT NOT NULL, password_kind TEXT NOT "    \
  "NULL CHECK(password_kind IN ('normal','generated')), level INTEGER NOT NULL CHECK(level "       \
  "BETWEEN 0 AND 5), enabled INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER "   \
  "NOT NULL, created_by TEXT NOT NULL"
// SQLite adds a NOT NULL column only with a non-NULL default; rows that exist at that moment then
// read as 0.
#define KESTRUM_USERS_DELETED_AT "deleted_at INTEGER NOT NULL DEFAULT 0"
#define KESTRUM_USERS_DELETED_BY "deleted_by TEXT NOT NULL DEFAULT ''"

// The closing parenthesis follows the last column directly, as this table has no table
// constraints; columns added later land just before it.
inline constexpr std::string_view kCreateUsers = "CREATE TABLE users (" KESTRUM_USERS_COLUMNS ")";
// Expands to ALTER TABLE users ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0.
inline constexpr std::string_view kAddUsersDeletedAt =
    KESTRUM_ADD_COLUMN("users", KESTRUM_USERS_DELETED_AT);
// Has to run after the deleted_at statement: the stored text lists the columns in the order they
// were added, and kUsersAfter67 expects deleted_at first.
inline constexpr std::string_view kAddUsersDeletedBy =
    KESTRUM_ADD_COLUMN("users", KESTRUM_USERS_DELETED_BY);
// SQLite inserts a comma, a blank and the column definition as it was written in the ALTER
// statement, which is why the separators here are exactly ", ".
inline constexpr std::string_view kUsersAfter67 =
    "CREATE TABLE users (" KESTRUM_USERS_COLUMNS ", " KESTRUM_USERS_DELETED_AT
    ", " KESTRUM_USERS_DELETED_BY ")";

// `name` is the key, so a second secret under the same name conflicts with the first one instead
// of standing beside it.
inline constexpr std::string_view kCreateApplicationSecrets =
    "CREATE TABLE application_secrets (name TEXT PRIMARY KEY, secret BLOB NOT NULL, created_at "
    "INTEGER NOT NULL)";

// The reference has no ON DELETE clause, so with foreign keys enforced a user cannot be deleted
// while this row exists, unlike the tables below that cascade. The two allowed preferences are the
// same ones the InvalidWallopPreferences probe accepts, so a change to one has to reach the other.
inline constexpr std::string_view kCreateUserState =
    "CREATE TABLE user_state (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), "
    "generic_wallop_preference TEXT NOT NULL CHECK(generic_wallop_preference IN "
    "('visible','hidden')))";

// Version 16's columns around `last_ip`, which step 63 renames.
#define KESTRUM_USER_LINK_SYNC_HEAD                                                                \
  "user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, "                     \
  "password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 CHECK(downloads >= 0), "         \
  "uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), "
// Opens with a comma and the head macro ends with one, so whatever stands between them is a bare
// column definition. `created`, `created_by` and `last_set_by` have no default and must be given
// on insert.
#define KESTRUM_USER_LINK_SYNC_TAIL                                                                \
  ", last_seen INTEGER NOT NULL DEFAULT 0 CHECK(last_seen >= 0), state_bits INTEGER NOT NULL "     \
  "DEFAULT 0 CHECK(state_bits >= 0), created INTEGER NOT NULL CHECK(created >= 0), created_by "    \
  "TEXT NOT NULL, last_set_by TEXT NOT NULL"
// The one column definition with a blank between CHECK and its parenthesis.
#define KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING                                                 \
  "credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN "                 \
  "('raw','rozuzudo_encoded'))"

// Version 16's statement; step 30 refuses any other stored text.
inline constexpr std::string_view kCreateUserLinkSync =
    "CREATE TABLE user_link_sync (" KESTRUM_USER_LINK_SYNC_HEAD
    "last_ip INTEGER NOT NULL DEFAULT 0 CHECK(last_ip >= 0)" KESTRUM_USER_LINK_SYNC_TAIL ")";
// Rows already in the table take 'raw' as their encoding.
inline constexpr std::string_view kAddUserLinkSyncCredentialEncoding =
    KESTRUM_ADD_COLUMN("user_link_sync", KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING);
// SQLite rewrites the name inside the column's CHECK as well, so last_ip >= 0 turns into last_ipv4
// >= 0; kUserLinkSyncAfter63 shows both changes.
inline constexpr std::string_view kRenameUserLinkSyncLastIp =
    "ALTER TABLE user_link_sync RENAME COLUMN last_ip TO last_ipv4";
// No NOT NULL and no default: rows that exist when the column is added read as NULL.
inline constexpr std::string_view kAddUserLinkSyncLastIpv6 =
    KESTRUM_ADD_COLUMN("user_link_sync", "last_ipv6 TEXT");
// The new column follows last_set_by, the last one of the tail; the address column still has its
// old name in this form.
inline constexpr std::string_view kUserLinkSyncAfter30 =
    "CREATE TABLE user_link_sync (" KESTRUM_USER_LINK_SYNC_HEAD
    "last_ip INTEGER NOT NULL DEFAULT 0 CHECK(last_ip >= 0)" KESTRUM_USER_LINK_SYNC_TAIL
    ", " KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING ")";
// Holds two changes, the renamed address column and last_ipv6 at the end. The position of
// last_ipv4 is unchanged, because a rename does not move a column.
inline constexpr std::string_view kUserLinkSyncAfter63 =
    "CREATE TABLE user_link_sync (" KESTRUM_USER_LINK_SYNC_HEAD
    "last_ipv4 INTEGER NOT NULL DEFAULT 0 CHECK(last_ipv4 >= 0)" KESTRUM_USER_LINK_SYNC_TAIL
    ", " KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING ", last_ipv6 TEXT)";
// Version 69's columns: the account's version (the Unix milliseconds of its last change,
// which linked servers compare), when its password was claimed (0: not a claim) and when
// it was registered (Unix milliseconds; 0: not known), which tells two registrations of
// one name apart.
#define KESTRUM_USER_LINK_SYNC_CHANGED_AT                                                          \
  "changed_at INTEGER NOT NULL DEFAULT 0 CHECK(changed_at >= 0)"
#define KESTRUM_USER_LINK_SYNC_CLAIMED_AT                                                          \
  "claimed_at INTEGER NOT NULL DEFAULT 0 CHECK(claimed_at >= 0)"
#define KESTRUM_USER_LINK_SYNC_REGISTERED_AT                                                       \
  "registered_at INTEGER NOT NULL DEFAULT 0 CHECK(registered_at >= 0)"
// The three statements for version 69 must run in the order changed_at, claimed_at, registered_at
// to produce kUserLinkSyncAfter69. Their default of 0 satisfies the CHECK for rows that are
// already there.
inline constexpr std::string_view kAddUserLinkSyncChangedAt =
    KESTRUM_ADD_COLUMN("user_link_sync", KESTRUM_USER_LINK_SYNC_CHANGED_AT);
inline constexpr std::string_view kAddUserLinkSyncClaimedAt =
    KESTRUM_ADD_COLUMN("user_link_sync", KESTRUM_USER_LINK_SYNC_CLAIMED_AT);
inline constexpr std::string_view kAddUserLinkSyncRegisteredAt =
    KESTRUM_ADD_COLUMN("user_link_sync", KESTRUM_USER_LINK_SYNC_REGISTERED_AT);
// last_ipv6 TEXT has no macro: it is written out in the ALTER statement, in the form after 63 and
// here, and the three spellings must stay equal.
inline constexpr std::string_view kUserLinkSyncAfter69 =
    "CREATE TABLE user_link_sync (" KESTRUM_USER_LINK_SYNC_HEAD
    "last_ipv4 INTEGER NOT NULL DEFAULT 0 CHECK(last_ipv4 >= 0)" KESTRUM_USER_LINK_SYNC_TAIL
    ", " KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING ", last_ipv6 TEXT, "
    KESTRUM_USER_LINK_SYNC_CHANGED_AT ", " KESTRUM_USER_LINK_SYNC_CLAIMED_AT
    ", " KESTRUM_USER_LINK_SYNC_REGISTERED_AT ")";

// The row disappears with its user through the cascade. `present` has no default, so an insert
// must state 0 or 1. The UsersWithoutPresence and PresenceWithoutUser probes look for gaps on
// either side of this pairing.
inline constexpr std::string_view kCreateRegistrationPresence =
    "CREATE TABLE registration_presence (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) "
    "ON DELETE CASCADE, present INTEGER NOT NULL CHECK(present IN (0, 1)))";

// The key is the sole column, so the table is a set: an account belongs to it exactly when its row
// exists, and deleting the user takes the row along.
inline constexpr std::string_view kCreateFriendAccounts =
    "CREATE TABLE friend_accounts (account_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE)";

// Version 20's statement, the final text, and the text step 23 looks for.
inline constexpr std::string_view kCreatePointAccounts =
    "CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES users(id) ON DELETE "
    "RESTRICT, balance INTEGER NOT NULL, updated_at TEXT NOT NULL)";

// Both ends of the rate are allowed: 0 and 1 pass, 1.01 is refused. None of the columns has a
// default, so an insert must supply the rate, the flag and the time together.
inline constexpr std::string_view kCreateUserOnlineRates =
    "CREATE TABLE user_online_rates (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON "
    "DELETE CASCADE, online_rate REAL NOT NULL CHECK(online_rate >= 0 AND online_rate <= 1), "
    "rate_online INTEGER NOT NULL CHECK(rate_online IN (0, 1)), rate_updated_at INTEGER NOT "
    "NULL CHECK(rate_updated_at >= 0))";

// The CHECK and the primary key together hold the table to one row: a second row with singleton 1
// breaks the key, and one with singleton 2 breaks the CHECK.
inline constexpr std::string_view kCreateGeneratedPasswordSettings =
    "CREATE TABLE generated_password_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = "
    "1), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), mark_consented INTEGER NOT NULL "
    "CHECK(mark_consented IN (0, 1)), secret_ciphertext BLOB NOT NULL, updated_at INTEGER NOT "
    "NULL)";

// approved_at and banned_until may be NULL, so a row can exist with neither time set, for example
// with just mistyped at 2. `mistyped` starts at 0 when an insert leaves it out.
inline constexpr std::string_view kCreateLoginConsent =
    "CREATE TABLE login_consent (subject_key BLOB PRIMARY KEY NOT NULL, approved_at INTEGER, "
    "mistyped INTEGER NOT NULL DEFAULT 0 CHECK(mistyped >= 0), banned_until INTEGER)";

// The NUL test does more than refuse a character: SQLite's length() on text stops at the first
// NUL, so without it a long value with an early NUL could pass the limit of 254. Carriage return
// and line feed are refused separately, which keeps the address on one line.
inline constexpr std::string_view kCreateAccountRecoveryEmails =
    "CREATE TABLE account_recovery_emails (user_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "users(id) ON DELETE CASCADE, address TEXT NOT NULL CHECK(length(address) BETWEEN 3 AND 254 "
    "AND instr(address, char(13)) = 0 AND instr(address, char(10)) = 0 AND instr(address, "
    "char(0)) = 0), updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL)";

// The user id is the key, so an account has at most one pending reissue; a new one must replace
// the old row. The expiry must be strictly later than the issue: issued_at 1000 with expires_at
// 1000 is refused, 1001 passes.
inline constexpr std::string_view kCreatePasswordReissuePending =
    "CREATE TABLE password_reissue_pending (user_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "users(id) ON DELETE CASCADE, temporary_hash TEXT NOT NULL, issued_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL CHECK(expires_at > issued_at), issued_by TEXT NOT NULL)";

// Existed from version 12 to version 63; checkpoint 12 compares it while it exists.
inline constexpr std::string_view kCreateUserActivity =
    "CREATE TABLE user_activity (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), "
    "transfer_bytes INTEGER NOT NULL DEFAULT 0 CHECK(transfer_bytes >= 0), last_ip_address "
    "TEXT, last_visit_utc TEXT)";

// Ends in WHEN and a blank so that a condition macro can follow directly. BEFORE INSERT lets the
// trigger refuse the row before it is written.
#define KESTRUM_SENDER_INSERT_GUARD                                                                \
  "CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN "
// Fires when an UPDATE names username or username_key in its SET list, so a change of level or
// password alone does not run the check.
#define KESTRUM_SENDER_UPDATE_GUARD                                                                \
  "CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON "    \
  "users WHEN "
// The reserved key is looked up in app_settings at the time of the write, so a new setting applies
// to later inserts and renames without recreating the trigger. Rows already in users are not
// checked again. COALESCE covers a missing settings row as well as a missing JSON field.
#define KESTRUM_IS_SENDER_KEY                                                                      \
  "NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') "       \
  "FROM app_settings WHERE section = 'open_nap_runtime'), '')"
// Must follow the sender condition, since it opens with OR. json_each turns the array into rows:
// with roleReservedKeys holding "admin" and "root", a username_key of root is refused. When the
// setting is absent, COALESCE supplies '[]', which has no elements, so EXISTS is false.
#define KESTRUM_IS_ROLE_KEY                                                                        \
  " OR EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, "                  \
  "'$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE "     \
  "value = NEW.username_key)"
// `what` must be a string literal, because it is joined into the message: "username" gives
// 'reserved username'. ABORT undoes the statement that fired the trigger and leaves the
// surrounding transaction open.
#define KESTRUM_RAISE_RESERVED(what) " BEGIN SELECT RAISE(ABORT, 'reserved " what "'); END"

// The name guard of version 33, recreated unchanged by version 34.
inline constexpr std::string_view kCreateAnnouncementSenderInsertV33 =
    KESTRUM_SENDER_INSERT_GUARD KESTRUM_IS_SENDER_KEY KESTRUM_RAISE_RESERVED("announcement sender");
// Shares the condition and the message with the insert guard above, so a name is judged alike
// whether it arrives by insert or by rename.
inline constexpr std::string_view kCreateAnnouncementSenderUpdateV33 =
    KESTRUM_SENDER_UPDATE_GUARD KESTRUM_IS_SENDER_KEY KESTRUM_RAISE_RESERVED("announcement sender");
// The final guard of version 35: also refuses the reserved role names.
inline constexpr std::string_view kCreateAnnouncementSenderInsert =
    KESTRUM_SENDER_INSERT_GUARD KESTRUM_IS_SENDER_KEY KESTRUM_IS_ROLE_KEY KESTRUM_RAISE_RESERVED(
        "username");
// SQLite cannot alter a trigger in place; moving from the version 33 text to this one takes a DROP
// and a new CREATE under the same name.
inline constexpr std::string_view kCreateAnnouncementSenderUpdate =
    KESTRUM_SENDER_UPDATE_GUARD KESTRUM_IS_SENDER_KEY KESTRUM_IS_ROLE_KEY KESTRUM_RAISE_RESERVED(
        "username");

// ---- moderation, channels and links ------------------------------------------------------

inline constexpr std::string_view kCreateBanEntries =
    "CREATE TABLE ban_entries (id BLOB PRIMARY KEY, username TEXT, ip_address TEXT, "
    "banned_at_utc TEXT NOT NULL, expires_at_utc TEXT, reason TEXT NOT NULL, CHECK(username IS "
    "NOT NULL OR ip_address IS NOT NULL))";
// `id` as second column gives bans with the same time a fixed order. The times are TEXT and sort
// as text, so they follow time order just as long as writers keep to one format.
inline constexpr std::string_view kCreateBanEntriesBannedAtIndex =
    "CREATE INDEX ban_entries_banned_at_utc ON ban_entries(banned_at_utc, id)";

// Rows go with their ban. A CHECK whose result is NULL counts as met, so banned_at and expires_at
// may be NULL although they must be at least 0 when set.
inline constexpr std::string_view kCreateBanLinkSync =
    "CREATE TABLE ban_link_sync (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON "
    "DELETE CASCADE, admin TEXT, banned_at INTEGER CHECK(banned_at >= 0), expires_at INTEGER "
    "CHECK(expires_at >= 0), last_attempt INTEGER NOT NULL DEFAULT 0 CHECK(last_attempt >= 0), "
    "using_value TEXT NOT NULL DEFAULT '', tries INTEGER NOT NULL DEFAULT 0 CHECK(tries >= 0))";

// AUTOINCREMENT keeps the id of a deleted rule from being given to a new one. That matters because
// access_ban_provenance stores rule ids without a foreign key: an old id cannot start to point at
// a different rule.
inline constexpr std::string_view kCreateAccessControlRules =
    "CREATE TABLE access_control_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT NOT "
    "NULL, kind TEXT NOT NULL CHECK(kind IN ('hostname', 'ipv4', 'ipv6', 'cidr', 'netmask')), "
    "action TEXT NOT NULL CHECK(action IN ('deny-always', 'deny-bad-auth', 'clear-consent', "
    "'reflect-ban')), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)))";
// rule_id has no REFERENCES clause, so the record outlives its rule; ban_id does have one, and the
// record is deleted together with its ban. With ban_id as the key, a ban is linked to at most one
// rule.
inline constexpr std::string_view kCreateAccessBanProvenance =
    "CREATE TABLE access_ban_provenance (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES "
    "ban_entries(id) ON DELETE CASCADE, rule_id INTEGER NOT NULL)";

// The position is the key, so two entries cannot share one, while the same text may appear at two
// positions. Gaps are allowed: positions 0, 1 and 5 pass.
inline constexpr std::string_view kCreatePasswordDenyEntries =
    "CREATE TABLE password_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "password_text TEXT NOT NULL)";
// Same layout as the password list, but the text column has its own name, so statements written
// for one table do not fit the other.
inline constexpr std::string_view kCreateUserIdDenyEntries =
    "CREATE TABLE user_id_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "fragment_text TEXT NOT NULL)";
// The rule is kept as plain text; the table checks its position but not whether the rule is well
// formed.
inline constexpr std::string_view kCreateFilenameBlockRules =
    "CREATE TABLE filename_block_rules (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), "
    "rule_text TEXT NOT NULL)";

// One row at most, as `singleton` is both the key and fixed to 1. Its revision starts at 1 or
// higher; 0 is refused.
inline constexpr std::string_view kCreateRegisteredChannelState =
    "CREATE TABLE registered_channel_state (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "revision INTEGER NOT NULL CHECK(revision > 0))";
// sort_order is UNIQUE and SQLite checks that row by row, so swapping positions 1 and 2 by two
// plain updates fails at the first; one of the rows has to be parked on a free position in
// between. Negative positions are refused, so the free one must lie above those in use.
#define KESTRUM_REGISTERED_CHANNELS_COLUMNS                                                        \
  "name TEXT PRIMARY KEY, topic TEXT NOT NULL, is_private INTEGER NOT NULL CHECK(is_private IN "   \
  "(0, 1)), min_level INTEGER NOT NULL CHECK(min_level BETWEEN 0 AND 5), sort_order INTEGER NOT "  \
  "NULL UNIQUE CHECK(sort_order >= 0)"
// Channels that exist when the column is added get a limit of 100. Limits of 2 and 65535 pass, 1
// and 65536 do not.
#define KESTRUM_CHANNEL_MEMBER_LIMIT                                                               \
  "member_limit INTEGER NOT NULL DEFAULT 100 CHECK(member_limit BETWEEN 2 AND 65535)"
// Two tests, because valid JSON alone is not enough: '{}' parses but is an object and is refused,
// while '[]' passes. The type of the elements is not checked here.
#define KESTRUM_CHANNEL_OPERATORS_JSON                                                             \
  "operators_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(operators_json) = 1 AND "            \
  "json_type(operators_json) = 'array')"
// Existing channels read as 0, so the migration alone leaves them unmoderated.
#define KESTRUM_CHANNEL_IS_MODERATED                                                               \
  "is_moderated INTEGER NOT NULL DEFAULT 0 CHECK(is_moderated IN (0, 1))"
// Same flag pattern as is_moderated; existing channels get 0 here too.
#define KESTRUM_CHANNEL_IS_TOPIC_CHANGEABLE                                                        \
  "is_topic_changeable INTEGER NOT NULL DEFAULT 0 CHECK(is_topic_changeable IN (0, 1))"
// Same rule as for the operators: the value must parse as JSON and be an array at the top level.
#define KESTRUM_CHANNEL_VOICES_JSON                                                                \
  "voices_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(voices_json) = 1 AND "                  \
  "json_type(voices_json) = 'array')"
#define KESTRUM_CHANNEL_MOTD "motd TEXT NOT NULL DEFAULT ''"
// Added as 0 for existing channels. No CHECK ties this flag to the label column defined next, so
// either may be set without the other.
#define KESTRUM_CHANNEL_IS_ANONYMOUS                                                               \
  "is_anonymous INTEGER NOT NULL DEFAULT 0 CHECK(is_anonymous IN (0, 1))"
#define KESTRUM_CHANNEL_ANONYMOUS_LABEL "anonymous_label TEXT NOT NULL DEFAULT ''"

// The first form of the table, without any of the optional columns above; those arrive through the
// ALTER statements that follow.
inline constexpr std::string_view kCreateRegisteredChannels =
    "CREATE TABLE registered_channels (" KESTRUM_REGISTERED_CHANNELS_COLUMNS ")";
// The eight ALTER statements from here on stand in the order in which kRegisteredChannelsAfter44
// lists their columns. Run in another order they would give a working table whose stored text no
// longer matches.
inline constexpr std::string_view kAddRegisteredChannelsMemberLimit =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_MEMBER_LIMIT);
inline constexpr std::string_view kAddRegisteredChannelsOperatorsJson =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_OPERATORS_JSON);
inline constexpr std::string_view kAddRegisteredChannelsIsModerated =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_IS_MODERATED);
inline constexpr std::string_view kAddRegisteredChannelsIsTopicChangeable =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_IS_TOPIC_CHANGEABLE);
inline constexpr std::string_view kAddRegisteredChannelsVoicesJson =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_VOICES_JSON);
inline constexpr std::string_view kAddRegisteredChannelsMotd =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_MOTD);
inline constexpr std::string_view kAddRegisteredChannelsIsAnonymous =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_IS_ANONYMOUS);
// The last of the eight; once it has run, the stored text is kRegisteredChannelsAfter44.
inline constexpr std::string_view kAddRegisteredChannelsAnonymousLabel =
    KESTRUM_ADD_COLUMN("registered_channels", KESTRUM_CHANNEL_ANONYMOUS_LABEL);
// The table has no table constraints, so the added columns stand between sort_order and the
// closing parenthesis. The name and sort_order keys are column constraints and stay where they
// were written.
inline constexpr std::string_view kRegisteredChannelsAfter44 =
    "CREATE TABLE registered_channels (" KESTRUM_REGISTERED_CHANNELS_COLUMNS
    ", " KESTRUM_CHANNEL_MEMBER_LIMIT ", " KESTRUM_CHANNEL_OPERATORS_JSON
    ", " KESTRUM_CHANNEL_IS_MODERATED ", " KESTRUM_CHANNEL_IS_TOPIC_CHANGEABLE
    ", " KESTRUM_CHANNEL_VOICES_JSON ", " KESTRUM_CHANNEL_MOTD ", " KESTRUM_CHANNEL_IS_ANONYMOUS
    ", " KESTRUM_CHANNEL_ANONYMOUS_LABEL ")";

// Again a table of at most one row. Zero is allowed for both channel limits, while the revision
// must be at least 1. None of these columns has a default, so the row has to be inserted complete.
#define KESTRUM_CHANNEL_POLICY_COLUMNS                                                             \
  "singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL CHECK(revision "  \
  "> 0), allow_dynamic_create INTEGER NOT NULL CHECK(allow_dynamic_create IN (0, 1)), "            \
  "max_channels_per_user INTEGER NOT NULL CHECK(max_channels_per_user BETWEEN 0 AND 15), "         \
  "max_channels_total INTEGER NOT NULL CHECK(max_channels_total BETWEEN 0 AND 1023)"
// The default lets the policy row that is already stored pass the CHECK without being rewritten; 0
// is refused, 1 and 65535 pass.
#define KESTRUM_CHANNEL_POLICY_MAX_PUBLIC_BYTES                                                    \
  "max_channel_public_bytes INTEGER NOT NULL DEFAULT 8192 CHECK(max_channel_public_bytes "         \
  "BETWEEN 1 AND 65535)"
// An existing policy row reads as 1 after the step, so the setting is on until it is changed.
#define KESTRUM_CHANNEL_POLICY_ANONYMOUS_LEECH_IDENTITY                                            \
  "anonymous_leech_identity INTEGER NOT NULL DEFAULT 1 CHECK(anonymous_leech_identity IN (0, 1))"
// The range equals that of a channel's member_limit, 2 to 65535, but the default is 1000 instead
// of 100.
#define KESTRUM_CHANNEL_POLICY_ANONYMOUS_USER_CAP                                                  \
  "anonymous_user_cap INTEGER NOT NULL DEFAULT 1000 CHECK(anonymous_user_cap BETWEEN 2 AND "       \
  "65535)"

inline constexpr std::string_view kCreateChannelRuntimePolicy =
    "CREATE TABLE channel_runtime_policy (" KESTRUM_CHANNEL_POLICY_COLUMNS ")";
// The policy ALTER statements run in the order max_channel_public_bytes, anonymous_leech_identity,
// anonymous_user_cap, which the stored text below repeats.
inline constexpr std::string_view kAddChannelRuntimePolicyMaxPublicBytes =
    KESTRUM_ADD_COLUMN("channel_runtime_policy", KESTRUM_CHANNEL_POLICY_MAX_PUBLIC_BYTES);
inline constexpr std::string_view kAddChannelRuntimePolicyAnonymousLeechIdentity =
    KESTRUM_ADD_COLUMN("channel_runtime_policy", KESTRUM_CHANNEL_POLICY_ANONYMOUS_LEECH_IDENTITY);
inline constexpr std::string_view kAddChannelRuntimePolicyAnonymousUserCap =
    KESTRUM_ADD_COLUMN("channel_runtime_policy", KESTRUM_CHANNEL_POLICY_ANONYMOUS_USER_CAP);
// Built from the same column macros as the CREATE and ALTER statements, so editing a definition
// changes the statement and the expected text together. Databases migrated earlier would still
// hold the old text.
inline constexpr std::string_view kChannelRuntimePolicyAfter45 =
    "CREATE TABLE channel_runtime_policy (" KESTRUM_CHANNEL_POLICY_COLUMNS
    ", " KESTRUM_CHANNEL_POLICY_MAX_PUBLIC_BYTES
    ", " KESTRUM_CHANNEL_POLICY_ANONYMOUS_LEECH_IDENTITY
    ", " KESTRUM_CHANNEL_POLICY_ANONYMOUS_USER_CAP ")";

// Two keys per channel: no two bans at one position and no ban text twice. NOCASE makes 'Bob' and
// 'bob' the same ban, though it folds ASCII letters only. Deleting the registered channel deletes
// its bans.
inline constexpr std::string_view kCreateChannelBans =
    "CREATE TABLE channel_bans (channel_name TEXT NOT NULL REFERENCES registered_channels(name) "
    "ON DELETE CASCADE, ban TEXT NOT NULL COLLATE NOCASE, sort_order INTEGER NOT NULL "
    "CHECK(sort_order >= 0), PRIMARY KEY(channel_name, sort_order), UNIQUE(channel_name, ban))";

// The hostname compares without ASCII case, so ('HUB', 8888) and ('hub', 8888) are one link under
// the key, while a different port makes a second link to the same host.
#define KESTRUM_LINKED_SERVERS_V14_COLUMNS                                                         \
  "hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND "         \
  "65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), password_ciphertext BLOB NOT NULL"
// Brings its own leading comma and the closing parenthesis, so statements that end with it must
// not add another. Since it is a table constraint, SQLite puts added columns in front of it, and
// the later forms do the same.
#define KESTRUM_LINKED_SERVERS_KEY ", PRIMARY KEY(hostname, port))"
// Nullable and without a default, so links made before the column existed read as NULL.
#define KESTRUM_LINK_LAN_OVERRIDE_IP "lan_override_ip TEXT"
// Existing links get 'auto'. A further mode would need a new table, because ALTER TABLE in SQLite
// cannot change the CHECK of a column.
#define KESTRUM_LINK_COMPRESSION_MODE                                                              \
  "compression_mode TEXT NOT NULL DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', "       \
  "'auto'))"
// Existing links read as 1, which together with the next column's default means reconnecting is on
// with 60 seconds.
#define KESTRUM_LINK_AUTO_RECONNECT                                                                \
  "auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1))"
// The smallest delay is 1 second; 0 is refused, so a zero cannot be used to say "off". That is the
// task of auto_reconnect.
#define KESTRUM_LINK_RECONNECT_SECONDS                                                             \
  "reconnect_seconds INTEGER NOT NULL DEFAULT 60 CHECK(reconnect_seconds >= 1)"
#define KESTRUM_LINK_COMMENT "comment TEXT NOT NULL DEFAULT ''"
// Existing links become redirect targets by default. The matching switch for the whole server,
// redirect_enabled in server_link_settings, defaults to 0.
#define KESTRUM_LINK_REDIRECT_TARGET                                                               \
  "redirect_target INTEGER NOT NULL DEFAULT 1 CHECK(redirect_target IN (0, 1))"
// Links from before this column are treated as 'password', the value that fits the
// password_ciphertext they already hold.
#define KESTRUM_LINK_AUTH_MODE                                                                     \
  "auth_mode TEXT NOT NULL DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password'))"
// ADD COLUMN with NOT NULL needs a non-NULL default, here a zero-length BLOB literal.
#define KESTRUM_LINK_REMOTE_PASSWORD "remote_password_ciphertext BLOB NOT NULL DEFAULT x''"
// Length and line rules are joined in one CHECK. The single-line macro expands with the column
// name as a literal, giving instr(alias, char(13)) = 0 and the same for line feed and NUL.
#define KESTRUM_LINK_ALIAS                                                                         \
  "alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND " KESTRUM_SINGLE_LINE("alias") ")"
// The values are text, not numbers: '18' and '19' are quoted both in the default and in the list,
// and existing links read as '19'.
#define KESTRUM_LINK_NETWORK_BUILD                                                                 \
  "network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19'))"
// Either NULL or exactly 64 lower-case hexadecimal digits, the length of 32 bytes written in hex.
// The pattern '*[^0-9a-f]*' matches a text holding some character outside the set, so NOT GLOB
// demands that there is none. GLOB is case-sensitive, so a fingerprint with 'A' in it is refused
// and must be lowered before it is stored.
#define KESTRUM_LINK_TLS_FINGERPRINT                                                               \
  "tls_fingerprint TEXT CHECK(tls_fingerprint IS NULL OR (length(tls_fingerprint) = 64 AND "       \
  "tls_fingerprint NOT GLOB '*[^0-9a-f]*'))"
// The columns of version 18 that stand before `comment`.
#define KESTRUM_LINKED_SERVERS_V18_OPTIONS                                                         \
  KESTRUM_LINK_LAN_OVERRIDE_IP ", " KESTRUM_LINK_COMPRESSION_MODE ", " KESTRUM_LINK_AUTO_RECONNECT \
                               ", " KESTRUM_LINK_RECONNECT_SECONDS
// redirect_target stands before comment here. ADD COLUMN can only append, so this order cannot be
// reached from version 18 by altering; the table has to be created anew and its rows copied.
#define KESTRUM_LINKED_SERVERS_V29_COLUMNS                                                         \
  KESTRUM_LINKED_SERVERS_V14_COLUMNS ", " KESTRUM_LINKED_SERVERS_V18_OPTIONS                       \
                                     ", " KESTRUM_LINK_REDIRECT_TARGET ", " KESTRUM_LINK_COMMENT
// From here on the lists grow at the end, which is what ADD COLUMN does to the stored text.
#define KESTRUM_LINKED_SERVERS_V54_COLUMNS                                                         \
  KESTRUM_LINKED_SERVERS_V29_COLUMNS ", " KESTRUM_LINK_AUTH_MODE ", " KESTRUM_LINK_REMOTE_PASSWORD
// Adds alias to the 54 list. A change in an inner macro reaches the later lists as well, and with
// them stored texts that existing databases must still match.
#define KESTRUM_LINKED_SERVERS_V55_COLUMNS                                                         \
  KESTRUM_LINKED_SERVERS_V54_COLUMNS ", " KESTRUM_LINK_ALIAS
// Adds network_build. The fingerprint of version 66 is not part of this list;
// kLinkedServersAfter66 appends it itself.
#define KESTRUM_LINKED_SERVERS_V59_COLUMNS                                                         \
  KESTRUM_LINKED_SERVERS_V55_COLUMNS ", " KESTRUM_LINK_NETWORK_BUILD

// The key macro closes the statement, which is why no parenthesis follows it here.
inline constexpr std::string_view kCreateLinkedServersV14 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V14_COLUMNS KESTRUM_LINKED_SERVERS_KEY;
// To be run from first to last: that puts lan_override_ip directly after password_ciphertext and
// comment at the end, as kLinkedServersAfter18 expects.
inline constexpr std::array<std::string_view, 5> kAddLinkedServersV18Columns{
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_LAN_OVERRIDE_IP),
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_COMPRESSION_MODE),
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_AUTO_RECONNECT),
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_RECONNECT_SECONDS),
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_COMMENT),
};
// Version 29's rebuild: `redirect_target` goes before `comment`.
inline constexpr std::string_view kCreateLinkedServersV29 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V29_COLUMNS KESTRUM_LINKED_SERVERS_KEY;
// Precedes the remote password statement below, because the 54 list names auth_mode first.
inline constexpr std::string_view kAddLinkedServersAuthMode =
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_AUTH_MODE);
inline constexpr std::string_view kAddLinkedServersRemotePasswordCiphertext =
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_REMOTE_PASSWORD);
// Its column lands after remote_password_ciphertext and in front of the PRIMARY KEY clause.
inline constexpr std::string_view kAddLinkedServersAlias =
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_ALIAS);
inline constexpr std::string_view kAddLinkedServersNetworkBuild =
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_NETWORK_BUILD);
// The column has no default, so stored links read as NULL, which its CHECK allows.
inline constexpr std::string_view kAddLinkedServersTlsFingerprint =
    KESTRUM_ADD_COLUMN("linked_servers", KESTRUM_LINK_TLS_FINGERPRINT);

// Written out from the 14 list, the options and comment, because the 29 list cannot serve as a
// base: it has redirect_target in the middle.
inline constexpr std::string_view kLinkedServersAfter18 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V14_COLUMNS
    ", " KESTRUM_LINKED_SERVERS_V18_OPTIONS ", " KESTRUM_LINK_COMMENT KESTRUM_LINKED_SERVERS_KEY;
// An alias is enough because the statement creates the table under its final name. Had the rebuild
// made it under another name and renamed it, SQLite would store the name in double quotes and the
// text would differ.
inline constexpr std::string_view kLinkedServersAfter29 = kCreateLinkedServersV29;
// Two columns longer than the form after 29, since auth_mode and the remote password both have to
// be in place for this text.
inline constexpr std::string_view kLinkedServersAfter54 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V54_COLUMNS KESTRUM_LINKED_SERVERS_KEY;
inline constexpr std::string_view kLinkedServersAfter55 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V55_COLUMNS KESTRUM_LINKED_SERVERS_KEY;
inline constexpr std::string_view kLinkedServersAfter59 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V59_COLUMNS KESTRUM_LINKED_SERVERS_KEY;
// The fingerprint goes between network_build and the key, the place where SQLite puts an added
// column.
inline constexpr std::string_view kLinkedServersAfter66 =
    "CREATE TABLE linked_servers (" KESTRUM_LINKED_SERVERS_V59_COLUMNS
    ", " KESTRUM_LINK_TLS_FINGERPRINT KESTRUM_LINKED_SERVERS_KEY;

// `id` is fixed to 1, so the table holds at most one row, the one the ServerLinkSettingsRow probe
// counts. The switches have no default in this version and must be given on insert.
#define KESTRUM_LINK_SETTINGS_V18_COLUMNS                                                          \
  "id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER NOT NULL CHECK(hub_mode IN (0, 1)), "    \
  "sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), sync_registered INTEGER NOT NULL "       \
  "CHECK(sync_registered IN (0, 1))"
// The new column carries a default, so copying the version 18 columns into the new table is
// enough; redirect_enabled then becomes 0.
#define KESTRUM_LINK_SETTINGS_V29_COLUMNS                                                          \
  KESTRUM_LINK_SETTINGS_V18_COLUMNS                                                                \
  ", redirect_enabled INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1))"
// An existing settings row reads as 1, so accepting remote users is on after the step.
#define KESTRUM_LINK_SETTINGS_ACCEPT_REMOTE_USERS                                                  \
  "accept_remote_users INTEGER NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1))"
// Reads as 0 for an existing settings row, in contrast to accept_remote_users, which starts at 1.
#define KESTRUM_LINK_SETTINGS_SYNC_BLOCKS                                                          \
  "sync_blocks INTEGER NOT NULL DEFAULT 0 CHECK(sync_blocks IN (0, 1))"
// Negative values are refused and there is no upper bound; the stored row starts at 0.
#define KESTRUM_LINK_SETTINGS_MAX_DIRECT_LINKS                                                     \
  "max_direct_links INTEGER NOT NULL DEFAULT 0 CHECK(max_direct_links >= 0)"
// Kept as one line of text with at most 512 characters. The CHECK does not look at whether it
// holds ports, so parsing and range tests belong to the code that reads or writes it.
#define KESTRUM_LINK_SETTINGS_META_PORTS                                                           \
  "meta_ports TEXT NOT NULL DEFAULT '8875' CHECK(length(meta_ports) <= 512 "                       \
  "AND " KESTRUM_SINGLE_LINE("meta_ports") ")"
// The lists for 31, 39 and 40 each add one column to the one before, in the order in which the
// ALTER statements below add them.
#define KESTRUM_LINK_SETTINGS_V31_COLUMNS                                                          \
  KESTRUM_LINK_SETTINGS_V29_COLUMNS ", " KESTRUM_LINK_SETTINGS_ACCEPT_REMOTE_USERS
#define KESTRUM_LINK_SETTINGS_V39_COLUMNS                                                          \
  KESTRUM_LINK_SETTINGS_V31_COLUMNS ", " KESTRUM_LINK_SETTINGS_SYNC_BLOCKS
#define KESTRUM_LINK_SETTINGS_V40_COLUMNS                                                          \
  KESTRUM_LINK_SETTINGS_V39_COLUMNS ", " KESTRUM_LINK_SETTINGS_MAX_DIRECT_LINKS

inline constexpr std::string_view kCreateServerLinkSettingsV18 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V18_COLUMNS ")";
// A statement for a fresh table, not an ALTER. The text stored after version 29 is this one,
// provided the table is created under its final name.
inline constexpr std::string_view kCreateServerLinkSettingsV29 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V29_COLUMNS ")";
// First of the four ALTER statements on this table; they are listed in the order the stored forms
// expect: accept_remote_users, sync_blocks, max_direct_links, meta_ports.
inline constexpr std::string_view kAddServerLinkSettingsAcceptRemoteUsers =
    KESTRUM_ADD_COLUMN("server_link_settings", KESTRUM_LINK_SETTINGS_ACCEPT_REMOTE_USERS);
inline constexpr std::string_view kAddServerLinkSettingsSyncBlocks =
    KESTRUM_ADD_COLUMN("server_link_settings", KESTRUM_LINK_SETTINGS_SYNC_BLOCKS);
inline constexpr std::string_view kAddServerLinkSettingsMaxDirectLinks =
    KESTRUM_ADD_COLUMN("server_link_settings", KESTRUM_LINK_SETTINGS_MAX_DIRECT_LINKS);
inline constexpr std::string_view kAddServerLinkSettingsMetaPorts =
    KESTRUM_ADD_COLUMN("server_link_settings", KESTRUM_LINK_SETTINGS_META_PORTS);

// A table that was just created and not yet altered is stored with the text of its own statement,
// so the form is an alias and cannot drift from it.
inline constexpr std::string_view kServerLinkSettingsAfter18 = kCreateServerLinkSettingsV18;
inline constexpr std::string_view kServerLinkSettingsAfter29 = kCreateServerLinkSettingsV29;
inline constexpr std::string_view kServerLinkSettingsAfter31 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V31_COLUMNS ")";
inline constexpr std::string_view kServerLinkSettingsAfter39 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V39_COLUMNS ")";
inline constexpr std::string_view kServerLinkSettingsAfter40 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V40_COLUMNS ")";
// The final form: the 40 list plus meta_ports, which has no list macro of its own because nothing
// is built on top of it.
inline constexpr std::string_view kServerLinkSettingsAfter53 =
    "CREATE TABLE server_link_settings (" KESTRUM_LINK_SETTINGS_V40_COLUMNS
    ", " KESTRUM_LINK_SETTINGS_META_PORTS ")";

// The hostname alone is the key, without regard to ASCII case, so a host has one row whatever its
// port, unlike linked_servers. In the GLOB set the hyphen stands last and so means itself. The
// abbreviation is limited in bytes, not characters: the cast to BLOB makes length() count bytes,
// so 33 characters of two bytes each make 66 and are refused. connect_host may be NULL; if set, it
// has 1 to 253 characters and no blank.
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

#define KESTRUM_SCHEMA_MIGRATIONS_COLUMNS                                                          \
  "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, checksum TEXT NOT NULL"
// Created by the runner itself before the first migration, never by a step.
inline constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (" KESTRUM_SCHEMA_MIGRATIONS_COLUMNS ")";
// SQLite drops IF NOT EXISTS when it stores the text, so the statement above cannot be compared
// with sqlite_schema directly; this constant is the form to compare with.
inline constexpr std::string_view kSchemaMigrationsStored =
    "CREATE TABLE schema_migrations (" KESTRUM_SCHEMA_MIGRATIONS_COLUMNS ")";

// One row per section, with a revision of at least 1. json_value has no JSON check, yet the users
// triggers call json_extract on the 'open_nap_runtime' row: malformed text there makes that call
// fail, and the user insert with it. Writers must therefore store valid JSON.
inline constexpr std::string_view kCreateAppSettings =
    "CREATE TABLE app_settings (section TEXT PRIMARY KEY, revision INTEGER NOT NULL "
    "CHECK(revision > 0), json_value TEXT NOT NULL, updated_at TEXT NOT NULL, updated_by TEXT "
    "NOT NULL)";

// Knows two exposures. Admitting a third means changing the CHECK, which ALTER TABLE cannot do, so
// version 62 builds a second table instead.
inline constexpr std::string_view kCreateAdminAccessPolicyV1 =
    "CREATE TABLE admin_access_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), "
    "exposure TEXT NOT NULL CHECK(exposure IN ('loopback', 'external')), password_configured "
    "INTEGER NOT NULL CHECK(password_configured IN (0, 1)))";
// Adds 'lan' and is spaced differently from the first version, with no blank after the commas in
// the lists. The spacing belongs to the stored text and has to stay.
#define KESTRUM_ADMIN_ACCESS_POLICY_V2_COLUMNS                                                     \
  "singleton INTEGER PRIMARY KEY CHECK(singleton = 1), exposure TEXT NOT NULL CHECK(exposure IN "  \
  "('loopback','lan','external')), password_configured INTEGER NOT NULL "                          \
  "CHECK(password_configured IN (0,1))"
// Created under a temporary name because the old table still holds admin_access_policy while its
// row is carried over. The old table must be gone before the new one can take the name.
inline constexpr std::string_view kCreateAdminAccessPolicyV2 =
    "CREATE TABLE admin_access_policy_v2 (" KESTRUM_ADMIN_ACCESS_POLICY_V2_COLUMNS ")";
// RENAME TO stores the new name in double quotes.
inline constexpr std::string_view kAdminAccessPolicyAfter62 =
    "CREATE TABLE \"admin_access_policy\" (" KESTRUM_ADMIN_ACCESS_POLICY_V2_COLUMNS ")";

// A revision may be 0 here, whereas those in app_settings and the singleton tables start at 1.
// There is one counter per scope.
inline constexpr std::string_view kCreateAdminReadRevisions =
    "CREATE TABLE admin_read_revisions (scope TEXT PRIMARY KEY, revision INTEGER NOT NULL "
    "CHECK(revision >= 0))";

// The revision triggers that raise these revisions are built in revision_triggers.hpp.

inline constexpr std::string_view kCreateAuditEvents =
    "CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL, "
    "actor TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL, "
    "details_json TEXT NOT NULL CHECK(json_valid(details_json) = 1 AND json_type(details_json) = "
    "'object'))";
// Lets events older than a limit be found by a range on occurred_at without reading the whole
// table. The column is TEXT, so the range compares text.
inline constexpr std::string_view kCreateAuditEventsRetentionIndex =
    "CREATE INDEX audit_events_retention_occurred_at ON audit_events(occurred_at)";

// Twelve lines joined by line feeds, none after the last; version 64 appends its columns
// to the line of `sample_count`.
#define KESTRUM_METRIC_BUCKETS_HEAD                                                                \
  "CREATE TABLE metric_buckets (\n"                                                                \
  "  bucket_start_utc INTEGER NOT NULL,\n"                                                         \
  "  bucket_width_seconds INTEGER NOT NULL\n"                                                      \
  "    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),\n"                                    \
  "  cpu_average REAL NOT NULL,\n"                                                                 \
  "  cpu_maximum REAL NOT NULL,\n"                                                                 \
  "  memory_average REAL NOT NULL,\n"                                                              \
  "  memory_maximum INTEGER NOT NULL,\n"                                                           \
  "  sample_count INTEGER NOT NULL CHECK(sample_count > 0)"
// Opens with the comma that ends the sample_count line, leaving the place right before it free for
// the columns of version 64. A bucket must start on a multiple of its width: start 3600 with width
// 300 passes, 3700 leaves 100 and is refused. The key includes the width, so buckets of several
// widths may share one start.
#define KESTRUM_METRIC_BUCKETS_TAIL                                                                \
  ",\n"                                                                                            \
  "  CHECK(bucket_start_utc % bucket_width_seconds = 0),\n"                                        \
  "  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)\n"                                        \
  ")"
// Head and tail meet right after CHECK(sample_count > 0), so the comma falls on the same line and
// the line feed follows it.
inline constexpr std::string_view kCreateMetricBuckets =
    KESTRUM_METRIC_BUCKETS_HEAD KESTRUM_METRIC_BUCKETS_TAIL;
// Reverses the column order of the primary key: with the width first, the buckets of one width lie
// together in time order, so a time range at that width is one stretch of the index. The line feed
// and the two blanks after it are part of the stored text.
inline constexpr std::string_view kCreateMetricBucketsRangeIndex =
    "CREATE INDEX metric_buckets_range\n"
    "  ON metric_buckets(bucket_width_seconds, bucket_start_utc)";
// The new columns continue the sample_count line, because SQLite inserts them after the last
// column and adds no line feed. They have no NOT NULL and no default, so buckets from before the
// step read as NULL, which stays distinct from a measured 0. Names, types and order must agree
// with kMetricKpiColumns.
inline constexpr std::string_view kMetricBucketsAfter64 =
    KESTRUM_METRIC_BUCKETS_HEAD ", online_users REAL, committed_files REAL, connected_links REAL, "
                                "receive_bytes_per_second REAL, transmit_bytes_per_second REAL, "
                                "searches INTEGER, transfers INTEGER, browses INTEGER, "
                                "disk_read_bytes_per_second REAL, disk_write_bytes_per_second "
                                "REAL, disk_free_bytes INTEGER" KESTRUM_METRIC_BUCKETS_TAIL;

// The eleven columns of version 64, in the order they are added: name, declared type.
struct MetricKpiColumn {
  std::string_view name;
  std::string_view type;
};
// Adding the entries in this order, with the first giving ", online_users REAL", produces the
// middle part of kMetricBucketsAfter64. The size is written out: a surplus entry does not compile,
// but a missing one would leave an entry with empty views, so the number must be changed together
// with the list.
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

// Shared by the statement and the stored form, which differ just in the words before the table
// name. sent_count and last_sent_at have no default, so the first insert for a subject must give
// both.
#define KESTRUM_ANNOUNCEMENT_DELIVERY_COLUMNS                                                      \
  "subject_key BLOB PRIMARY KEY NOT NULL, sent_count INTEGER NOT NULL CHECK(sent_count >= 0), "    \
  "last_sent_at INTEGER NOT NULL"
// Stored without the words IF NOT EXISTS.
inline constexpr std::string_view kCreateAnnouncementDelivery =
    "CREATE TABLE IF NOT EXISTS announcement_delivery (" KESTRUM_ANNOUNCEMENT_DELIVERY_COLUMNS ")";
// Needed for the same reason as kSchemaMigrationsStored: the executed statement and the stored
// text are not the same string.
inline constexpr std::string_view kAnnouncementDeliveryStored =
    "CREATE TABLE announcement_delivery (" KESTRUM_ANNOUNCEMENT_DELIVERY_COLUMNS ")";

// Rows are told apart by normalized_key, so spellings that normalise alike share one counter and
// one display_name.
inline constexpr std::string_view kCreateClientSoftwareStats =
    "CREATE TABLE client_software_stats (normalized_key TEXT PRIMARY KEY, display_name TEXT NOT "
    "NULL, login_count INTEGER NOT NULL)";

// AUTOINCREMENT makes ids grow without reuse, so id order is the order of insertion even after
// deletions. `recipient` is plain text without a reference to users, so the database does not
// require an account of that name and does not remove messages along with one.
inline constexpr std::string_view kCreateMsgservMessages =
    "CREATE TABLE msgserv_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT "
    "NULL, unread INTEGER NOT NULL CHECK(unread IN (0, 1)), stamp_date TEXT NOT NULL, stamp_time "
    "TEXT NOT NULL, sender TEXT NOT NULL, body TEXT NOT NULL)";
// Finds one recipient's messages already in id order, with no separate sort. Unlike the other
// index texts it has a blank before the parenthesis, which is stored as written.
inline constexpr std::string_view kCreateMsgservMessagesRecipientIndex =
    "CREATE INDEX msgserv_messages_recipient ON msgserv_messages (recipient, id)";

// One row at most. password_ciphertext may be NULL, which leaves room for auth_mode 'none'; no
// CHECK links the two columns, so the code that writes the row has to keep them consistent.
#define KESTRUM_SMTP_SETTINGS_COLUMNS                                                              \
  "singleton INTEGER PRIMARY KEY CHECK(singleton = 1), host TEXT NOT NULL, port INTEGER NOT "      \
  "NULL CHECK(port BETWEEN 1 AND 65535), transport_security TEXT NOT NULL "                        \
  "CHECK(transport_security IN ('none', 'starttls', 'implicit-tls')), auth_mode TEXT NOT NULL "    \
  "CHECK(auth_mode IN ('none', 'username-password')), username TEXT NOT NULL, "                    \
  "password_ciphertext BLOB"
// At most 254 characters on one line. There is no lower bound, unlike the recovery address with
// its minimum of 3, since the default must pass the CHECK for a settings row that already exists.
#define KESTRUM_SMTP_SENDER_ADDRESS                                                                \
  "sender_address TEXT NOT NULL DEFAULT '' CHECK(length(sender_address) <= 254 "                   \
  "AND " KESTRUM_SINGLE_LINE("sender_address") ")"

inline constexpr std::string_view kCreateSmtpSettings =
    "CREATE TABLE smtp_settings (" KESTRUM_SMTP_SETTINGS_COLUMNS ")";
inline constexpr std::string_view kAddSmtpSettingsSenderAddress =
    KESTRUM_ADD_COLUMN("smtp_settings", KESTRUM_SMTP_SENDER_ADDRESS);
// The sender address follows password_ciphertext, the last column of the original statement.
inline constexpr std::string_view kSmtpSettingsAfter52 =
    "CREATE TABLE smtp_settings (" KESTRUM_SMTP_SETTINGS_COLUMNS ", " KESTRUM_SMTP_SENDER_ADDRESS
    ")";

// ---- accepted sets -----------------------------------------------------------------------

// Every stored form a checkpoint admits for a table that several migrations changed, from
// the oldest to the final one.
inline constexpr std::array<std::string_view, 2> kMetricBucketsForms{kCreateMetricBuckets,
                                                                     kMetricBucketsAfter64};
// Passing a check against a set proves that the text is one of these forms, not which migration
// the database has reached. A migration that alters the table again has to add its form and raise
// the array size, or a check against this set refuses the upgraded database.
inline constexpr std::array<std::string_view, 4> kUserLinkSyncForms{
    kCreateUserLinkSync, kUserLinkSyncAfter30, kUserLinkSyncAfter63, kUserLinkSyncAfter69};
// Starts with the form after 18: the version 14 text is not in the set, so a table that has not
// yet received the columns of version 18 does not match.
inline constexpr std::array<std::string_view, 6> kLinkedServersForms{
    kLinkedServersAfter18, kLinkedServersAfter29, kLinkedServersAfter54,
    kLinkedServersAfter55, kLinkedServersAfter59, kLinkedServersAfter66};
// One entry per step that changed the table, the version 18 creation included. Intermediate forms
// are needed because an earlier check can meet a table that later migrations have already
// extended.
inline constexpr std::array<std::string_view, 6> kServerLinkSettingsForms{
    kServerLinkSettingsAfter18, kServerLinkSettingsAfter29, kServerLinkSettingsAfter31,
    kServerLinkSettingsAfter39, kServerLinkSettingsAfter40, kServerLinkSettingsAfter53};

#undef KESTRUM_ADD_COLUMN
#undef KESTRUM_SINGLE_LINE
#undef KESTRUM_USERS_COLUMNS
#undef KESTRUM_USERS_DELETED_AT
#undef KESTRUM_USERS_DELETED_BY
#undef KESTRUM_USER_LINK_SYNC_HEAD
#undef KESTRUM_USER_LINK_SYNC_TAIL
#undef KESTRUM_USER_LINK_SYNC_CREDENTIAL_ENCODING
#undef KESTRUM_USER_LINK_SYNC_CHANGED_AT
#undef KESTRUM_USER_LINK_SYNC_CLAIMED_AT
#undef KESTRUM_USER_LINK_SYNC_REGISTERED_AT
#undef KESTRUM_SENDER_INSERT_GUARD
#undef KESTRUM_SENDER_UPDATE_GUARD
#undef KESTRUM_IS_SENDER_KEY
#undef KESTRUM_IS_ROLE_KEY
#undef KESTRUM_RAISE_RESERVED
#undef KESTRUM_REGISTERED_CHANNELS_COLUMNS
#undef KESTRUM_CHANNEL_MEMBER_LIMIT
#undef KESTRUM_CHANNEL_OPERATORS_JSON
#undef KESTRUM_CHANNEL_IS_MODERATED
#undef KESTRUM_CHANNEL_IS_TOPIC_CHANGEABLE
#undef KESTRUM_CHANNEL_VOICES_JSON
#undef KESTRUM_CHANNEL_MOTD
#undef KESTRUM_CHANNEL_IS_ANONYMOUS
#undef KESTRUM_CHANNEL_ANONYMOUS_LABEL
#undef KESTRUM_CHANNEL_POLICY_COLUMNS
#undef KESTRUM_CHANNEL_POLICY_MAX_PUBLIC_BYTES
#undef KESTRUM_CHANNEL_POLICY_ANONYMOUS_LEECH_IDENTITY
#undef KESTRUM_CHANNEL_POLICY_ANONYMOUS_USER_CAP
#undef KESTRUM_LINKED_SERVERS_V14_COLUMNS
#undef KESTRUM_LINKED_SERVERS_KEY
#undef KESTRUM_LINK_LAN_OVERRIDE_IP
#undef KESTRUM_LINK_COMPRESSION_MODE
#undef KESTRUM_LINK_AUTO_RECONNECT
#undef KESTRUM_LINK_RECONNECT_SECONDS
#undef KESTRUM_LINK_COMMENT
#undef KESTRUM_LINK_REDIRECT_TARGET
#undef KESTRUM_LINK_AUTH_MODE
#undef KESTRUM_LINK_REMOTE_PASSWORD
#undef KESTRUM_LINK_ALIAS
#undef KESTRUM_LINK_NETWORK_BUILD
#undef KESTRUM_LINK_TLS_FINGERPRINT
#undef KESTRUM_LINKED_SERVERS_V18_OPTIONS
#undef KESTRUM_LINKED_SERVERS_V29_COLUMNS
#undef KESTRUM_LINKED_SERVERS_V54_COLUMNS
#undef KESTRUM_LINKED_SERVERS_V55_COLUMNS
#undef KESTRUM_LINKED_SERVERS_V59_COLUMNS
#undef KESTRUM_LINK_SETTINGS_V18_COLUMNS
#undef KESTRUM_LINK_SETTINGS_V29_COLUMNS
#undef KESTRUM_LINK_SETTINGS_ACCEPT_REMOTE_USERS
#undef KESTRUM_LINK_SETTINGS_SYNC_BLOCKS
#undef KESTRUM_LINK_SETTINGS_MAX_DIRECT_LINKS
#undef KESTRUM_LINK_SETTINGS_META_PORTS
#undef KESTRUM_LINK_SETTINGS_V31_COLUMNS
#undef KESTRUM_LINK_SETTINGS_V39_COLUMNS
#undef KESTRUM_LINK_SETTINGS_V40_COLUMNS
#undef KESTRUM_SCHEMA_MIGRATIONS_COLUMNS
#undef KESTRUM_ADMIN_ACCESS_POLICY_V2_COLUMNS
#undef KESTRUM_METRIC_BUCKETS_HEAD
#undef KESTRUM_METRIC_BUCKETS_TAIL
#undef KESTRUM_ANNOUNCEMENT_DELIVERY_COLUMNS
#undef KESTRUM_SMTP_SETTINGS_COLUMNS
#undef KESTRUM_SMTP_SENDER_ADDRESS

} // namespace kestrum::schema_text
