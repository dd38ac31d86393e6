#pragma once

// Backup registry files for the tests of vwb/: a file made by the first n schema steps,
// a registry opened as the service opens it, and small readers and writers of rows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/repeated_text.hpp"
#include "server/vwb/backup_keys.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/database/backup_schema.hpp"
#include "vwb/database/registry_open.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::testing {

// "vwb-backup.sqlite" in `folder` after schema steps 1 to `steps`, as each step leaves it.
inline std::filesystem::path registry_file_at_step(const std::filesystem::path& folder, int steps) {
  const auto database = VwbBackupDatabase::in_data_root(folder);
  auto connection = open_backup_connection(database);
  EXPECT_TRUE(connection.has_value());
  for (int step = 1; step <= steps; ++step) {
    EXPECT_TRUE(connection->exec(vwb_schema_step(step)).has_value()) << "step " << step;
  }
  EXPECT_TRUE(connection->exec("PRAGMA user_version = " + std::to_string(steps)).has_value());
  return database.path();
}

// A registry in `folder` opened as the backup service opens it (no main database there:
// the rate closing runs with no last-alive time and 7 days).
inline VwbConnection opened_registry(const std::filesystem::path& folder, std::int64_t now = 1000) {
  const auto database = VwbBackupDatabase::in_data_root(folder);
  const auto opened = open_vwb_registry({database, folder / "main.sqlite", now, {}});
  EXPECT_TRUE(opened.has_value()) << error_debug(opened.error());
  auto connection = open_vwb_connection(database);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

inline std::int64_t count_of(Connection& connection, std::string_view sql) {
  auto value = query_int64(connection, sql);
  EXPECT_TRUE(value.has_value()) << sql;
  return value.value_or(-1);
}

inline std::string text_of(Connection& connection, std::string_view sql) {
  auto value = query_optional_text(connection, sql);
  EXPECT_TRUE(value.has_value()) << sql;
  return value && *value ? **value : std::string("<none>");
}

inline void run_sql(Connection& connection, std::string_view sql) {
  const auto ran = connection.exec(sql);
  EXPECT_TRUE(ran.has_value()) << sql << ": " << (ran ? "" : error_text(ran.error()));
}

// Hex of a key made of one repeated byte, as record keys write it.
inline std::string repeated_hex(std::string_view byte_hex, std::size_t bytes) {
  return repeated_text(byte_hex, bytes);
}

// Owner 1 "alice" (key ab..) with device 1 (pc cd..) and private object 1 (key ef..,
// size 300, pc cd..); owner 2 "bob" (key ba..) with device 2 (pc dc..), which holds
// fragment 1 (index 3, root 99.., 100 bytes, earned 100) of alice's object and the share
// holding of hash 11.. for pc dc.. (earned 50).
inline void seed_two_owners(Connection& connection) {
  run_sql(
      connection,
      "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) VALUES "
      "(1, 'alice', x'abababababababababababababababababababababababababababababababab', 10, 10), "
      "(2, 'bob', x'babababababababababababababababababababababababababababababababa', 10, 10);"
      "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, rate_updated_at, "
      "storage_seen_at, created_at) VALUES (1, 1, x'cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd', 1000, 0, "
      "10, 10), "
      "(2, 2, x'dcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc', 1000, 0, 10, 10);"
      "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (1, 1, x'efefefefefefefefefefefefefefefef', 'private', "
      "NULL, x'cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd', 300, 2, 10);"
      "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
      "merkle_root, created_at, earned_bytes) VALUES (1, 1, 3, 2, 100, "
      "x'9999999999999999999999999999999999999999999999999999999999999999', 10, 100);"
      "INSERT INTO backup_share_holders (share_hash, device_id, pc_id, earned_bytes, pc_seen_at) "
      "VALUES (x'1111111111111111111111111111111111111111111111111111111111111111', 2, "
      "x'dcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc', 50, 10);");
}

// Owner `id` (`username_key`, an owner key of 32 bytes `key_byte`), last seen and made at 10.
inline void seed_owner(Connection& connection, std::int64_t id, std::string_view username_key,
                       std::string_view key_byte) {
  run_sql(connection, "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, "
                      "created_at) VALUES (" +
                          std::to_string(id) + ", '" + std::string(username_key) + "', x'" +
                          repeated_hex(key_byte, 32) + "', 10, 10)");
}

// Device `id` of owner `owner_id` on the PC of 16 bytes `pc_byte`, offering
// `provided_bytes`, with no rate yet; seen and made at 10.
inline void seed_device(Connection& connection, std::int64_t id, std::int64_t owner_id,
                        std::string_view pc_byte, std::uint64_t provided_bytes) {
  run_sql(connection, "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, "
                      "rate_updated_at, storage_seen_at, created_at) VALUES (" +
                          std::to_string(id) + ", " + std::to_string(owner_id) + ", x'" +
                          repeated_hex(pc_byte, 16) + "', " + std::to_string(provided_bytes) +
                          ", 0, 10, 10)");
}

// A third owner (id 3, `username_key`, an owner key of 32 bytes `key_byte`) with device 3
// (PC ee.., 1,000 bytes offered), beside the two of seed_two_owners.
inline void seed_third_owner(Connection& connection, const std::string& username_key,
                             std::string_view key_byte) {
  seed_owner(connection, 3, username_key, key_byte);
  seed_device(connection, 3, 3, "ee", 1000);
}

// A registry of its own in a fresh folder, seeded as seed_two_owners seeds it.
struct SeededRegistry {
  ScratchDir dir;
  VwbConnection registry;
  SeededRegistry() : registry(opened_registry(dir.path())) { seed_two_owners(registry.raw()); }
};

// Each record kind with the query of its rows' ids.
inline constexpr std::pair<RecordKind, const char*> kRecordRowIds[] = {
    {RecordKind::Owner, "SELECT id FROM backup_owners"},
    {RecordKind::Device, "SELECT id FROM backup_devices"},
    {RecordKind::Object, "SELECT id FROM backup_objects"},
    {RecordKind::Fragment, "SELECT id FROM backup_fragments"},
    {RecordKind::Holder, "SELECT rowid FROM backup_share_holders"},
    {RecordKind::Decay, "SELECT id FROM backup_contribution_decay"},
};

// What every write must leave true: no row has a tombstone of its own record key at its
// revision or above, no device holds a Merkle root twice, and every change the commit
// listed names a record that loads (or is gone) or a tombstone that exists.
inline void expect_registry_invariants(VwbConnection& registry,
                                       const std::vector<RecordChange>& changes) {
  for (const auto& [kind, sql] : kRecordRowIds) {
    auto statement = registry.raw().prepare(sql);
    ASSERT_TRUE(statement.has_value());
    while (statement->step().value_or(false)) {
      const std::int64_t id = statement->read_int64(0).value();
      const auto key = vwb_records::record_key(registry, kind, id);
      ASSERT_TRUE(key.has_value()) << record_kind_text(kind) << " " << id;
      if (!*key) {
        continue; // a decay row without a source key
      }
      const auto tombstone = vwb_records::tombstone_revision(registry, kind, (*key)->record_key);
      ASSERT_TRUE(tombstone.has_value());
      EXPECT_TRUE(!*tombstone || **tombstone < (*key)->revision)
          << record_kind_text(kind) << " " << (*key)->record_key << " lives under its tombstone";
    }
  }
  EXPECT_EQ(count_of(registry.raw(),
                     "SELECT COUNT(*) FROM (SELECT 1 FROM backup_fragments GROUP BY "
                     "device_id, merkle_root HAVING COUNT(*) > 1)"),
            0);
  for (const RecordChange& change : changes) {
    std::visit(
        [&](const auto& reference) {
          using T = std::decay_t<decltype(reference)>;
          if constexpr (std::is_same_v<T, record_change::Tombstone>) {
            // Gone as a tombstone, or taken over by a row of the same key.
            EXPECT_TRUE(
                vwb_records::tombstone_revision(registry, reference.kind, reference.record_key)
                    .value()
                    .has_value() ||
                vwb_records::find_by_record_key(registry, reference.kind, reference.record_key)
                    .value()
                    .has_value())
                << reference.record_key;
          } else if constexpr (std::is_same_v<T, record_change::Owner>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Owner, reference.id).has_value());
          } else if constexpr (std::is_same_v<T, record_change::Device>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Device, reference.id).has_value());
          } else if constexpr (std::is_same_v<T, record_change::Object>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Object, reference.id).has_value());
          } else if constexpr (std::is_same_v<T, record_change::Fragment>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Fragment, reference.id).has_value());
          } else if constexpr (std::is_same_v<T, record_change::Holder>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Holder, reference.rowid).has_value());
          } else if constexpr (std::is_same_v<T, record_change::Decay>) {
            EXPECT_TRUE(
                vwb_records::record_key(registry, RecordKind::Decay, reference.id).has_value());
          }
        },
        change);
  }
}

// Runs `write` in one RecordTransaction at `now`, commits it and checks the invariants.
template <class Write>
std::vector<RecordChange> write_and_check(VwbConnection& registry, std::int64_t now,
                                          Write&& write) {
  auto transaction = RecordTransaction::begin(registry, now);
  if (!transaction) {
    ADD_FAILURE() << "no transaction: " << error_text(transaction.error());
    return {};
  }
  write(*transaction);
  auto changes = transaction->commit();
  EXPECT_TRUE(changes.has_value());
  std::vector<RecordChange> list = changes.value_or(std::vector<RecordChange>{});
  expect_registry_invariants(registry, list);
  return list;
}

} // namespace kestrum::testing
