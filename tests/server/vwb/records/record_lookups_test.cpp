// Owner, device and object lookups and how they read stored values.

#include "vwb/records/record_lookups.hpp"

#include "vwb/records/row_reader.hpp"

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::record_lookups_test {
namespace {

// A lookup has three outcomes: a row, an empty optional when no row matches, and an error when a
// stored value cannot be read. Numbers below zero are not errors; they read as 0.
TEST(VwbRecordLookups, FindRowsByTheirNaturalKeys) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  testing::seed_two_owners(registry.raw());
  BackupKey32 alice{};
  alice.fill(0xab);
  BackupKey32 bob{};
  bob.fill(0xba);
  EXPECT_EQ(vwb_records::find_owner(registry, "alice", alice).value(), 1);
  // The name exists but the key is bob's: both parts have to match.
  EXPECT_EQ(vwb_records::find_owner(registry, "alice", bob).value(), std::nullopt);

  BackupKey16 pc{};
  pc.fill(0xcd);
  // The table's CHECK constraints refuse such values, so they are switched off for this one update
  // and back on for what follows.
  run_sql(registry.raw(),
          "PRAGMA ignore_check_constraints = ON; UPDATE backup_devices SET "
          "provided_bytes = -5, online_rate = 0.25, rate_online = 1, "
          "rate_updated_at = 9 WHERE id = 1; PRAGMA ignore_check_constraints = OFF");
  // The stored -5 comes back as 0, and the integer 1 as true.
  EXPECT_EQ(vwb_records::find_device(registry, 1, pc).value(),
            (vwb_records::DeviceRow{1, 0, 0.25, true, 9}));
  EXPECT_EQ(vwb_records::find_device(registry, 2, pc).value(), std::nullopt);

  BackupKey16 object{};
  object.fill(0xef);
  run_sql(registry.raw(), "PRAGMA ignore_check_constraints = ON; "
                          "UPDATE backup_objects SET required_count = -1; "
                          "PRAGMA ignore_check_constraints = OFF");
  const auto found = vwb_records::find_object(registry, 1, object).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (vwb_records::ObjectRow{1, object, std::nullopt, pc, 300, 0}));
  // A key of another length fails the read.
  run_sql(registry.raw(), "PRAGMA ignore_check_constraints = ON; UPDATE backup_objects SET "
                          "pc_id = zeroblob(15); PRAGMA ignore_check_constraints = OFF");
  // The value is still a blob, but 15 bytes do not fill a 16-byte key, and that is reported as a
  // wrong column type.
  EXPECT_EQ(vwb_records::find_object(registry, 1, object).error().kind,
            SqliteError::Kind::WrongColumnType);

  EXPECT_EQ(
      vwb_records::query_ids(registry, "SELECT id FROM backup_owners WHERE id > ?1 ORDER BY id", 0)
          .value(),
      (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(
      vwb_records::query_ids(registry, "SELECT id FROM backup_owners WHERE id > ?1", 5)->empty());
  // The columns are read by position, so a caller's SELECT must list them in this order. A NULL
  // decay start becomes an empty optional.
  EXPECT_EQ(vwb_records::query_decay_rows(
                registry,
                "SELECT id, device_id, earned_bytes, decay_started_at FROM backup_fragments "
                "WHERE object_id = ?1",
                1)
                .value(),
            (std::vector<vwb_records::DecayRow>{{1, 2, 100, std::nullopt}}));
}

} // namespace
} // namespace kestrum::testing::record_lookups_test
