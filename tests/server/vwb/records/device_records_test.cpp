// Devices: insertion, capacity, and moves to another owner, whole or merged.

#include "vwb/records/device_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::device_records_test {
namespace {

// Exercises insertion, capacity changes, moves and decay hand-over of devices on a registry in a
// scratch directory, then reads the rows back with plain SQL. SetUp seeds alice as owner 1 and bob
// as owner 2, with bob's device 2 storing fragment 1 and one share holding. Writes go through
// write_and_check with an explicit time, so stamps and tombstone revisions can be compared with
// fixed numbers. The merge test works on a newly seeded registry per case instead of the
// fixture's, because a merge uses up the rows it starts from.
class VwbDeviceRecords : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  // Declared before registry_, which is opened from its path; members are destroyed in reverse
  // order, so the directory outlives the connection.
  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbDeviceRecords, InsertsAndSetsCapacityWithinTheSignedRange) {
  std::int64_t id = 0;
  write_and_check(registry_, 500, [&](RecordTransaction& tx) {
    // All 64 bits set is twice the signed range of an SQLite integer, so the stored capacity is
    // cut to 9223372036854775807, which is 2^63 - 1.
    id = vwb_records::insert_device(tx, 1, key16_of(0x01), ~std::uint64_t{0}, 0.0).value();
  });
  // The new device counts as online from the start, and its three times all take the transaction's
  // time, 500.
  EXPECT_EQ(
      text_of(registry_.raw(), "SELECT provided_bytes || ' ' || rate_online || ' ' || "
                               "rate_updated_at || ' ' || storage_seen_at || ' ' || created_at "
                               "FROM backup_devices WHERE id = " +
                                   std::to_string(id)),
      "9223372036854775807 1 500 500 500");
  write_and_check(registry_, 600, [&](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::set_device_provided_bytes(tx, id, 7).has_value());
    // Device 99 has no row, yet the call succeeds and still notes a change.
    ASSERT_TRUE(vwb_records::set_device_provided_bytes(tx, 99, 7).has_value());
    EXPECT_EQ(tx.changes().size(), 2U) << "the stamp goes with or without a row";
  });
}

// Bob's device 2 goes to alice, who has no device for its PC: it keeps its id, its key and
// its holding's key are retired, and the rows are stamped as inserted under the new keys.
TEST_F(VwbDeviceRecords, AWholeMoveKeepsTheDevice) {
  // Tombstones are looked up by a text key: username, owner key in hex, PC id in hex. A holding's
  // key adds the share hash. Both keys here name bob, since it is the old owner's keys that a move
  // retires.
  const std::string old_device = "bob " + repeated_hex("ba", 32) + " " + repeated_hex("dc", 16);
  const std::string old_holding = old_device + " " + repeated_hex("11", 32);
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::move_device(tx, 2, key16_of(0xdc), 1).has_value());
  });
  EXPECT_EQ(count_of(registry_.raw(), "SELECT owner_id FROM backup_devices WHERE id = 2"), 1);
  // Both retired keys carry the same revision, 100000, for this write at time 100.
  EXPECT_EQ(vwb_records::tombstone_revision(registry_, RecordKind::Device, old_device).value(),
            100000);
  EXPECT_EQ(vwb_records::tombstone_revision(registry_, RecordKind::Holder, old_holding).value(),
            100000);
  EXPECT_GT(count_of(registry_.raw(), "SELECT sync_revision FROM backup_fragments WHERE id = 1"),
            0);
}

