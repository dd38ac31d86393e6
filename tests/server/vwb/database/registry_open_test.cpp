// Opening the backup registry: a new file through the seven schema steps, an upgrade of
// older files, refusals of unknown versions, a failed step that keeps the last committed
// one, the schema's constraints and cascades, and the random keys.

#include "vwb/database/registry_open.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/file_contents.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::registry_open_test {
namespace {

// A step that fails ends the loop just as the last row does, so an error in the middle shows up as
// a shorter list in the caller's comparison. A first column that is not text is listed as "?".
std::vector<std::string> names_of(Connection& connection, std::string_view sql) {
  std::vector<std::string> names;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  while (statement->step().value_or(false)) {
    names.push_back(statement->read_text(0).value_or("?"));
  }
  return names;
}

// The tests here do not create main.sqlite, so an open that gets as far as closing the rates logs
// a degraded last-alive line and goes on. The time of the open is fixed at 1000. With `random`
// left empty the open still draws its keys, as the first test shows.
std::expected<void, VwbRegistryError> open_in(const std::filesystem::path& folder,
                                              VwbRandomFill random = {}) {
  return open_vwb_registry(
      {VwbBackupDatabase::in_data_root(folder), folder / "main.sqlite", 1000, std::move(random)});
}

TEST(VwbRegistryOpen, ANewFileGetsTheCurrentSchemaAndItsSingleRows) {
  testing::ScratchDir dir;
  ASSERT_TRUE(open_in(dir.path()).has_value());
  auto connection = open_backup_connection(VwbBackupDatabase::in_data_root(dir.path())).value();
  EXPECT_EQ(count_of(connection, "PRAGMA user_version"), 7);
  // The list is exact, so a schema step that adds or drops a table has to change it.
  // backup_server_fragments and backup_peer_storage, which files of earlier steps hold, must not
  // be left.
  EXPECT_EQ(
      names_of(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
      (std::vector<std::string>{"backup_catalog_uploads", "backup_catalogs",
                                "backup_contribution_decay", "backup_devices", "backup_fragments",
                                "backup_key_shares", "backup_ledger", "backup_objects",
                                "backup_owner_tallies", "backup_owners", "backup_server_storage",
                                "backup_share_holders", "backup_sync_tombstones"}));
  EXPECT_EQ(names_of(connection, "SELECT name FROM pragma_table_info('backup_server_storage')"),
            (std::vector<std::string>{"id", "storage_seen_at", "server_key"}));
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_ledger WHERE id = 1 AND "
                                 "length(ledger_key) = 16 AND length(mark_key) = 32"),
            1);
  // A length check alone would pass for a key that was never filled. A random key of 16 bytes is
  // all zeros once in 2^128 draws, so this cannot fail by chance in practice.
  EXPECT_EQ(
      count_of(connection, "SELECT COUNT(*) FROM backup_ledger WHERE ledger_key = zeroblob(16)"),
      0);
  EXPECT_EQ(count_of(connection,
                     "SELECT COUNT(*) FROM backup_server_storage WHERE length(server_key) = 16"),
            1);
  EXPECT_EQ(text_of(connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(connection, "PRAGMA integrity_check"), "ok");
}

TEST(VwbRegistryOpen, AReopenKeepsTheKeysAndDiscardsInterruptedUploads) {
  testing::ScratchDir dir;
  ASSERT_TRUE(open_in(dir.path()).has_value());
  // This connection stays open across the second open and is used to look at the file before and
  // after it. That works because each new read sees what other connections have committed by then.
  auto connection = open_backup_connection(VwbBackupDatabase::in_data_root(dir.path())).value();
  const std::string keys_sql = "SELECT hex(l.ledger_key) || hex(l.mark_key) || hex(s.server_key) "
                               "FROM backup_ledger l, backup_server_storage s";
  // The three keys are read as one string, so a single comparison after the reopen shows that none
  // of them was drawn again.
  const std::string keys = text_of(connection, keys_sql);
  run_sql(connection,
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
          "VALUES (1, 'alice', zeroblob(32), 1, 1);"
          "INSERT INTO backup_catalog_uploads VALUES (zeroblob(16), 1, zeroblob(16), 1, 0, x'', 5),"
          " (zeroblob(16), 1, zeroblob(16), 1, 1, x'01', 5);");

  // The capture starts after the first open, so the lines compared below belong to the second one
  // alone.
  testing::CapturedLines captured;
  ASSERT_TRUE(open_in(dir.path()).has_value());
  EXPECT_EQ(text_of(connection, keys_sql), keys);
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_catalog_uploads"), 0);
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_owners"), 1);
  // The whole list is compared, so the order counts as well: the interrupted uploads are cleared
  // before the last-alive time is read. Both upload rows are counted, the one with empty data too.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "KESTRUM_VWB_BACKUP_STAGED_CLEARED rows=2\n",
                                "KESTRUM_VWB_BACKUP_DEGRADED stage=last-alive error_id=sqlite "
                                "error=unable to open database file (code 14)\n"}));
}

