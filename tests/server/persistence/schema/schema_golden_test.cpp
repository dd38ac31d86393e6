// Every text SQLite stores in sqlite_schema after all migrations, byte for byte.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

// One row of sqlite_schema. Rows read from a database and rows written down in golden_schema share
// this type, so they can be compared directly.
struct SchemaObject {
  // Takes the values index, table and trigger in this schema. Since the rows are sorted by type
  // first, that is also the order of the three blocks in the golden list.
  std::string type;
  // Indexes that SQLite makes itself are named sqlite_autoindex_, then the table, then a number
  // that counts within the table. For users, number 1 belongs to the BLOB primary key and number 2
  // to the UNIQUE on username_key. Adding or removing a UNIQUE in a table therefore adds or
  // removes an entry in the golden list, even though no CREATE INDEX is involved.
  std::string name;
  // Empty when SQLite stores NULL, as it does for the indexes it makes for PRIMARY KEY and UNIQUE.
  // There is no CREATE statement for those, so the optional keeps "no text" apart from an empty
  // text.
  std::optional<std::string> sql;
  // Compares all three members, and C++20 derives the != used below from it. An object without a
  // text equals only another one without a text, so an automatic index never matches one that was
  // created explicitly.
  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Turns the whole schema into a list that can be compared position by position. Nothing is
// filtered out: SQLite's own objects, such as the automatic indexes and sqlite_sequence, are
// listed too and need golden entries like the rest.
std::vector<SchemaObject> read_schema(Connection& connection) {
  // The sort makes the result independent of the order in which migrations created the objects,
  // which differs between a new and an upgraded database. SQLite compares these names byte by
  // byte, so an underscore sorts before lower-case letters: app_settings comes before
  // application_secrets, and user_state before users. New golden entries have to follow the same
  // order.
  auto statement =
      connection.prepare("SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
  // A non-fatal check, because the function returns a value and gtest's ASSERT macros can only be
  // used where nothing is returned.
  EXPECT_TRUE(statement.has_value());
  std::vector<SchemaObject> objects;
  // A step that fails counts as the end of the rows. The list can then come out short, and the
  // comparison in the tests reports the objects that are missing from it.
  while (statement->step().value_or(false)) {
    // A column that cannot be read becomes "?", which no golden entry contains, so the comparison
    // fails at that object. In the third column there are two layers: value_or replaces only a
    // failed read, while a NULL that was read properly stays an empty optional and still matches
    // std::nullopt.
    objects.push_back({statement->read_text(0).value_or("?"), statement->read_text(1).value_or("?"),
                       statement->read_optional_text(2).value_or("?")});
  }
  return objects;
}

// Prints an object in the same form as an entry of golden_schema, so the line shown as actual in a
// failure can be copied into the list after an intended change of the schema. An automatic index,
// for example, comes out as {"index", "sqlite_autoindex_users_1", std::nullopt}.
std::string describe(const SchemaObject& object) {
  // Doubled braces are fmt's way of writing a single brace. The text is wrapped in a raw string
  // with the delimiter sql, because the statements contain parentheses and sometimes double
  // quotes, as in the name "admin_access_policy". Inside this wrapper neither needs escaping, and
  // line breaks are kept as they are.
  return fmt::format("{{\"{}\", \"{}\", {}}}", object.type, object.name,
                     object.sql ? "R\"sql(" + *object.sql + ")sql\"" : std::string("std::nullopt"));
}

// The expected schema, against which both new and upgraded databases are measured. A migration
// that adds, drops or rewrites an object needs the matching change here, with the entry in its
// sorted place. The text must be the one SQLite ends up storing, which after an ALTER TABLE is not
// the text of the original CREATE statement: SQLite edits the stored text itself, and spacing and
// quotes count in the comparison.
const std::vector<SchemaObject>& golden_schema() {
  // Built on the first call and then shared by all tests in the process. Line breaks and indents
  // inside the metric_buckets texts belong to the stored text, so reformatting them breaks the
  // comparison. Tables whose key is an INTEGER PRIMARY KEY have no automatic index for it, because
  // that column is the row id. The texts also fix what deleting a user does: most dependent tables
  // cascade, but point_accounts restricts and user_state names no action, so with foreign keys
  // enforced a row in either of these blocks the deletion.
  static const std::vector<SchemaObject> objects{
      {"index", "audit_events_retention_occurred_at",
       R"sql(CREATE INDEX audit_events_retention_occurred_at ON audit_events(occurred_at))sql"},
      {"index", "ban_entries_banned_at_utc",
       R"sql(CREATE INDEX ban_entries_banned_at_utc ON ban_entries(banned_at_utc, id))sql"},
      {"index", "metric_buckets_range", R"sql(CREATE INDEX metric_buckets_range
  ON metric_buckets(bucket_width_seconds, bucket_start_utc))sql"},
      {"index", "msgserv_messages_recipient",
       R"sql(CREATE INDEX msgserv_messages_recipient ON msgserv_messages (recipient, id))sql"},
      {"index", "sqlite_autoindex_access_ban_provenance_1", std::nullopt},
      {"index", "sqlite_autoindex_account_recovery_emails_1", std::nullopt},
      {"index", "sqlite_autoindex_admin_read_revisions_1", std::nullopt},
      {"index", "sqlite_autoindex_announcement_delivery_1", std::nullopt},
      {"index", "sqlite_autoindex_app_settings_1", std::nullopt},
      {"index", "sqlite_autoindex_application_secrets_1", std::nullopt},
      {"index", "sqlite_autoindex_ban_entries_1", std::nullopt},
      {"index", "sqlite_autoindex_ban_link_sync_1", std::nullopt},
      {"index", "sqlite_autoindex_channel_bans_1", std::nullopt},
      {"index", "sqlite_autoindex_channel_bans_2", std::nullopt},
      {"index", "sqlite_autoindex_client_software_stats_1", std::nullopt},
      {"index", "sqlite_autoindex_friend_accounts_1", std::nullopt},
      {"index", "sqlite_autoindex_guild_peers_1", std::nullopt},
      {"index", "sqlite_autoindex_linked_servers_1", std::nullopt},
      {"index", "sqlite_autoindex_login_consent_1", std::nullopt},
      {"index", "sqlite_autoindex_metric_buckets_1", std::nullopt},
      {"index", "sqlite_autoindex_password_reissue_pending_1", std::nullopt},
      {"index", "sqlite_autoindex_point_accounts_1", std::nullopt},
      {"index", "sqlite_autoindex_registered_channels_1", std::nullopt},
      {"index", "sqlite_autoindex_registered_channels_2", std::nullopt},
      {"index", "sqlite_autoindex_registration_presence_1", std::nullopt},
      {"index", "sqlite_autoindex_user_link_sync_1", std::nullopt},
      {"index", "sqlite_autoindex_user_online_rates_1", std::nullopt},
      {"index", "sqlite_autoindex_user_state_1", std::nullopt},
      {"index", "sqlite_autoindex_users_1", std::nullopt},
      {"index", "sqlite_autoindex_users_2", std::nullopt},
      {"table", "access_ban_provenance",
       R"sql(CREATE TABLE access_ban_provenance (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON DELETE CASCADE, rule_id INTEGER NOT NULL))sql"},
      {"table", "access_control_rules",
       R"sql(CREATE TABLE access_control_rules (id INTEGER PRIMARY KEY AUTOINCREMENT, value TEXT NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('hostname', 'ipv4', 'ipv6', 'cidr', 'netmask')), action TEXT NOT NULL CHECK(action IN ('deny-always', 'deny-bad-auth', 'clear-consent', 'reflect-ban')), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1))))sql"},
      {"table", "account_recovery_emails",
       R"sql(CREATE TABLE account_recovery_emails (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, address TEXT NOT NULL CHECK(length(address) BETWEEN 3 AND 254 AND instr(address, char(13)) = 0 AND instr(address, char(10)) = 0 AND instr(address, char(0)) = 0), updated_at INTEGER NOT NULL, updated_by TEXT NOT NULL))sql"},
      {"table", "admin_access_policy",
       R"sql(CREATE TABLE "admin_access_policy" (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), exposure TEXT NOT NULL CHECK(exposure IN ('loopback','lan','external')), password_configured INTEGER NOT NULL CHECK(password_configured IN (0,1))))sql"},
      {"table", "admin_read_revisions",
       R"sql(CREATE TABLE admin_read_revisions (scope TEXT PRIMARY KEY, revision INTEGER NOT NULL CHECK(revision >= 0)))sql"},
      {"table", "announcement_delivery",
       R"sql(CREATE TABLE announcement_delivery (subject_key BLOB PRIMARY KEY NOT NULL, sent_count INTEGER NOT NULL CHECK(sent_count >= 0), last_sent_at INTEGER NOT NULL))sql"},
      {"table", "app_settings",
       R"sql(CREATE TABLE app_settings (section TEXT PRIMARY KEY, revision INTEGER NOT NULL CHECK(revision > 0), json_value TEXT NOT NULL, updated_at TEXT NOT NULL, updated_by TEXT NOT NULL))sql"},
      {"table", "application_secrets",
       R"sql(CREATE TABLE application_secrets (name TEXT PRIMARY KEY, secret BLOB NOT NULL, created_at INTEGER NOT NULL))sql"},
      {"table", "audit_events",
       R"sql(CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, occurred_at TEXT NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL, details_json TEXT NOT NULL CHECK(json_valid(details_json) = 1 AND json_type(details_json) = 'object')))sql"},
      {"table", "ban_entries",
       R"sql(CREATE TABLE ban_entries (id BLOB PRIMARY KEY, username TEXT, ip_address TEXT, banned_at_utc TEXT NOT NULL, expires_at_utc TEXT, reason TEXT NOT NULL, CHECK(username IS NOT NULL OR ip_address IS NOT NULL)))sql"},
      {"table", "ban_link_sync",
       R"sql(CREATE TABLE ban_link_sync (ban_id BLOB PRIMARY KEY NOT NULL REFERENCES ban_entries(id) ON DELETE CASCADE, admin TEXT, banned_at INTEGER CHECK(banned_at >= 0), expires_at INTEGER CHECK(expires_at >= 0), last_attempt INTEGER NOT NULL DEFAULT 0 CHECK(last_attempt >= 0), using_value TEXT NOT NULL DEFAULT '', tries INTEGER NOT NULL DEFAULT 0 CHECK(tries >= 0)))sql"},
      {"table", "channel_bans",
       R"sql(CREATE TABLE channel_bans (channel_name TEXT NOT NULL REFERENCES registered_channels(name) ON DELETE CASCADE, ban TEXT NOT NULL COLLATE NOCASE, sort_order INTEGER NOT NULL CHECK(sort_order >= 0), PRIMARY KEY(channel_name, sort_order), UNIQUE(channel_name, ban)))sql"},
      {"table", "channel_runtime_policy",
       R"sql(CREATE TABLE channel_runtime_policy (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL CHECK(revision > 0), allow_dynamic_create INTEGER NOT NULL CHECK(allow_dynamic_create IN (0, 1)), max_channels_per_user INTEGER NOT NULL CHECK(max_channels_per_user BETWEEN 0 AND 15), max_channels_total INTEGER NOT NULL CHECK(max_channels_total BETWEEN 0 AND 1023), max_channel_public_bytes INTEGER NOT NULL DEFAULT 8192 CHECK(max_channel_public_bytes BETWEEN 1 AND 65535), anonymous_leech_identity INTEGER NOT NULL DEFAULT 1 CHECK(anonymous_leech_identity IN (0, 1)), anonymous_user_cap INTEGER NOT NULL DEFAULT 1000 CHECK(anonymous_user_cap BETWEEN 2 AND 65535)))sql"},
      {"table", "client_software_stats",
       R"sql(CREATE TABLE client_software_stats (normalized_key TEXT PRIMARY KEY, display_name TEXT NOT NULL, login_count INTEGER NOT NULL))sql"},
      {"table", "filename_block_rules",
       R"sql(CREATE TABLE filename_block_rules (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), rule_text TEXT NOT NULL))sql"},
      {"table", "friend_accounts",
       R"sql(CREATE TABLE friend_accounts (account_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE))sql"},
      {"table", "generated_password_settings",
       R"sql(CREATE TABLE generated_password_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), mark_consented INTEGER NOT NULL CHECK(mark_consented IN (0, 1)), secret_ciphertext BLOB NOT NULL, updated_at INTEGER NOT NULL))sql"},
      {"table", "guild_peers",
       R"sql(CREATE TABLE guild_peers (hostname TEXT COLLATE NOCASE NOT NULL PRIMARY KEY CHECK(length(hostname) BETWEEN 1 AND 63 AND hostname NOT GLOB '*[^A-Za-z0-9._-]*'), port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), connect_host TEXT CHECK(connect_host IS NULL OR (length(connect_host) BETWEEN 1 AND 253 AND instr(connect_host, ' ') = 0)), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), key_ciphertext BLOB NOT NULL, auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), remote_abbreviation TEXT NOT NULL DEFAULT '' CHECK(length(CAST(remote_abbreviation AS BLOB)) <= 64), comment TEXT NOT NULL DEFAULT ''))sql"},
      {"table", "linked_servers",
       R"sql(CREATE TABLE linked_servers (hostname TEXT COLLATE NOCASE NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), enabled INTEGER NOT NULL CHECK(enabled IN (0, 1)), password_ciphertext BLOB NOT NULL, lan_override_ip TEXT, compression_mode TEXT NOT NULL DEFAULT 'auto' CHECK(compression_mode IN ('none', 'max', 'auto')), auto_reconnect INTEGER NOT NULL DEFAULT 1 CHECK(auto_reconnect IN (0, 1)), reconnect_seconds INTEGER NOT NULL DEFAULT 60 CHECK(reconnect_seconds >= 1), redirect_target INTEGER NOT NULL DEFAULT 1 CHECK(redirect_target IN (0, 1)), comment TEXT NOT NULL DEFAULT '', auth_mode TEXT NOT NULL DEFAULT 'password' CHECK(auth_mode IN ('resolve', 'password')), remote_password_ciphertext BLOB NOT NULL DEFAULT x'', alias TEXT NOT NULL DEFAULT '' CHECK(length(alias) <= 253 AND instr(alias, char(13)) = 0 AND instr(alias, char(10)) = 0 AND instr(alias, char(0)) = 0), network_build TEXT NOT NULL DEFAULT '19' CHECK(network_build IN ('18', '19')), tls_fingerprint TEXT CHECK(tls_fingerprint IS NULL OR (length(tls_fingerprint) = 64 AND tls_fingerprint NOT GLOB '*[^0-9a-f]*')), PRIMARY KEY(hostname, port)))sql"},
      {"table",
       "login_consent", R"sql(CREATE TABLE login_consent (subject_key BLOB PRIMARY KEY NOT NULL, approved_at INTEGER, mistyped INTEGER NOT NULL DEFAULT 0 CHECK(mistyped >= 0), banned_until INTEGER))sql"},
      {"table", "metric_buckets", R"sql(CREATE TABLE metric_buckets (
  bucket_start_utc INTEGER NOT NULL,
  bucket_width_seconds INTEGER NOT NULL
    CHECK(bucket_width_seconds IN (60, 300, 1800, 7200)),
  cpu_average REAL NOT NULL,
  cpu_maximum REAL NOT NULL,
  memory_average REAL NOT NULL,
  memory_maximum INTEGER NOT NULL,
  sample_count INTEGER NOT NULL CHECK(sample_count > 0), online_users REAL, committed_files REAL, connected_links REAL, receive_bytes_per_second REAL, transmit_bytes_per_second REAL, searches INTEGER, transfers INTEGER, browses INTEGER, disk_read_bytes_per_second REAL, disk_write_bytes_per_second REAL, disk_free_bytes INTEGER,
  CHECK(bucket_start_utc % bucket_width_seconds = 0),
  PRIMARY KEY(bucket_start_utc, bucket_width_seconds)
))sql"},
      {"table", "msgserv_messages",
       R"sql(CREATE TABLE msgserv_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, unread INTEGER NOT NULL CHECK(unread IN (0, 1)), stamp_date TEXT NOT NULL, stamp_time TEXT NOT NULL, sender TEXT NOT NULL, body TEXT NOT NULL))sql"},
      {"table", "password_deny_entries",
       R"sql(CREATE TABLE password_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), password_text TEXT NOT NULL))sql"},
      {"table", "password_reissue_pending",
       R"sql(CREATE TABLE password_reissue_pending (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, temporary_hash TEXT NOT NULL, issued_at INTEGER NOT NULL, expires_at INTEGER NOT NULL CHECK(expires_at > issued_at), issued_by TEXT NOT NULL))sql"},
      {"table", "point_accounts",
       R"sql(CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES users(id) ON DELETE RESTRICT, balance INTEGER NOT NULL, updated_at TEXT NOT NULL))sql"},
      {"table", "registered_channel_state",
       R"sql(CREATE TABLE registered_channel_state (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), revision INTEGER NOT NULL CHECK(revision > 0)))sql"},
      {"table", "registered_channels",
       R"sql(CREATE TABLE registered_channels (name TEXT PRIMARY KEY, topic TEXT NOT NULL, is_private INTEGER NOT NULL CHECK(is_private IN (0, 1)), min_level INTEGER NOT NULL CHECK(min_level BETWEEN 0 AND 5), sort_order INTEGER NOT NULL UNIQUE CHECK(sort_order >= 0), member_limit INTEGER NOT NULL DEFAULT 100 CHECK(member_limit BETWEEN 2 AND 65535), operators_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(operators_json) = 1 AND json_type(operators_json) = 'array'), is_moderated INTEGER NOT NULL DEFAULT 0 CHECK(is_moderated IN (0, 1)), is_topic_changeable INTEGER NOT NULL DEFAULT 0 CHECK(is_topic_changeable IN (0, 1)), voices_json TEXT NOT NULL DEFAULT '[]' CHECK(json_valid(voices_json) = 1 AND json_type(voices_json) = 'array'), motd TEXT NOT NULL DEFAULT '', is_anonymous INTEGER NOT NULL DEFAULT 0 CHECK(is_anonymous IN (0, 1)), anonymous_label TEXT NOT NULL DEFAULT ''))sql"},
      {"table", "registration_presence",
       R"sql(CREATE TABLE registration_presence (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, present INTEGER NOT NULL CHECK(present IN (0, 1))))sql"},
      {"table", "schema_migrations",
       R"sql(CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL, checksum TEXT NOT NULL))sql"},
      {"table", "server_link_settings",
       R"sql(CREATE TABLE server_link_settings (id INTEGER PRIMARY KEY CHECK(id = 1), hub_mode INTEGER NOT NULL CHECK(hub_mode IN (0, 1)), sync_bans INTEGER NOT NULL CHECK(sync_bans IN (0, 1)), sync_registered INTEGER NOT NULL CHECK(sync_registered IN (0, 1)), redirect_enabled INTEGER NOT NULL DEFAULT 0 CHECK(redirect_enabled IN (0, 1)), accept_remote_users INTEGER NOT NULL DEFAULT 1 CHECK(accept_remote_users IN (0, 1)), sync_blocks INTEGER NOT NULL DEFAULT 0 CHECK(sync_blocks IN (0, 1)), max_direct_links INTEGER NOT NULL DEFAULT 0 CHECK(max_direct_links >= 0), meta_ports TEXT NOT NULL DEFAULT '8875' CHECK(length(meta_ports) <= 512 AND instr(meta_ports, char(13)) = 0 AND instr(meta_ports, char(10)) = 0 AND instr(meta_ports, char(0)) = 0)))sql"},
      {"table", "smtp_settings",
       R"sql(CREATE TABLE smtp_settings (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), host TEXT NOT NULL, port INTEGER NOT NULL CHECK(port BETWEEN 1 AND 65535), transport_security TEXT NOT NULL CHECK(transport_security IN ('none', 'starttls', 'implicit-tls')), auth_mode TEXT NOT NULL CHECK(auth_mode IN ('none', 'username-password')), username TEXT NOT NULL, password_ciphertext BLOB, sender_address TEXT NOT NULL DEFAULT '' CHECK(length(sender_address) <= 254 AND instr(sender_address, char(13)) = 0 AND instr(sender_address, char(10)) = 0 AND instr(sender_address, char(0)) = 0)))sql"},
      {"table", "sqlite_sequence", R"sql(CREATE TABLE sqlite_sequence(name,seq))sql"},
      {"table", "user_id_deny_entries",
       R"sql(CREATE TABLE user_id_deny_entries (sort_order INTEGER PRIMARY KEY CHECK(sort_order >= 0), fragment_text TEXT NOT NULL))sql"},
      {"table", "user_link_sync",
       R"sql(CREATE TABLE user_link_sync (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, password_ciphertext BLOB, downloads INTEGER NOT NULL DEFAULT 0 CHECK(downloads >= 0), uploads INTEGER NOT NULL DEFAULT 0 CHECK(uploads >= 0), last_ipv4 INTEGER NOT NULL DEFAULT 0 CHECK(last_ipv4 >= 0), last_seen INTEGER NOT NULL DEFAULT 0 CHECK(last_seen >= 0), state_bits INTEGER NOT NULL DEFAULT 0 CHECK(state_bits >= 0), created INTEGER NOT NULL CHECK(created >= 0), created_by TEXT NOT NULL, last_set_by TEXT NOT NULL, credential_encoding TEXT NOT NULL DEFAULT 'raw' CHECK (credential_encoding IN ('raw','rozuzudo_encoded')), last_ipv6 TEXT, changed_at INTEGER NOT NULL DEFAULT 0 CHECK(changed_at >= 0), claimed_at INTEGER NOT NULL DEFAULT 0 CHECK(claimed_at >= 0), registered_at INTEGER NOT NULL DEFAULT 0 CHECK(registered_at >= 0)))sql"},
      {"table", "user_online_rates",
       R"sql(CREATE TABLE user_online_rates (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id) ON DELETE CASCADE, online_rate REAL NOT NULL CHECK(online_rate >= 0 AND online_rate <= 1), rate_online INTEGER NOT NULL CHECK(rate_online IN (0, 1)), rate_updated_at INTEGER NOT NULL CHECK(rate_updated_at >= 0)))sql"},
      {"table", "user_state",
       R"sql(CREATE TABLE user_state (user_id BLOB PRIMARY KEY NOT NULL REFERENCES users(id), generic_wallop_preference TEXT NOT NULL CHECK(generic_wallop_preference IN ('visible','hidden'))))sql"},
      {"table", "users",
       R"sql(CREATE TABLE users (id BLOB PRIMARY KEY, username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, username_key_version INTEGER NOT NULL, password_hash TEXT NOT NULL, password_kind TEXT NOT NULL CHECK(password_kind IN ('normal','generated')), level INTEGER NOT NULL CHECK(level BETWEEN 0 AND 5), enabled INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, created_by TEXT NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0, deleted_by TEXT NOT NULL DEFAULT ''))sql"},
      {"trigger", "admin_read_bans_after_delete",
       R"sql(CREATE TRIGGER admin_read_bans_after_delete AFTER DELETE ON ban_entries BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "admin_read_bans_after_insert",
       R"sql(CREATE TRIGGER admin_read_bans_after_insert AFTER INSERT ON ban_entries BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "admin_read_bans_after_update",
       R"sql(CREATE TRIGGER admin_read_bans_after_update AFTER UPDATE ON ban_entries BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "admin_read_linked_servers_after_delete",
       R"sql(CREATE TRIGGER admin_read_linked_servers_after_delete AFTER DELETE ON linked_servers BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'linked_servers'; END)sql"},
      {"trigger", "admin_read_linked_servers_after_insert", R"sql(CREATE TRIGGER admin_read_linked_servers_after_insert AFTER INSERT ON linked_servers BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'linked_servers'; END)sql"},
      {"trigger", "admin_read_linked_servers_after_update",
       R"sql(CREATE TRIGGER admin_read_linked_servers_after_update AFTER UPDATE ON linked_servers BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'linked_servers'; END)sql"},
      {"trigger", "admin_read_users_after_delete",
       R"sql(CREATE TRIGGER admin_read_users_after_delete AFTER DELETE ON users BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "admin_read_users_after_insert",
       R"sql(CREATE TRIGGER admin_read_users_after_insert AFTER INSERT ON users BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "admin_read_users_after_update",
       R"sql(CREATE TRIGGER admin_read_users_after_update AFTER UPDATE ON users BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "friend_accounts_after_delete",
       R"sql(CREATE TRIGGER friend_accounts_after_delete AFTER DELETE ON friend_accounts BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "friend_accounts_after_insert",
       R"sql(CREATE TRIGGER friend_accounts_after_insert AFTER INSERT ON friend_accounts BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "link_sync_bans_after_delete",
       R"sql(CREATE TRIGGER link_sync_bans_after_delete AFTER DELETE ON ban_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "link_sync_bans_after_insert",
       R"sql(CREATE TRIGGER link_sync_bans_after_insert AFTER INSERT ON ban_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "link_sync_bans_after_update",
       R"sql(CREATE TRIGGER link_sync_bans_after_update AFTER UPDATE ON ban_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'bans'; END)sql"},
      {"trigger", "link_sync_users_after_delete",
       R"sql(CREATE TRIGGER link_sync_users_after_delete AFTER DELETE ON user_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "link_sync_users_after_insert",
       R"sql(CREATE TRIGGER link_sync_users_after_insert AFTER INSERT ON user_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "link_sync_users_after_update",
       R"sql(CREATE TRIGGER link_sync_users_after_update AFTER UPDATE ON user_link_sync BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "registration_presence_after_delete",
       R"sql(CREATE TRIGGER registration_presence_after_delete AFTER DELETE ON registration_presence BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "registration_presence_after_insert",
       R"sql(CREATE TRIGGER registration_presence_after_insert AFTER INSERT ON registration_presence BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "registration_presence_after_update",
       R"sql(CREATE TRIGGER registration_presence_after_update AFTER UPDATE ON registration_presence BEGIN UPDATE admin_read_revisions SET revision = revision + 1 WHERE scope = 'users'; END)sql"},
      {"trigger", "users_announcement_sender_insert",
       R"sql(CREATE TRIGGER users_announcement_sender_insert BEFORE INSERT ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') OR EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE value = NEW.username_key) BEGIN SELECT RAISE(ABORT, 'reserved username'); END)sql"},
      {"trigger", "users_announcement_sender_update",
       R"sql(CREATE TRIGGER users_announcement_sender_update BEFORE UPDATE OF username, username_key ON users WHEN NEW.username_key = COALESCE((SELECT json_extract(json_value, '$.announcementSenderKey') FROM app_settings WHERE section = 'open_nap_runtime'), '') OR EXISTS(SELECT 1 FROM json_each(COALESCE((SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings WHERE section = 'open_nap_runtime'), '[]')) WHERE value = NEW.username_key) BEGIN SELECT RAISE(ABORT, 'reserved username'); END)sql"},
  };
  // The triggers that close the list do two jobs. Two of them stop an insert or a rename in users
  // when the key is reserved in the open_nap_runtime settings. The others raise a counter in
  // admin_read_revisions, and one change can raise it more than once: deleting a ban that has a
  // ban_link_sync row adds two while foreign keys are enforced, one for the ban and one for the
  // row removed by the cascade. The counter thus tells that something changed, not how many
  // changes there were.
  return objects;
}

// Starts from an empty directory, so every migration runs, and reports each object that differs.
// When a schema change is intended, this is the test whose output shows the new entries.
TEST(SchemaGolden, EveryStoredTextOfANewDatabase) {
  // Declared before the connection and therefore destroyed after it, so the file is closed by the
  // time the directory object goes away.
  testing::ScratchDir dir;
  // The database object is a temporary that ends with this statement. Only the finished file is
  // left, and it is read through a separate connection.
  ASSERT_TRUE(Database::open(dir.file("main.sqlite")).has_value());
  Connection connection = testing::connect_to(dir.file("main.sqlite"));
  const auto actual = read_schema(connection);
  const auto& expected = golden_schema();
  // Runs to the end of the longer list, so surplus objects are reported on either side and not
  // just up to the point where the shorter list stops.
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    // The two length checks come first, and || stops at the first true condition, so neither list
    // is read past its end.
    if (i >= actual.size() || i >= expected.size() || actual[i] != expected[i]) {
      // A non-fatal failure, so that one run shows all differences. Objects are compared by
      // position: one that is missing at position 3 shifts everything behind it, and the positions
      // after it are reported as well. The first reported object is then the one to look at. Where
      // a list has already ended, "none" is printed for it.
      ADD_FAILURE() << "object " << i
                    << "\n  actual:   " << (i < actual.size() ? describe(actual[i]) : "none")
                    << "\n  expected: " << (i < expected.size() ? describe(expected[i]) : "none");
    }
  }
}