// Fragments 1 and 2 share a root, so device 3 can keep one of them, while fragment 3 has a root of
// its own and moves over in each case. The absent_at values of the two copies decide which one
// stays.
TEST_F(VwbDeviceRecords, AMergeKeepsOneCopyPerRootAndHandsOnDecays) {
  struct Case {
    const char* name;
    // True leaves fragment 1, on bob's device 2, without an absent_at; false sets it to 4.
    bool moved_present;
    // True leaves fragment 2, on alice's device 3, without an absent_at; false sets it to 5.
    bool kept_present;
    // True means fragment 2 stays and fragment 1 is dropped; false is the reverse.
    bool kept_survivor_is_target; // whose fragment row survives
  };
  const Case cases[] = {
      {"both present: the target's copy stays", true, true, true},
      {"target absent, moved present: the moved copy stays", true, false, false},
      {"moved absent: always dropped", false, true, true},
      {"both absent: the target's copy stays", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededRegistry fresh;
    VwbConnection& registry = fresh.registry;
    // Alice gets device 3 for bob's pc dc.., holding a copy (fragment 2) of the root of
    // bob's fragment 1 for another object, a second fragment (3) of its own, and the same
    // share holding; bob's copies decay.
    run_sql(
        registry.raw(),
        "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, rate_updated_at, "
        "storage_seen_at, created_at) VALUES (3, 1, x'" +
            repeated_hex("dc", 16) +
            "', 5, 0, 10, 10);"
            "INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, size_bytes, "
            "required_count, created_at) VALUES (2, 2, zeroblob(16), 'private', zeroblob(16), 9, "
            "0, 1);"
            "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
            "merkle_root, created_at, earned_bytes, absent_at) VALUES (2, 2, 0, 3, 100, x'" +
            repeated_hex("99", 32) + "', 10, 70, " + (c.kept_present ? "NULL" : "5") +
            "), (3, 2, 1, 2, 100, x'" + repeated_hex("98", 32) +
            "', 10, 60, NULL);"
            "UPDATE backup_fragments SET decay_started_at = 3, absent_at = " +
            (c.moved_present ? "NULL" : "4") +
            " WHERE id = 1;"
            "UPDATE backup_share_holders SET decay_started_at = 8;"
            "INSERT INTO backup_share_holders (share_hash, device_id, pc_id, earned_bytes, "
            "pc_seen_at) "
            "VALUES (x'" +
            repeated_hex("11", 32) + "', 3, x'" + repeated_hex("dc", 16) + "', 5, 10);");
    // Alice already has a device for this PC, so the same call that moves a device whole elsewhere
    // now folds device 2 into device 3.
    write_and_check(registry, 100, [](RecordTransaction& tx) {
      ASSERT_TRUE(vwb_records::move_device(tx, 2, key16_of(0xdc), 1).has_value());
    });
    EXPECT_EQ(count_of(registry.raw(), "SELECT COUNT(*) FROM backup_devices WHERE id = 2"), 0);
    // The inner query sorts first so that the joined ids come out in a fixed order.
    EXPECT_EQ(text_of(registry.raw(), "SELECT group_concat(id, ',') FROM (SELECT id FROM "
                                      "backup_fragments WHERE device_id = 3 ORDER BY id)"),
              c.kept_survivor_is_target ? "2,3" : "1,3");
    EXPECT_EQ(count_of(registry.raw(), "SELECT COUNT(*) FROM backup_share_holders"), 1);
    // The value tells the two holdings apart: the target's has earned 5, the moved one 50.
    EXPECT_EQ(count_of(registry.raw(), "SELECT earned_bytes FROM backup_share_holders"), 5)
        << "the target's holding survives";
    // The decays of what was dropped now count for alice, the target owner.
    const std::string decays = c.kept_survivor_is_target ? "100@3 50@8" : "50@8";
    EXPECT_EQ(
        text_of(registry.raw(),
                "SELECT COALESCE(group_concat(earned_bytes || '@' || decay_started_at, ' '), '') "
                "FROM (SELECT * FROM backup_contribution_decay WHERE owner_id = 1 ORDER BY "
                "decay_started_at)"),
        decays);
  }
}

TEST_F(VwbDeviceRecords, ADeviceHandsOnItsDecaysBeforeItGoes) {
  // Both kinds of row need a decay start, as the hand-over is expected to yield one entry for the
  // fragment and one for the holding.
  run_sql(registry_.raw(), "UPDATE backup_fragments SET decay_started_at = 3; "
                           "UPDATE backup_share_holders SET decay_started_at = 4;");
  const auto changes = write_and_check(registry_, 100, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::start_device_decays(tx, 2, true).has_value());
  });
  EXPECT_TRUE(changes.empty()) << "local decays note nothing";
  // The entries stay with owner 2: no move takes place here, so bob still bears the decay.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_contribution_decay WHERE owner_id = 2"),
            2);
}

} // namespace
} // namespace kestrum::testing::device_records_test