// The registry file of `folder` after schema steps 1 to `steps` with alice's one private
// object (owner 1, object 1), then `rows`.
void seed_alice_object_at_step(const std::filesystem::path& folder, int steps,
                               const std::string& rows) {
  auto connection =
      open_backup_connection(VwbBackupDatabase(testing::registry_file_at_step(folder, steps)))
          .value();
  // Foreign keys are enforced on this connection, so the owner must be there before the object
  // that names it. The caller's rows come last because they may refer to object 1.
  run_sql(connection,
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
          "VALUES (1, 'alice', zeroblob(32), 1, 1);"
          "INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, size_bytes, "
          "required_count, created_at) VALUES (1, 1, zeroblob(16), 'private', zeroblob(16), 9, 2, "
          "1);" +
              rows);
}

// Steps 6 and 7 move the server's own fragments to an owner of its own.
TEST(VwbRegistryOpen, AVersionFiveFileMovesTheServerFragmentsToTheConsoleOwner) {
  testing::ScratchDir dir;
  // Both fragments carry the same server key as the storage row, which is how the upgrade can join
  // them into one owner with one device. Their created_at values of 30 and 20 and their revisions
  // of 6 and 0 differ, so that the checks below can tell which value was taken.
  seed_alice_object_at_step(
      dir.path(), 5,
      "INSERT INTO backup_server_storage (id, rate_updated_at, storage_seen_at, server_key) "
      "VALUES (1, 0, 77, x'0102030405060708090a0b0c0d0e0f10');"
      "INSERT INTO backup_server_fragments (object_id, fragment_index, size_bytes, merkle_root, "
      "created_at, server_key, sync_revision) VALUES "
      "(1, 0, 4, x'" +
          testing::repeated_hex("01", 32) +
          "', 30, x'0102030405060708090a0b0c0d0e0f10', 6),"
          "(1, 1, 5, x'" +
          testing::repeated_hex("02", 32) +
          "', 20, x'0102030405060708090a0b0c0d0e0f10', 0);"
          "INSERT INTO backup_sync_tombstones VALUES ('sfragment', 'x', 1, 1);");
  testing::CapturedLines captured;
  ASSERT_TRUE(open_in(dir.path()).has_value());
  // Both fragments were moved before their old table was dropped, so nothing may be reported as
  // lost. Other lines, such as the one about the last-alive time, are allowed here.
  for (const std::string& line : captured.lines) {
    EXPECT_EQ(line.find("LEGACY_ROWS_DROPPED"), std::string::npos) << line;
  }
  auto connection = open_backup_connection(VwbBackupDatabase::in_data_root(dir.path())).value();
  // The owner is built from the server key: its name is "!console-" with the key in lowercase hex,
  // and its 32-byte owner key is the 16-byte key written twice. The 77 is the storage row's
  // storage_seen_at, and the 20 is the earlier created_at of the two fragments.
  EXPECT_EQ(text_of(connection,
                    "SELECT username_key || ' ' || hex(owner_key) || ' ' || last_seen_at "
                    "|| ' ' || created_at FROM backup_owners WHERE id <> 1"),
            "!console-0102030405060708090a0b0c0d0e0f10 "
            "0102030405060708090A0B0C0D0E0F100102030405060708090A0B0C0D0E0F10 77 20");
  // The server key also becomes the pc_id of the one device, which starts with the full rate of
  // 1.0 and the online flag set. Closing the rates in the same open leaves it that way, since the
  // server's own participant is passed over.
  EXPECT_EQ(text_of(connection, "SELECT hex(pc_id) || ' ' || online_rate || ' ' || rate_online || "
                                "' ' || storage_seen_at FROM backup_devices"),
            "0102030405060708090A0B0C0D0E0F10 1.0 1 77");
  // Each group reads index, earned bytes, revision. The moved fragments earn nothing, and their
  // revisions of 6 and 0 are carried over unchanged.
  EXPECT_EQ(text_of(connection,
                    "SELECT group_concat(fragment_index || ':' || earned_bytes || ':' || "
                    "sync_revision, ' ') FROM (SELECT * FROM backup_fragments ORDER BY 1)"),
            "0:0:6 1:0:0");
  // The tombstone of kind 'sfragment' goes with the table whose rows it spoke of.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_sync_tombstones"), 0);
}

