/*
 * Builds SQLite files stopped at an older schema version, plants rows or schema objects in them,
 * and checks what the upgrade makes of both. The usual path is build_database_at, setup SQL over a
 * raw connection, then Database::open, which runs the remaining steps; a separate connection reads
 * the result back as formatted text. One test calls run_migration_step directly instead. Because
 * an open runs through to the newest version, an expected value is the combined result of the
 * steps after the starting version, so a later step that touches the same table can change it.
 */
#include "persistence/database/migration_steps.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "persistence/schema/revision_triggers.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/schema/schema_texts.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// Every row of a one-column query, as text.
std::vector<std::string> column(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  std::vector<std::string> values;
  // A step that fails ends the loop just as the last row does, so an error shows up as missing
  // rows in the caller's comparison.
  while (statement->step().value_or(false)) {
    auto text = statement->read_optional_text(0);
    // The first test is for a failed read, the second for SQL NULL; both give the marker text.
    // Callers wrap numbers in format('%d', ...) so that the value arrives as text.
    values.push_back(text && *text ? **text : "<null or not text>");
  }
  return values;
}

// Names come back in table order, so a test can also see where an added column landed.
std::vector<std::string> column_names(Connection& connection, std::string_view table) {
  std::vector<std::string> names;
  const auto columns = read_table_columns(connection, table);
  for (const auto& c : columns.value()) {
    names.push_back(c.name);
  }
  return names;
}

// A user as foundation-v1 stores it.
std::string insert_user(int id, std::int64_t created_at) {
  // The id becomes a one-byte blob of two hex digits, so id 1 is x'01', the form that the setup
  // SQL of the tests uses for the same user. Keep ids within 0 to 255: 256 would print as x'100',
  // an odd number of digits, which SQLite rejects. created_at and updated_at get the same value.
  return fmt::format("INSERT INTO users (id, username, username_key, username_key_version, "
                     "password_hash, password_kind, level, enabled, created_at, updated_at, "
                     "created_by) VALUES (x'{:02x}', 'u{}', 'u{}', 1, 'h', 'normal', 1, 1, {}, {}, "
                     "'admin')",
                     id, id, id, created_at, created_at);
}

// GoogleTest constructs a new fixture object for each test, so no database file is shared between
// tests. Within one test path() names the same file every time.
class MigrationStepsTest : public ::testing::Test {
protected:
  // A database at `version` with `setup` run on it, then opened (and so upgraded).
  std::expected<Database, AccountStoreError> upgrade(std::int64_t version,
                                                     const std::vector<std::string>& setup) {
    // The setup runs at exactly the given version, so its SQL must fit the tables and columns of
    // that version, not the current ones. An error of the open is returned rather than asserted,
    // which lets the same helper serve the tests that expect a refusal.
    build_database_at(path(), version);
    Connection connection = connect_to(path());
    for (const auto& sql : setup) {
      exec_or_throw(connection, sql);
    }
    return Database::open(path());
  }
  [[nodiscard]] std::filesystem::path path() const { return dir_.file("main.sqlite"); }
  testing::ScratchDir dir_;
};

