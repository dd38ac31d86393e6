// Owner records: touching, superseding, picking the recent one, clear requests and their
// cancellation; each write checked against the registry's invariants.

#include "vwb/records/owner_records.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::owner_records_test {
namespace {

// Follows owner records through touching, supersession, selection and clearing, with alice seeded
// as owner 1 and bob as owner 2. A username can have several records, one per owner key, and most
// tests here give alice more of them to see how a write to one affects the others. Writes run at
// explicit times and owner_state turns the time columns into one line of text for comparison.
// Several tests apply writes in sequence to the same rows, so their steps cannot be reordered.
class VwbOwnerRecords : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  // Gives last seen, superseded, credential, clear requested and clear due, in that order. Null
  // columns become dashes, as joining with NULL would turn the whole text into NULL.
  std::string owner_state(std::int64_t id) {
    return text_of(
        registry_.raw(),
        "SELECT last_seen_at || ' ' || COALESCE(superseded_at, '-') || ' ' || "
        "COALESCE(credential_id, '-') || ' ' || COALESCE(clear_requested_at, '-') || ' ' "
        "|| COALESCE(clear_due_at, '-') FROM backup_owners WHERE id = " +
            std::to_string(id));
  }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbOwnerRecords, TouchingMakesARecordCurrent) {
  // Alice's second key: a new record that supersedes the first.
  std::int64_t second = 0;
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    // The username is known but the key is new, so a record is added rather than alice's first one
    // changed.
    second = vwb_records::touch_owner(tx, "alice", key32_of(0xa2), std::string("cred-1")).value();
  });
  EXPECT_EQ(owner_state(second), "100 - cred-1 - -");
  EXPECT_EQ(owner_state(1), "10 100 - - -");
  // Touched again without a credential: the stored one stays.
  write_and_check(registry_, 110, [&](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::touch_owner(tx, "alice", key32_of(0xa2), std::nullopt).value(), second);
  });
  EXPECT_EQ(owner_state(second), "110 - cred-1 - -");
  EXPECT_EQ(owner_state(1), "10 100 - - -") << "an earlier supersession keeps its time";
  // The first record touched again is current again and supersedes the second.
  write_and_check(registry_, 120, [&](RecordTransaction& tx) {
    // Key ab belongs to record 1, so its old id comes back. Its superseded time is removed, its
    // credential is set, and record 2 of the pair is superseded at 120.
    EXPECT_EQ(vwb_records::touch_owner(tx, "alice", key32_of(0xab), std::string("cred-2")).value(),
              1);
  });
  EXPECT_EQ(owner_state(1), "120 - cred-2 - -");
  EXPECT_EQ(owner_state(second), "110 120 cred-1 - -");
}

TEST_F(VwbOwnerRecords, ANewRecordTakesOverItsKeysTombstone) {
  // Both writes run at time 100 on purpose, so the time alone cannot put the new record after the
  // deletion.
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    ASSERT_TRUE(tx.delete_with_tombstone(RecordKind::Owner, 2).value());
  });
  std::int64_t bob = 0;
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    bob = vwb_records::touch_owner(tx, "bob", key32_of(0xba), std::nullopt).value();
  });
  // The new record has the same username and key as the deleted one, so the tombstone must go, or
  // the key would be both live and deleted.
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_sync_tombstones"), 0);
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT sync_revision FROM backup_owners WHERE id = " + std::to_string(bob)),
            100002);
}

