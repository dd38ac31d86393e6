// The registry's write transaction: stamps and their revisions, tombstones, the commit's
// change list, and record keys in both directions.

#include "vwb/records/record_transaction.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/records/record_keys.hpp"

namespace kestrum::testing::record_transaction_test {
namespace {

using vwb_records::RecordRowRef;

// No revision can go above this, so adding one here would overflow; stamps and tombstones stay at
// it instead.
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// The helpers read through the same connection that the transaction writes on, so a test can check
// rows before anything is committed.
class VwbRecordTransaction : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  std::int64_t revision(const std::string& table, std::int64_t id) {
    return count_of(registry_.raw(),
                    "SELECT sync_revision FROM " + table + " WHERE rowid = " + std::to_string(id));
  }
  // Returns -1 when the key has no tombstone, a value that no test here expects as a revision.
  std::int64_t tombstone(RecordKind kind, const std::string& key) {
    return vwb_records::tombstone_revision(registry_, kind, key).value().value_or(-1);
  }

  // Declared before registry_, which opens inside it. Destruction runs in reverse, so the
  // connection closes before its directory object goes.
  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
  // An owner's record key is the username, a space and the owner key as 64 lowercase hex digits.
  // The keys of the other record kinds start with it.
  const std::string alice_ = "alice " + repeated_hex("ab", 32);
  const std::string bob_ = "bob " + repeated_hex("ba", 32);
};

// A stamp takes the larger of now x 1000 and the stored revision plus one. At now = 100 a stored 7
// gives 100000, and the next two stamps give 100001 and 100002; a stored 200000 is already ahead
// and gives 200001. The revision therefore never falls, even when another clock ran ahead.
TEST_F(VwbRecordTransaction, StampsAdvanceTheRevisionByAtLeastOne) {
  struct Case {
    const char* name;
    std::int64_t stored;
    std::vector<std::int64_t> after; // after each of the stamps
  };
  const Case cases[] = {
      {"three stamps in one second", 7, {100000, 100001, 100002}},
      {"a peer's clock ahead", 200000, {200001}},
      {"at the maximum", kMaxRevision, {kMaxRevision}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(registry_.raw(),
            "UPDATE backup_owners SET sync_revision = " + std::to_string(c.stored));
    auto transaction = RecordTransaction::begin(registry_, 100).value();
    for (const std::int64_t expected : c.after) {
      ASSERT_TRUE(transaction.stamp(RecordKind::Owner, 1).has_value());
      EXPECT_EQ(revision("backup_owners", 1), expected);
    }
    ASSERT_TRUE(transaction.commit().has_value());
  }
}

// A tombstone has to rank above the row it replaces, so its revision follows the rule for stamps:
// bob's row at revision 5, deleted at now = 100, leaves 100000. A row already at the maximum
// leaves the maximum.
TEST_F(VwbRecordTransaction, DeletionsLeaveTombstonesAboveTheRowsRevision) {
  auto transaction = RecordTransaction::begin(registry_, 100).value();
  // A missing row: nothing deleted, no tombstone, but a stamp still notes its change.
  EXPECT_FALSE(transaction.delete_with_tombstone(RecordKind::Device, 99).value());
  ASSERT_TRUE(transaction.stamp(RecordKind::Device, 99).has_value());
  // A decay row without a source key has no record key: deleted without a tombstone.
  run_sql(registry_.raw(),
          "INSERT INTO backup_contribution_decay (id, owner_id, earned_bytes, decay_started_at, "
          "source_key) VALUES (1, 1, 5, 1, NULL), (2, 1, 5, 1, x'" +
              repeated_hex("77", 16) + "')");
  // True says that the row was deleted, not that a tombstone was written; the row without a source
  // key returns true as well.
  EXPECT_TRUE(transaction.delete_with_tombstone(RecordKind::Decay, 1).value());
  EXPECT_TRUE(transaction.delete_with_tombstone(RecordKind::Decay, 2).value());
  EXPECT_EQ(tombstone(RecordKind::Decay, alice_ + " " + repeated_hex("77", 16)), 100000);
  // An owner at revision 5 is tombstoned at now x 1000; a lower revision later keeps it.
  run_sql(registry_.raw(), "UPDATE backup_owners SET sync_revision = 5 WHERE id = 2");
  EXPECT_TRUE(transaction.delete_with_tombstone(RecordKind::Owner, 2).value());
  EXPECT_EQ(tombstone(RecordKind::Owner, bob_), 100000);
  // Bob's device went with his owner row, although only the owner was named in the call.
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_devices WHERE owner_id = 2"), 0);
  ASSERT_TRUE(transaction.commit().has_value());

  auto later = RecordTransaction::begin(registry_, 300).value();
  // The revision offered, 40, is below the stored 100000, so the higher one is kept. The deletion
  // time still moves on to 300, which restarts the age by which old tombstones are purged.
  ASSERT_TRUE(later.write_tombstone(RecordKind::Owner, bob_, 40).has_value());
  EXPECT_EQ(tombstone(RecordKind::Owner, bob_), 100000);
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT deleted_at FROM backup_sync_tombstones WHERE kind = 'owner'"),
            300);
  // At the largest revision the tombstone takes that revision.
  run_sql(registry_.raw(), "UPDATE backup_objects SET sync_revision = 9223372036854775807");
  EXPECT_TRUE(later.delete_with_tombstone(RecordKind::Object, 1).value());
  EXPECT_EQ(tombstone(RecordKind::Object, alice_ + " " + repeated_hex("ef", 16)), kMaxRevision);
}

// The new row has to rank above its own deletion, or the tombstone would win over it. With the
// tombstone at 700000 the row is first lifted to 700001; the stamp then takes the larger of 100000
// and 700002. The tombstone itself is removed, so that a key is not both present and deleted.
TEST_F(VwbRecordTransaction, ARowInsertedAgainTakesOverItsTombstone) {
  const std::string device = alice_ + " " + repeated_hex("cd", 16);
  {
    // The revision is given outright and lies beyond 100 x 1000, so a plain stamp at now = 100
    // would come out below it. The block ends this transaction before the next begins on the same
    // connection.
    auto transaction = RecordTransaction::begin(registry_, 50).value();
    ASSERT_TRUE(transaction.write_tombstone(RecordKind::Device, device, 700000).has_value());
    ASSERT_TRUE(transaction.commit().has_value());
  }
  auto transaction = RecordTransaction::begin(registry_, 100).value();
  ASSERT_TRUE(transaction.stamp_inserted(RecordKind::Device, 1).has_value());
  EXPECT_EQ(tombstone(RecordKind::Device, device), -1);
  EXPECT_EQ(revision("backup_devices", 1), 700002); // lifted to R + 1, then stamped
  // Without a tombstone the insert form is the plain stamp.
  ASSERT_TRUE(transaction.stamp_inserted(RecordKind::Owner, 2).has_value());
  EXPECT_EQ(revision("backup_owners", 2), 100000);
}

// The calls are mixed on purpose: the commit sorts by kind of change and then by id, and lists
// owner 2 once although it was stamped twice. A fragment that is stamped and then deleted appears
// both as a fragment change and as a tombstone.
TEST_F(VwbRecordTransaction, TheCommitListsEachChangeOnceInVariantOrder) {
  auto transaction = RecordTransaction::begin(registry_, 100).value();
  ASSERT_TRUE(transaction.stamp(RecordKind::Fragment, 1).has_value());
  ASSERT_TRUE(transaction.stamp(RecordKind::Owner, 2).has_value());
  ASSERT_TRUE(transaction.delete_with_tombstone(RecordKind::Fragment, 1).value());
  ASSERT_TRUE(transaction.stamp(RecordKind::Owner, 2).has_value());
  transaction.note_change(record_change::KeyShare{1});
  transaction.note_change(record_change::Ledger{});
  ASSERT_TRUE(transaction.stamp(RecordKind::Owner, 1).has_value());
  const auto changes = transaction.commit();
  ASSERT_TRUE(changes.has_value());
  const std::vector<RecordChange> expected{
      record_change::Ledger{},
      record_change::Owner{1},
      record_change::Owner{2},
      record_change::Fragment{1},
      record_change::KeyShare{1},
      record_change::Tombstone{RecordKind::Fragment, alice_ + " " + repeated_hex("ef", 16) + " 3"},
  };
  EXPECT_EQ(*changes, expected);
}

// The inner block makes the destructor run before the counts are read. While the transaction was
// open, this same connection would still see the deletion.
TEST_F(VwbRecordTransaction, ADroppedTransactionRollsBack) {
  {
    auto transaction = RecordTransaction::begin(registry_, 100).value();
    ASSERT_TRUE(transaction.delete_with_tombstone(RecordKind::Owner, 1).value());
  }
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_owners"), 2);
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_sync_tombstones"), 0);
}

// Building a key from a row id and finding the row from that key must be exact inverses, since a
// tombstone stores only the kind and the key.
TEST_F(VwbRecordTransaction, RecordKeysNameTheSameRowBothWays) {
  const std::string pc_b = repeated_hex("dc", 16);
  struct Case {
    RecordKind kind;
    std::int64_t id;
    std::string key;
  };
  // Inserted with a source key, because a decay row without one has no record key to test.
  run_sql(registry_.raw(), "INSERT INTO backup_contribution_decay (id, owner_id, earned_bytes, "
                           "decay_started_at, source_key) VALUES (4, 2, 5, 1, x'" +
                               repeated_hex("77", 16) + "')");
  // After the owner part, a device adds its PC, an object its object key, a fragment the object
  // key and a decimal index, a holding the PC and the share hash, and a decay row its source key.
  // A holding starts with the owner of the device that holds the share, here bob, not with the
  // owner of the object.
  const Case cases[] = {
      {RecordKind::Owner, 1, alice_},
      {RecordKind::Device, 2, bob_ + " " + pc_b},
      {RecordKind::Object, 1, alice_ + " " + repeated_hex("ef", 16)},
      {RecordKind::Fragment, 1, alice_ + " " + repeated_hex("ef", 16) + " 3"},
      {RecordKind::Holder, 1, bob_ + " " + pc_b + " " + repeated_hex("11", 32)},
      {RecordKind::Decay, 4, bob_ + " " + repeated_hex("77", 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto key = vwb_records::record_key(registry_, c.kind, c.id).value();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->record_key, c.key);
    EXPECT_EQ(vwb_records::find_by_record_key(registry_, c.kind, c.key).value(),
              (RecordRowRef{c.id, 0}));
  }
}

// A malformed key gives the same empty result as a well-formed key with no row, and neither is an
// error. The malformed ones include uppercase hex, 63 digits, a doubled space, an extra or missing
// part, and a fragment index that is not a plain number. Index 4 is well formed, but the seeded
// fragment has index 3.
TEST_F(VwbRecordTransaction, KeysThatDoNotReadNameNoRow) {
  const std::string object = alice_ + " " + repeated_hex("ef", 16);
  const std::pair<RecordKind, std::string> cases[] = {
      {RecordKind::Owner, "alice " + repeated_hex("AB", 32)},
      {RecordKind::Owner, "alice " + repeated_hex("ab", 32).substr(1)},
      {RecordKind::Owner, alice_ + " extra"},
      {RecordKind::Owner, "alice  " + repeated_hex("ab", 32)},
      {RecordKind::Owner, "alice " + repeated_hex("cd", 32)},
      {RecordKind::Device, alice_},
      {RecordKind::Fragment, object + " 256"},
      {RecordKind::Fragment, object + " x3"},
      {RecordKind::Fragment, object + " 4"},
      {RecordKind::Holder, bob_ + " " + repeated_hex("dc", 16)},
      {RecordKind::Decay, alice_ + " " + repeated_hex("77", 16)},
  };
  for (const auto& [kind, key] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(vwb_records::find_by_record_key(registry_, kind, key).value(), std::nullopt);
  }
}

} // namespace
} // namespace kestrum::testing::record_transaction_test