TEST_F(MigrationStepsTest, ExistingUsersAndBansGetTheirDependentRows) {
  {
    // Users from before user_state, a ban from before its link-sync table.
    build_database_at(path(), 7);
    // The two kinds of row need different starting points, so the database is moved by hand from 7
    // to 12 between the inserts. The enclosing block destroys this connection before the open
    // below.
    Connection c = connect_to(path());
    exec_or_throw(c, insert_user(1, 100));
    exec_or_throw(c, insert_user(2, 0));
    testing::apply_steps(c, 7, 12);
    exec_or_throw(c, "INSERT INTO ban_entries VALUES (x'b1', 'x', NULL, 't', NULL, 'r')");
  }
  const auto opened = Database::open(path());
  ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
  Connection c = connect_to(path());
  EXPECT_EQ(column(c, "SELECT generic_wallop_preference FROM user_state ORDER BY user_id"),
            (std::vector<std::string>{"visible", "visible"}));
  // The 100 and 0 are the created_at values passed to insert_user, so creation time is carried
  // over from the user. A created_at of 0 is kept as an ordinary value. The final 1 says that no
  // password ciphertext was made up for users that had none.
  EXPECT_EQ(column(c, "SELECT format('%d %s %s %d', created, created_by, last_set_by, "
                      "password_ciphertext IS NULL) FROM user_link_sync ORDER BY user_id"),
            (std::vector<std::string>{"100 admin admin 1", "0 admin admin 1"}));
  EXPECT_EQ(column(c, "SELECT hex(ban_id) FROM ban_link_sync"), std::vector<std::string>{"B1"});
  EXPECT_EQ(column(c, "SELECT format('%d', present) FROM registration_presence"),
            (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(column(c, "SELECT format('%d', balance) FROM point_accounts ORDER BY user_id"),
            (std::vector<std::string>{"0", "0"}));
  // Rows that were there before the upgrade do not count as changes: every scope starts at 0
  // although two users and a ban exist.
  EXPECT_EQ(column(c, "SELECT format('%s %d', scope, revision) FROM admin_read_revisions ORDER "
                      "BY scope"),
            (std::vector<std::string>{"bans 0", "linked_servers 0", "users 0"}));
  // This database was never a hub, so sync_blocks is 0 here.
  // LinkRebuildKeepsEveryServerAsARedirectTarget covers the other case, where hub_mode 1 gives 1.
  EXPECT_EQ(column(c, "SELECT format('%d %d %d %d %d %d %d %d %s', id, hub_mode, sync_bans, "
                      "sync_registered, redirect_enabled, accept_remote_users, sync_blocks, "
                      "max_direct_links, meta_ports) FROM server_link_settings"),
            std::vector<std::string>{"1 0 1 1 0 1 0 0 8875"});
  EXPECT_EQ(column(c, "SELECT format('%d %d', singleton, revision) FROM registered_channel_state"),
            std::vector<std::string>{"1 1"});
  EXPECT_EQ(column(c, "SELECT format('%s %d', exposure, password_configured) FROM "
                      "admin_access_policy"),
            std::vector<std::string>{"loopback 0"});
  // The JSON is compared as plain text, so key order and spacing are part of what is checked.
  EXPECT_EQ(column(c, "SELECT json_value FROM app_settings WHERE section = 'log_output'"),
            std::vector<std::string>{
                R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true})"});
}

// In these cases the schema object that the next step would create is put in place beforehand, and
// the open must still succeed. The counterpart below lists the states that are refused.
TEST_F(MigrationStepsTest, TolerantStepsAcceptWhatIsAlreadyThere) {
  struct Case {
    const char* name;
    // The version the file is built at, one below the step under test: 23 exercises step 24.
    std::int64_t version;
    std::vector<std::string> setup;
  };
  // Both channel mode columns have to be planted together for step 26; one alone is refused, as
  // the strict test shows. The friend_accounts case plants the table with just the last trigger of
  // its list, so step 28 meets a table whose triggers may be incomplete.
  const Case cases[] = {
      {"operators_json before 24",
       23,
       {std::string(schema_text::kAddRegisteredChannelsOperatorsJson)}},
      {"channel_bans before 25", 24, {std::string(schema_text::kCreateChannelBans)}},
      {"both channel modes before 26",
       25,
       {std::string(schema_text::kAddRegisteredChannelsIsModerated),
        std::string(schema_text::kAddRegisteredChannelsIsTopicChangeable)}},
      {"voices_json before 27", 26, {std::string(schema_text::kAddRegisteredChannelsVoicesJson)}},
      {"friend_accounts and one trigger before 28",
       27,
       {std::string(schema_text::kCreateFriendAccounts),
        schema_text::revision_triggers(schema_text::kFriendAccountsTriggers).back().text}},
      {"network_build before 59", 58, {std::string(schema_text::kAddLinkedServersNetworkBuild)}},
      {"guild_peers before 61", 60, {std::string(schema_text::kCreateGuildPeers)}},
      {"user_online_rates before 65", 64, {std::string(schema_text::kCreateUserOnlineRates)}},
      {"tls_fingerprint before 66",
       65,
       {std::string(schema_text::kAddLinkedServersTlsFingerprint)}},
      {"deleted_at before 67", 66, {std::string(schema_text::kAddUsersDeletedAt)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, so without the removal build_database_at would meet the
    // upgraded file of the case before. The first pass finds no file, which remove reports by
    // returning false, not by throwing. The previous Database is already destroyed, since it is
    // local to the loop body.
    std::filesystem::remove(path());
    const auto opened = upgrade(c.version, c.setup);
    EXPECT_TRUE(opened.has_value()) << error_debug(opened.error());
  }
}

// A refused schema must give InvalidSchema and leave the recorded version where it was, so that a
// failed step does not pass for a finished one.
TEST_F(MigrationStepsTest, StrictStepsRefuseAHalfAppliedSchema) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::string setup;
  };
  // The two is_... cases each plant one half of a pair that step 26 accepts when it is complete.
  // In the operators_json and friend_accounts cases the name exists but the definition is not the
  // expected one, so finding the name is not enough for the step.
  const Case cases[] = {
      {"only is_moderated before 26", 25,
       std::string(schema_text::kAddRegisteredChannelsIsModerated)},
      {"only is_topic_changeable before 26", 25,
       std::string(schema_text::kAddRegisteredChannelsIsTopicChangeable)},
      {"credential_encoding before 30", 29,
       std::string(schema_text::kAddUserLinkSyncCredentialEncoding)},
      // Checkpoint 24 runs before adding nothing and refuses another definition.
      {"operators_json of another kind before 24", 23,
       "ALTER TABLE registered_channels ADD COLUMN operators_json TEXT"},
      {"friend_accounts without account_id before 28", 27, "CREATE TABLE friend_accounts (x BLOB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    const auto opened = upgrade(c.version, {c.setup});
    // This has to be an ASSERT: calling error() on a result that holds a value is undefined. It
    // also means that one unexpected success ends the whole test, not just this case.
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, AccountErrorKind::InvalidSchema);
    Connection connection = connect_to(path());
    // The highest recorded version must still be the starting one. For the case built at 25 this
    // reads "25", which shows that step 26 was not recorded.
    EXPECT_EQ(column(connection, "SELECT format('%d', MAX(version)) FROM schema_migrations"),
              std::vector<std::string>{std::to_string(c.version)});
  }
}

TEST_F(MigrationStepsTest, PointAccountsRebuiltWhenItsTextDiffers) {
  // SQLite keeps the text of a CREATE TABLE as it was written, so the double space before balance
  // is enough to make this table differ from kCreatePointAccounts. The user arrives when the
  // dependent tables already exist at version 22, so the setup fills those tables by hand.
  ASSERT_TRUE(upgrade(22, {insert_user(1, 5), "INSERT INTO user_state VALUES (x'01', 'visible')",
                           "INSERT INTO user_link_sync (user_id, created, created_by, "
                           "last_set_by) VALUES (x'01', 5, 'a', 'a')",
                           "INSERT INTO registration_presence VALUES (x'01', 1)",
                           "INSERT INTO user_activity (user_id) VALUES (x'01')",
                           "DROP TABLE point_accounts",
                           "CREATE TABLE point_accounts (user_id BLOB PRIMARY KEY REFERENCES "
                           "users(id) ON DELETE RESTRICT,  balance INTEGER NOT NULL, updated_at "
                           "TEXT NOT NULL)",
                           "INSERT INTO point_accounts VALUES (x'01', -3, "
                           "'2020-01-01T00:00:00.000Z')",
                           "CREATE TABLE point_transactions (id INTEGER)",
                           "CREATE INDEX point_transactions_to_history ON point_transactions(id)"})
                  .has_value());
  Connection c = connect_to(path());
  EXPECT_EQ(read_stored_sql(c, "table", "point_accounts").value(),
            std::string(schema_text::kCreatePointAccounts));
  // Version 60 then lifted the negative balance to 0 and stamped it.
  EXPECT_EQ(column(c, "SELECT format('%d %d', balance, updated_at > '2020') FROM point_accounts"),
            std::vector<std::string>{"0 1"});
  // In LIKE an underscore matches any one character, so the pattern covers the point_transactions
  // table and its index while point_accounts stays out of it. Both must be gone after the upgrade.
  EXPECT_EQ(column(c, "SELECT name FROM sqlite_schema WHERE name LIKE 'point_t%'"),
            std::vector<std::string>{});
}

TEST_F(MigrationStepsTest, LinkRebuildKeepsEveryServerAsARedirectTarget) {
  // The two servers differ in every column that is set, including one disabled server and one
  // NULL, so a value copied into the wrong column or row shows up in the comparison below.
  ASSERT_TRUE(upgrade(28, {"INSERT INTO linked_servers (hostname, port, enabled, "
                           "password_ciphertext, lan_override_ip, compression_mode, "
                           "auto_reconnect, reconnect_seconds, comment) VALUES ('a.example', 1, "
                           "1, x'aa', '10.0.0.1', 'max', 0, 30, 'first'), ('b.example', 2, 0, "
                           "x'bb', NULL, 'none', 1, 60, '')",
                           "UPDATE server_link_settings SET hub_mode = 1"})
                  .has_value());
  Connection c = connect_to(path());
  // redirect_target is 1 for both servers, even for b.example, which is disabled. The single
  // stored password now appears in both ciphertext columns, AA twice and BB twice. The two spaces
  // before "password" in the second row are the empty comment, not a typing slip.
  EXPECT_EQ(column(c, "SELECT format('%s %d %d %s %s %s %d %d %d %s %s %s', hostname, port, "
                      "enabled, hex(password_ciphertext), ifnull(lan_override_ip, '-'), "
                      "compression_mode, auto_reconnect, reconnect_seconds, redirect_target, "
                      "comment, auth_mode, hex(remote_password_ciphertext)) FROM linked_servers "
                      "ORDER BY port"),
            (std::vector<std::string>{"a.example 1 1 AA 10.0.0.1 max 0 30 1 first password AA",
                                      "b.example 2 0 BB - none 1 60 1  password BB"}));
  // The revision triggers came back with the rebuilt table.
  const std::string revision_sql = "SELECT format('%d', revision + 1) FROM admin_read_revisions "
                                   "WHERE scope = 'linked_servers'";
  // This holds the present revision plus one and must be read before the DELETE. If the revision
  // is 4 now, raised is "5", and deleting one row has to bring the stored revision to exactly 5.
  // Read afterwards, it would compare the new revision with its own successor.
  const auto raised = column(c, revision_sql);
  exec_or_throw(c, "DELETE FROM linked_servers WHERE port = 2");
  EXPECT_EQ(column(c, "SELECT format('%d', revision) FROM admin_read_revisions WHERE scope = "
                      "'linked_servers'"),
            raised);
  // A hub starts with block synchronisation on.
  EXPECT_EQ(column(c, "SELECT format('%d %d', redirect_enabled, sync_blocks) FROM "
                      "server_link_settings"),
            std::vector<std::string>{"0 1"});
}

TEST_F(MigrationStepsTest, ChannelsWithATopicKeepAChangeableTopic) {
  ASSERT_TRUE(upgrade(25, {"INSERT INTO registered_channels (name, topic, is_private, min_level, "
                           "sort_order) VALUES ('#a', 'hello', 0, 0, 0), ('#b', '', 0, 0, 1)"})
                  .has_value());
  Connection c = connect_to(path());
  // The new column depends on the stored topic: "hello" gives #a a 1, while the empty topic of #b
  // gives 0. The other two columns get the same values, 0 and 100, for both channels.
  EXPECT_EQ(column(c, "SELECT format('%s %d %d %d', name, is_topic_changeable, is_moderated, "
                      "member_limit) FROM registered_channels ORDER BY name"),
            (std::vector<std::string>{"#a 1 0 100", "#b 0 0 100"}));
}

TEST_F(MigrationStepsTest, LastSeenTakesTheLaterVisitAndUserActivityGoes) {
  // All three users start with last_seen 1700000000, which lies in November 2023, and differ in
  // their visit text alone: one later, one earlier, one that is not a date.
  ASSERT_TRUE(
      upgrade(62, {insert_user(1, 0), insert_user(2, 0), insert_user(3, 0),
                   "INSERT INTO user_state SELECT id, 'visible' FROM users",
                   "INSERT INTO user_link_sync (user_id, last_ip, last_seen, created, created_by, "
                   "last_set_by) SELECT id, 167772161, 1700000000, 0, 'a', 'a' FROM users",
                   "INSERT INTO registration_presence SELECT id, 1 FROM users",
                   "INSERT INTO point_accounts SELECT id, 10, 't' FROM users",
                   "INSERT INTO user_activity (user_id, last_visit_utc) VALUES (x'01', "
                   "'2024-01-01T00:00:00Z'), (x'02', '2000-01-01T00:00:00Z'), (x'03', 'never')"})
          .has_value());
  Connection c = connect_to(path());
  // 2024-01-01T00:00:00Z is 1704067200, later than 1700000000, so user 1 takes it. The visit in
  // 2000 is earlier and "never" cannot be read as a time, so users 2 and 3 keep their value
  // without failing the upgrade. The old last_ip number reappears unchanged as last_ipv4.
  EXPECT_EQ(column(c, "SELECT format('%d %d %s', last_seen, last_ipv4, ifnull(last_ipv6, '-')) "
                      "FROM user_link_sync ORDER BY user_id"),
            (std::vector<std::string>{"1704067200 167772161 -", "1700000000 167772161 -",
                                      "1700000000 167772161 -"}));
  EXPECT_FALSE(schema_object_exists(c, "table", "user_activity").value());
}

TEST_F(MigrationStepsTest, StepsThatOnlyAnUpgradeFromOddStatesReaches) {
  // Versions 63 and 64 tolerate shapes that the checkpoints before them refuse during an
  // open, so they are run here on their own.
  build_database_at(path(), 62);
  Connection c = connect_to(path());
  // Step 63 normally takes visits from user_activity; here it has to complete without that table.
  exec_or_throw(c, "DROP TABLE user_activity");
  // ALTER TABLE appends the column, so searches stands right after sample_count in the list below.
  // Step 64 must leave it there and add the other ten behind it.
  exec_or_throw(c, "ALTER TABLE metric_buckets ADD COLUMN searches INTEGER");
  MigrationStepEffects effects;
  ASSERT_TRUE(run_migration_step(c, 63, effects).has_value());
  EXPECT_EQ(read_stored_sql(c, "table", "user_link_sync").value(),
            std::string(schema_text::kUserLinkSyncAfter63));
  ASSERT_TRUE(run_migration_step(c, 64, effects).has_value());
  EXPECT_EQ(column_names(c, "metric_buckets"),
            (std::vector<std::string>{
                "bucket_start_utc", "bucket_width_seconds", "cpu_average", "cpu_maximum",
                "memory_average", "memory_maximum", "sample_count", "searches", "online_users",
                "committed_files", "connected_links", "receive_bytes_per_second",
                "transmit_bytes_per_second", "transfers", "browses", "disk_read_bytes_per_second",
                "disk_write_bytes_per_second", "disk_free_bytes"}));
  // Running them again adds nothing.
  ASSERT_TRUE(run_migration_step(c, 63, effects).has_value());
  ASSERT_TRUE(run_migration_step(c, 64, effects).has_value());
  // Seven original columns, the planted searches and ten added by step 64 make 18. A second run
  // that added a column again would fail or change this count.
  EXPECT_EQ(column_names(c, "metric_buckets").size(), 18U);
}

TEST_F(MigrationStepsTest, NegativeBalancesAreLiftedOnlyWhereNegative) {
  ASSERT_TRUE(upgrade(59, {insert_user(1, 0), insert_user(2, 0), insert_user(3, 0),
                           "INSERT INTO user_state SELECT id, 'visible' FROM users",
                           "INSERT INTO user_link_sync (user_id, created, created_by, "
                           "last_set_by) SELECT id, 0, 'a', 'a' FROM users",
                           "INSERT INTO registration_presence SELECT id, 1 FROM users",
                           "INSERT INTO user_activity (user_id) SELECT id FROM users",
                           "INSERT INTO point_accounts VALUES (x'01', -5, 'old'), (x'02', 0, "
                           "'old'), (x'03', 7, 'old')"})
                  .has_value());
  Connection c = connect_to(path());
  // The second number tells whether updated_at was left alone. The balance of -5 becomes 0 and
  // loses its old stamp, giving "0 0"; the balances 0 and 7 are not below zero, so their rows keep
  // both values.
  EXPECT_EQ(column(c, "SELECT format('%d %d', balance, updated_at = 'old') FROM point_accounts "
                      "ORDER BY user_id"),
            (std::vector<std::string>{"0 0", "0 1", "7 1"}));
}

TEST_F(MigrationStepsTest, UntouchedPlaceholderBalancesGetTheEpoch) {
  // Each of users 2 and 3 departs from user 1 in one respect: user 2 has a balance of 11 instead
  // of 10, user 3 has times of 50 instead of 0 in users. user_link_sync.created is 0 for all
  // three, so it cannot be what tells user 3 apart.
  ASSERT_TRUE(upgrade(67, {insert_user(1, 0), insert_user(2, 0), insert_user(3, 50),
                           "INSERT INTO user_state SELECT id, 'visible' FROM users",
                           "INSERT INTO user_link_sync (user_id, created, created_by, "
                           "last_set_by) SELECT id, 0, 'a', 'a' FROM users",
                           "INSERT INTO registration_presence SELECT id, 1 FROM users",
                           "INSERT INTO point_accounts VALUES (x'01', 10, 'now'), (x'02', 11, "
                           "'now'), (x'03', 10, 'now')"})
                  .has_value());
  Connection c = connect_to(path());
  // Just user 1, with balance 10 and creation time 0, gets the epoch. One departure from that pair
  // is enough to keep the stored updated_at.
  EXPECT_EQ(column(c, "SELECT updated_at FROM point_accounts ORDER BY user_id"),
            (std::vector<std::string>{"1970-01-01T00:00:00.000Z", "now", "now"}));
}

} // namespace
} // namespace kestrum::testing