TEST_F(VwbOwnerRecords, TheRecentRecordCountsActiveOnesAsSeenNow) {
  // Alice's record 3 was seen at 50 and record 1 at 10, so by stored times record 3 is the recent
  // one.
  run_sql(registry_.raw(), "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, "
                           "created_at) VALUES (3, 'alice', zeroblob(32), 50, 1)");
  // Picks for alice at time 1000, with record 1 reported as active or not. An active record counts
  // as seen at 1000, which beats the 50 of record 3.
  auto pick = [&](bool first_active) {
    return vwb_records::pick_recent_owner(
               registry_, "alice",
               [first_active](std::int64_t id) { return first_active && id == 1; }, 1000)
        .value()
        ->id;
  };
  EXPECT_EQ(pick(false), 3);
  EXPECT_EQ(pick(true), 1);
  // An unknown username gives no record, here with an empty activity function.
  EXPECT_EQ(vwb_records::pick_recent_owner(registry_, "carol", {}, 0).value(), std::nullopt);
  const std::int64_t ids[] = {1, 2, 3};
  EXPECT_EQ(vwb_records::owners_with_devices(registry_, ids).value(),
            (std::set<std::int64_t>{1, 2}));
  // One id per bound session: repeats are common.
  const std::int64_t repeated[] = {2, 3, 2, 9, 2};
  // Owner 3 has no device and 9 does not exist; both are left out without an error, and the
  // repeated 2 appears once.
  EXPECT_EQ(vwb_records::owners_with_devices(registry_, repeated).value(),
            (std::set<std::int64_t>{2}));
  EXPECT_TRUE(vwb_records::owners_with_devices(registry_, {}).value().empty());
}

TEST_F(VwbOwnerRecords, ClearRequestsMarkTheOtherRecordsAndMoveThisPcsDevice) {
  // Alice's records 3 (device for pc cd.., a clear pending) and 4 (no device).
  run_sql(registry_.raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
          "clear_requested_at, clear_due_at) VALUES (3, 'alice', zeroblob(32), 5, 1, 7, 77), "
          "(4, 'alice', x'" +
              testing::repeated_hex("04", 32) +
              "', 5, 1, NULL, NULL);"
              "UPDATE backup_devices SET owner_id = 3 WHERE id = 1;");
  std::vector<std::int64_t> listed;
  write_and_check(registry_, 1000, [&](RecordTransaction& tx) {
    // Record 1 is the one kept, so the clears go to alice's other records. The grace of 864000 is
    // added to the time: 1000 + 864000 = 865000.
    listed = vwb_records::request_owner_clears(tx, "alice", 1, key16_of(0xcd), 864000).value();
  });
  EXPECT_EQ(listed, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(owner_state(3), "5 - - 7 77") << "a pending clear keeps its times";
  EXPECT_EQ(owner_state(4), "5 - - 1000 865000");
  // Device 1 is for the requesting PC, so it returns to record 1 and is not left under a record
  // waiting to be cleared.
  EXPECT_EQ(count_of(registry_.raw(), "SELECT owner_id FROM backup_devices WHERE id = 1"), 1);

  // A grace past the largest time, and nobody else: nothing to list.
  write_and_check(registry_, 1000, [&](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::request_owner_clears(tx, "bob", 2, key16_of(0xdc),
                                                std::numeric_limits<std::int64_t>::max())
                  .value(),
              std::vector<std::int64_t>{});
    // Without a due time record 4 no longer counts as pending, so the next request sets its times
    // anew. Record 3 is still pending and is listed all the same.
    run_sql(tx.connection().raw(), "UPDATE backup_owners SET clear_due_at = NULL WHERE id = 4");
    EXPECT_EQ(vwb_records::request_owner_clears(tx, "alice", 1, key16_of(0xcd),
                                                std::numeric_limits<std::int64_t>::max())
                  .value(),
              (std::vector<std::int64_t>{3, 4}));
  });
  // 1000 plus the largest 64-bit value would overflow, so the due time stops at the largest value.
  EXPECT_EQ(owner_state(4), "5 - - 1000 9223372036854775807");
}

TEST_F(VwbOwnerRecords, CancellingAClear) {
  // Kept to show that cancelling with nothing pending leaves the record unstamped.
  const std::int64_t before =
      count_of(registry_.raw(), "SELECT sync_revision FROM backup_owners WHERE id = 1");
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::cancel_owner_clear(tx, 1).value(), std::nullopt);
  });
  EXPECT_EQ(count_of(registry_.raw(), "SELECT sync_revision FROM backup_owners WHERE id = 1"),
            before);
  run_sql(registry_.raw(),
          "UPDATE backup_owners SET clear_requested_at = 40, clear_due_at = 90 WHERE id = 1");
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    // A real cancellation returns the time the clear was requested, 40, and removes both clear
    // times.
    EXPECT_EQ(vwb_records::cancel_owner_clear(tx, 1).value(), 40);
  });
  EXPECT_EQ(owner_state(1), "10 - - - -");
}

} // namespace
} // namespace kestrum::testing::owner_records_test