TEST(VwbRegistryOpen, ServerFragmentsLeftBehindAreReportedBeforeTheirTableGoes) {
  testing::ScratchDir dir;
  // The file has already been through step 6, which moves the server's fragments, so a fragment
  // put in now is not moved any more and step 7 drops it with its table. The report counts one
  // such fragment and the two peer rows, including the one with an all-zero key.
  seed_alice_object_at_step(
      dir.path(), 6,
      "INSERT INTO backup_server_fragments (object_id, fragment_index, size_bytes, merkle_root, "
      "created_at) VALUES (1, 0, 4, zeroblob(32), 30);"
      "INSERT INTO backup_peer_storage (server_key, rate_updated_at, storage_seen_at) "
      "VALUES (zeroblob(16), 0, 0), (x'" +
          testing::repeated_hex("01", 16) + "', 0, 0);");
  testing::CapturedLines captured;
  ASSERT_TRUE(open_in(dir.path()).has_value());
  // The line is searched for and not compared with the whole list, because the same open also logs
  // that the main database could not be read.
  EXPECT_NE(std::find(captured.lines.begin(), captured.lines.end(),
                      "KESTRUM_VWB_BACKUP_LEGACY_ROWS_DROPPED server_fragments=1 peer_storage=2\n"),
            captured.lines.end());
}

TEST(VwbRegistryOpen, AnUnknownVersionIsRefusedAndTheFileLeftAsItWas) {
  // 8 is the first number above the current version 7, and -1 lies below every known one. Both
  // must be refused, so a check for newer versions alone would not be enough.
  for (const int version : {8, -1}) {
    SCOPED_TRACE(version);
    testing::ScratchDir dir;
    const auto database = VwbBackupDatabase::in_data_root(dir.path());
    {
      // The inner block closes this connection before the file is read. Closing the last
      // connection writes the WAL back into the main file, so `before` already holds the table and
      // the version; otherwise a later checkpoint could change the bytes without any write by the
      // open.
      auto connection = open_backup_connection(database).value();
      run_sql(connection,
              "CREATE TABLE later (x); PRAGMA user_version = " + std::to_string(version));
    }
    const std::string before = read_file(database.path());
    const auto opened = open_in(dir.path());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), VwbRegistryError::unknown_version(version));
    EXPECT_EQ(error_id(opened.error()), "unknown-version");
    EXPECT_EQ(error_text(opened.error()),
              "vwb-backup.sqlite has an unknown schema version " + std::to_string(version));
    // Comparing the bytes covers more than the version: no schema step, no key and no clearing of
    // rows may have reached the file before the version was checked.
    EXPECT_EQ(read_file(database.path()), before);
  }
}

TEST(VwbRegistryOpen, AFailedStepLeavesTheLastCommittedVersion) {
  testing::ScratchDir dir;
  {
    auto connection =
        open_backup_connection(VwbBackupDatabase(testing::registry_file_at_step(dir.path(), 3)))
            .value();
    // Step 4 adds this column too, so its batch fails after adding the other two.
    run_sql(connection, "ALTER TABLE backup_owners ADD COLUMN credential_id TEXT");
  }
  const auto opened = open_in(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_id(opened.error()), "sqlite");
  auto connection = open_backup_connection(VwbBackupDatabase::in_data_root(dir.path())).value();
  // open_backup_connection runs no schema steps, so this connection sees what the failed open
  // left. The version is still 3, and the two columns that step 4 had added before the clash are
  // gone again: a step's changes and its version number are committed together or not at all.
  EXPECT_EQ(count_of(connection, "PRAGMA user_version"), 3);
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM pragma_table_info('backup_owners') "
                                 "WHERE name IN ('clear_requested_at', 'clear_due_at')"),
            0);
}

