// Objects and fragments: placed fragments, removals against the required count, pruning
// a device, assist credit and withdrawals.

#include "vwb/records/object_fragments.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::object_fragments_test {
namespace {

using vwb_records::PlaceOutcome;
using vwb_records::RemoveFragmentOutcome;

// Covers the life of an object's fragments: placing them, giving them up, pruning them from a
// device, crediting assists and withdrawing the object. The seed has one object of alice's with
// one fragment on bob's device 2, so credits and deductions for storage go to bob while the object
// stays alice's. Placement and removal run their cases in sequence on one registry, and the
// expected totals build up from case to case. Pruning starts each case from a newly seeded
// registry.
class VwbObjectFragments : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  // Bob's accept bytes on this server.
  std::int64_t bob_accept() {
    return count_of(
        registry_.raw(),
        "SELECT COALESCE(SUM(accept_bytes), 0) FROM backup_owner_tallies WHERE owner_id = 2");
  }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbObjectFragments, PlacedFragmentsAreRecordedOncePerRootAndDevice) {
  // The valid placement that each case copies and then changes in at most one field. Its 40 bytes
  // are what bob is credited for.
  vwb_records::PlacedFragment placed{
      key16_of(0x0e), key16_of(0xcd), key32_of(0x55), 1, 999, 2, 2, 40, 0};
  struct Case {
    const char* name;
    // Edits the copy of the base placement; an empty function leaves it valid.
    void (*change)(vwb_records::PlacedFragment&);
    PlaceOutcome outcome;
    // Number of objects in the registry after the case, counting the seeded one.
    std::int64_t objects;
    // Bob's running accept total after the case, not the amount this case adds.
    std::int64_t accept;
  };
  // The order matters. The first two cases must fail without leaving a new object behind, so the
  // count stays at 1. The third creates the object and credits 40, the fourth credits 40 more for
  // 80, and the last needs the row from those two to collide with.
  const Case cases[] = {
      {"a missing device", [](vwb_records::PlacedFragment& p) { p.device_id = 9; },
       PlaceOutcome::DeviceMissing, 1, 0},
      {"the device's root for another object, the new object not made",
       [](vwb_records::PlacedFragment& p) { p.merkle_root = key32_of(0x99); },
       PlaceOutcome::DuplicateRoot, 1, 0},
      {"a new private object with its first fragment", [](vwb_records::PlacedFragment&) {},
       PlaceOutcome::Placed, 2, 40},
      {"the same slot again replaces the row and credits again",
       [](vwb_records::PlacedFragment&) {}, PlaceOutcome::Placed, 2, 80},
      {"the root at another index of the object",
       [](vwb_records::PlacedFragment& p) { p.fragment_index = 1; }, PlaceOutcome::DuplicateRoot, 2,
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vwb_records::PlacedFragment input = placed;
    c.change(input);
    write_and_check(registry_, 100, [&](RecordTransaction& tx) {
      EXPECT_EQ(vwb_records::record_placed_fragment(tx, input).value(), c.outcome);
    });
    EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_objects"), c.objects);
    EXPECT_EQ(bob_accept(), c.accept);
  }
  // SQLite's hex() writes capital letters, hence CD in the expected text.
  EXPECT_EQ(
      text_of(registry_.raw(), "SELECT kind || ' ' || hex(pc_id) || ' ' || size_bytes || ' ' || "
                               "required_count FROM backup_objects WHERE object_key = x'" +
                                   repeated_hex("0e", 16) + "'"),
      "private " + repeated_hex("CD", 16) + " 999 0");
  // Bob's tally has grown to 80, but the replacing row starts its own earned bytes at 40 and is
  // the one row with this root.
  EXPECT_EQ(
      count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_fragments WHERE merkle_root = x'" +
                                    repeated_hex("55", 32) + "' AND earned_bytes = 40"),
      1);
  // The replaced row's tombstone was taken over by the new row of the same key.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'fragment'"),
            0);
}

TEST_F(VwbObjectFragments, AnOwnerGivesUpFragmentsDownToTheRequiredCount) {
  // With the seeded fragment at index 3, the object now has three, at indexes 3, 4 and 5.
  run_sql(registry_.raw(), "INSERT INTO backup_fragments (object_id, fragment_index, device_id, "
                           "size_bytes, merkle_root, "
                           "created_at, earned_bytes) VALUES (1, 4, 2, 100, x'" +
                               repeated_hex("98", 32) + "', 10, 100), (1, 5, 2, 100, x'" +
                               repeated_hex("97", 32) + "', 10, 100)");
  struct Case {
    // Put into the object passed to the call; the stored row is left as it is.
    std::uint64_t required;
    std::uint8_t index;
    RemoveFragmentOutcome outcome;
    std::int64_t left;
  };
  // A removal is allowed if the fragments left still reach the required count. With three present,
  // required 3 refuses because 2 would be left, and required 2 allows one removal, after which
  // index 4 is refused. Required 0 lets the last fragment go.
  const Case cases[] = {
      {3, 3, RemoveFragmentOutcome::BelowRequired, 3},
      {2, 7, RemoveFragmentOutcome::NotFound, 3},
      {2, 3, RemoveFragmentOutcome::Removed, 2},
      {2, 4, RemoveFragmentOutcome::BelowRequired, 2},
      {0, 4, RemoveFragmentOutcome::Removed, 1},
      {0, 5, RemoveFragmentOutcome::Removed, 0},
  };
  for (const Case& c : cases) {
    // Labels a failure with both inputs as one number: required 2 and index 4 gives 24.
    SCOPED_TRACE(c.required * 10 + c.index);
    // Read again for each case, so that the required count set below starts from a stored object.
    auto object = vwb_records::find_object(registry_, 1, key16_of(0xef)).value().value();
    object.required_count = c.required;
    write_and_check(registry_, 100, [&](RecordTransaction& tx) {
      EXPECT_EQ(vwb_records::remove_object_fragment(tx, object, c.index).value(), c.outcome);
    });
    EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_fragments"), c.left);
  }
}