// Every earlier version upgrades to exactly the schema of a new database.
class SchemaGoldenUpgrade : public ::testing::TestWithParam<int> {};

// Builds a database as it was at the version given by the parameter, lets Database::open bring it
// up to date and expects the same list as for a new one. This catches a migration whose result
// depends on the path, for example a column that an upgrade adds in another position or with
// another spelling than a new database has.
TEST_P(SchemaGoldenUpgrade, EndsWithTheSameStoredTexts) {
  testing::ScratchDir dir;
  // Has to come before the open: with no file there, the open would create a new database and the
  // upgrade path would not be tested.
  testing::build_database_at(dir.file("main.sqlite"), GetParam());
  const auto opened = Database::open(dir.file("main.sqlite"));
  // Stops here when the upgrade fails, with the store's own description of the error. Comparing
  // the schema of a half-upgraded file would only bury that message under differences.
  ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
  Connection connection = testing::connect_to(dir.file("main.sqlite"));
  // Compares the lists as a whole, so a mismatch is a single failure. SchemaObject has no printer
  // for gtest, which makes the output hard to read; the loop with describe in the test above is
  // the form to borrow when a difference has to be found.
  EXPECT_EQ(read_schema(connection), golden_schema());
}

// Each value becomes a test of its own, with a separate scratch directory, so one failing version
// does not hide the others. The number at the end of a test name is the position in this list and
// not the version: version 7 is the third value and runs as number 2. Versions that are not listed
// are not tried as starting points, so a new migration that treats an earlier state in a special
// way needs its version added here.
INSTANTIATE_TEST_SUITE_P(FromVersion, SchemaGoldenUpgrade,
                         ::testing::Values(0, 1, 7, 12, 22, 23, 28, 29, 30, 33, 45, 58, 62, 63, 66,
                                           67, 68, 69));

} // namespace
} // namespace kestrum