TEST(VwbRegistryOpen, AFailingRandomSourceFailsTheOpenWithoutALedger) {
  testing::ScratchDir dir;
  // The source reports failure by returning false and leaves the buffer as it was. The open must
  // not store a ledger made from such a buffer, or the registry would keep keys that were never
  // drawn.
  const auto opened = open_in(dir.path(), [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_id(opened.error()), "random");
  EXPECT_EQ(error_text(opened.error()), "random source failed");
  auto connection = open_backup_connection(VwbBackupDatabase::in_data_root(dir.path())).value();
  // The query itself needs the table, so the schema was already in place when the draw failed;
  // only the row is missing.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_ledger"), 0);
}

TEST(VwbRegistrySchema, RefusesRowsThatBreakItsRules) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  Connection& connection = registry.raw();
  testing::seed_two_owners(connection);
  // In order: a fragment index of 255, an owner key of 31 bytes, a shared object without a hash,
  // one with a hash of 31 bytes, a decay of 0 earned bytes, and a tombstone of a kind the schema
  // does not list. A row that broke some other kind of rule as well could be refused with a
  // different code, so each should break just the check it stands for.
  const char* refused[] = {
      "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
      "merkle_root, "
      "created_at, earned_bytes) VALUES (1, 255, 2, 1, zeroblob(32), 1, 0)",
      "INSERT INTO backup_owners (username_key, owner_key, last_seen_at, created_at) "
      "VALUES ('carol', zeroblob(31), 1, 1)",
      "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (1, zeroblob(16), 'shared', NULL, zeroblob(16), 1, 0, 1)",
      "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (1, zeroblob(16), 'shared', zeroblob(31), zeroblob(16), "
      "1, 0, 1)",
      "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at) VALUES (1, "
      "0, 1)",
      "INSERT INTO backup_sync_tombstones VALUES ('catalog', 'k', 1, 1)",
  };
  for (const char* sql : refused) {
    const auto ran = connection.exec(sql);
    ASSERT_FALSE(ran.has_value()) << sql;
    // This is the extended code, 19 + 256, and it tells a CHECK apart from other constraints: a
    // NOT NULL would give 1299 and a foreign key 787. The shared object without a hash therefore
    // has to fail by a check across columns, since NULL is allowed for other kinds.
    EXPECT_EQ(ran.error().code, 275) << sql; // SQLITE_CONSTRAINT_CHECK
  }
}

TEST(VwbRegistrySchema, DeletingAnOwnerRemovesWhatBelongsToIt) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  Connection& connection = registry.raw();
  testing::seed_two_owners(connection);
  // Bob gets a row in each table that hangs on an owner and that the seed may leave empty, and the
  // last statement deletes him. The cascades run only because foreign keys are switched on for
  // this connection; SQLite does not keep that setting in the file.
  run_sql(connection,
          "INSERT INTO backup_catalogs VALUES (2, zeroblob(16), 1, x'01', 1);"
          "INSERT INTO backup_key_shares VALUES (2, 1, x'01', 1);"
          "INSERT INTO backup_owner_tallies (owner_id, server_key) VALUES (2, zeroblob(16));"
          "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at) VALUES "
          "(2, 5, 1);"
          "INSERT INTO backup_catalog_uploads VALUES (zeroblob(16), 2, zeroblob(16), 1, 0, x'', 1);"
          "DELETE FROM backup_owners WHERE id = 2;");
  // Bob's device held the only fragment and share holding.
  EXPECT_EQ(
      count_of(
          connection,
          "SELECT (SELECT COUNT(*) FROM backup_devices WHERE owner_id = 2) + "
          "(SELECT COUNT(*) FROM backup_fragments) + (SELECT COUNT(*) FROM backup_share_holders) + "
          "(SELECT COUNT(*) FROM backup_catalogs) + (SELECT COUNT(*) FROM backup_key_shares) + "
          "(SELECT COUNT(*) FROM backup_owner_tallies) + "
          "(SELECT COUNT(*) FROM backup_contribution_decay) + "
          "(SELECT COUNT(*) FROM backup_catalog_uploads)"),
      0);
  // Alice's object goes only with alice; its fragment went with bob's device.
  EXPECT_EQ(count_of(connection, "SELECT COUNT(*) FROM backup_objects"), 1);
  // With alice gone too, no object and no device may be left, so nothing outlives the owner it
  // belongs to.
  run_sql(connection, "DELETE FROM backup_owners WHERE id = 1");
  EXPECT_EQ(count_of(connection, "SELECT (SELECT COUNT(*) FROM backup_objects) + "
                                 "(SELECT COUNT(*) FROM backup_devices)"),
            0);
}

} // namespace
} // namespace kestrum::testing::registry_open_test