TEST_F(VwbObjectFragments, PruningKeepsOnlyReportedRoots) {
  struct Case {
    const char* name;
    std::set<BackupKey32> kept;
    // Chooses how a removed fragment's credit ends: false deducts its earned bytes at once, true
    // passes its running decay on.
    bool decay;
    std::uint64_t removed;
    std::int64_t deducted;
    std::int64_t decays;
  };
  // The fragment has earned 250 and is already decaying. Without the flag the full 250 is deducted
  // and no decay entry is made; with it, one entry is made and nothing is deducted.
  const Case cases[] = {
      {"the root reported", {key32_of(0x99)}, false, 0, 0, 0},
      {"no roots, no decay: earned bytes deducted", {}, false, 1, 250, 0},
      {"no roots, decay flag: the running decay handed on", {}, true, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SeededRegistry fresh;
    VwbConnection& registry = fresh.registry;
    run_sql(registry.raw(), "UPDATE backup_fragments SET earned_bytes = 250, decay_started_at = 5");
    write_and_check(registry, 100, [&](RecordTransaction& tx) {
      EXPECT_EQ(vwb_records::prune_device_fragments(tx, 2, 2, c.kept, c.decay).value(), c.removed);
    });
    EXPECT_EQ(count_of(registry.raw(),
                       "SELECT COALESCE(SUM(deducted_bytes), 0) FROM backup_owner_tallies"),
              c.deducted);
    EXPECT_EQ(count_of(registry.raw(), "SELECT COUNT(*) FROM backup_contribution_decay"), c.decays);
  }
}

TEST_F(VwbObjectFragments, AssistCreditsTheOwnerAndAFragmentSource) {
  const auto changes = write_and_check(registry_, 100, [](RecordTransaction& tx) {
    // With 0 as the third argument the owner alone is credited, even though the id 1 matches a
    // fragment.
    ASSERT_TRUE(vwb_records::credit_assist(tx, 2, 0, 1, 30).has_value());
    ASSERT_TRUE(vwb_records::credit_assist(tx, 2, 1, 1, 5).has_value());
    // Fragment 77 does not exist, but the owner still gets the byte.
    ASSERT_TRUE(vwb_records::credit_assist(tx, 2, 1, 77, 1).has_value());
  });
  // Bob's total takes in the three calls, 30 + 5 + 1 = 36, while fragment 1 gains just the 5 of
  // the second: 100 + 5 = 105.
  EXPECT_EQ(
      count_of(registry_.raw(), "SELECT assist_bytes FROM backup_owner_tallies WHERE owner_id = 2"),
      36);
  EXPECT_EQ(count_of(registry_.raw(), "SELECT earned_bytes FROM backup_fragments WHERE id = 1"),
            105);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), RecordChange(record_change::Fragment{77})),
            0)
      << "a gone fragment is not stamped";
}

TEST_F(VwbObjectFragments, WithdrawingTheLastObjectOfAShareRemovesItsHolders) {
  // Alice's object 5 and bob's object 6 carry the same share hash as the seeded holding, so the
  // holding has to outlast the first withdrawal.
  run_sql(
      registry_.raw(),
      "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (5, 1, x'" +
          repeated_hex("05", 16) + "', 'shared', x'" + repeated_hex("11", 32) +
          "', zeroblob(16), 8, 0, 1), (6, 2, x'" + repeated_hex("06", 16) + "', 'shared', x'" +
          repeated_hex("11", 32) +
          "', zeroblob(16), 8, 0, 1);"
          "UPDATE backup_share_holders SET decay_started_at = 9;");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    // The lookup result is dereferenced without a check, so the object must exist at this point.
    ASSERT_TRUE(vwb_records::delete_object(
                    tx, *vwb_records::find_object(registry_, 1, key16_of(0x05)).value())
                    .has_value());
  });
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_share_holders"), 1)
      << "another owner's object still carries the share";
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::delete_object(
                    tx, *vwb_records::find_object(registry_, 2, key16_of(0x06)).value())
                    .has_value());
  });
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_share_holders"), 0);
  // The holding had earned 50 and was decaying since 9; both values pass to bob, whose device held
  // it.
  EXPECT_EQ(text_of(registry_.raw(), "SELECT earned_bytes || '@' || decay_started_at FROM "
                                     "backup_contribution_decay WHERE owner_id = 2"),
            "50@9");
  // The removed holding leaves a tombstone.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'holder'"),
            1);
}

} // namespace
} // namespace kestrum::testing::object_fragments_test
