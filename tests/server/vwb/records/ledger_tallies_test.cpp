// Ledger keys, owner identities and the per-server tallies.

#include "vwb/records/ledger_tallies.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::ledger_tallies_test {
namespace {

// Checks reads of keys and identities, and additions to an owner's tally, on a registry seeded
// with alice as owner 1 and bob as owner 2. The read tests pair each normal result with a missing
// owner and a key of the wrong length, which must come back as errors or as nothing. The tally
// test drives a RecordTransaction by hand, since it has to look at the noted changes and alter a
// table before the commit.
class VwbLedgerTallies : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbLedgerTallies, KeysAndIdentitiesRead) {
  // These three keys are checked for presence alone, as the test has no fixed values for them.
  EXPECT_TRUE(vwb_records::ledger_key(registry_).has_value());
  EXPECT_TRUE(vwb_records::mark_key(registry_).has_value());
  EXPECT_TRUE(vwb_records::server_key(registry_).has_value());
  BackupKey32 alice{};
  alice.fill(0xab);
  EXPECT_EQ(vwb_records::owner_key(registry_, 1).value(), alice);
  EXPECT_EQ(vwb_records::owner_identity(registry_, 1).value(), (VwbOwnerIdentity{"alice", alice}));
  // A missing owner: no rows for the single-row read, nothing for the lookup.
  EXPECT_TRUE(is_no_rows(vwb_records::owner_key(registry_, 9).error()));
  EXPECT_EQ(vwb_records::owner_identity(registry_, 9).value(), std::nullopt);
  // A stored key of the wrong length is refused, never cut.
  run_sql(registry_.raw(), "PRAGMA ignore_check_constraints = ON; UPDATE backup_ledger SET "
                           "mark_key = zeroblob(33); PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(vwb_records::mark_key(registry_).error().kind, SqliteError::Kind::WrongColumnType);

  BackupKey16 pc{};
  pc.fill(0xcd);
  EXPECT_EQ(vwb_records::catalog_revision(registry_, 1, pc).value(), std::nullopt);
  run_sql(registry_.raw(), "INSERT INTO backup_catalogs VALUES (1, x'" +
                               testing::repeated_hex("cd", 16) + "', 4, x'010203', 1)");
  // The pair holds the stored revision, 4, and the length of the catalog blob, 3 bytes for 010203.
  EXPECT_EQ(vwb_records::catalog_revision(registry_, 1, pc).value(), (CatalogRevision{4, 3}));
}

TEST_F(VwbLedgerTallies, OwnerKeysOfManyOwnersReadAtOnce) {
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(vwb_records::owner_keys(registry_, Ids{1, 2}).value(),
            (std::vector<BackupKey32>{testing::key32_of(0xab), testing::key32_of(0xba)}));
  EXPECT_EQ(vwb_records::owner_keys(registry_, Ids{2}).value(),
            std::vector<BackupKey32>{testing::key32_of(0xba)});
  // No ids is a valid request with an empty answer, unlike an id without an owner.
  EXPECT_TRUE(vwb_records::owner_keys(registry_, Ids{}).value().empty());
  // A missing owner anywhere in the set fails the whole read, as the single read does.
  for (const Ids& ids : {Ids{1, 9}, Ids{0, 1, 2}, Ids{1, 3, 4}, Ids{9}}) {
    const auto keys = vwb_records::owner_keys(registry_, ids);
    ASSERT_FALSE(keys.has_value()) << ids.size() << " ids from " << ids.front();
    EXPECT_TRUE(is_no_rows(keys.error()));
  }
  run_sql(registry_.raw(), "PRAGMA ignore_check_constraints = ON; UPDATE backup_owners SET "
                           "owner_key = zeroblob(31) WHERE id = 2; PRAGMA "
                           "ignore_check_constraints = OFF");
  // The read of many owners must report a 31-byte key with the same error as the single read, so
  // callers can treat both alike.
  EXPECT_EQ(vwb_records::owner_keys(registry_, Ids{1, 2}).error(),
            vwb_records::owner_key(registry_, 2).error());
}

TEST_F(VwbLedgerTallies, AdditionsGoToThisServersRowOnce) {
  auto transaction = RecordTransaction::begin(registry_, 100).value();
  // Zero and negative amounts succeed without effect: neither notes a change nor lowers the tally.
  ASSERT_TRUE(vwb_records::add_tally(transaction, 1, TallyKind::Alias, 0).has_value());
  ASSERT_TRUE(vwb_records::add_tally(transaction, 1, TallyKind::Alias, -4).has_value());
  EXPECT_TRUE(transaction.changes().empty());
  ASSERT_TRUE(vwb_records::add_tally(transaction, 1, TallyKind::Alias, 10).has_value());
  // The key was read once: the transaction goes on without the row it came from.
  run_sql(registry_.raw(), "DELETE FROM backup_server_storage");
  // Deleting the storage row would make a second key lookup fail here, so success shows that the
  // transaction kept the key from the addition of 10.
  ASSERT_TRUE(vwb_records::add_tally(transaction, 1, TallyKind::Alias, 5).has_value());
  ASSERT_TRUE(vwb_records::add_tally(transaction, 1, TallyKind::Deducted, 2).has_value());
  const auto changes = transaction.commit().value();
  // Three effective additions to one owner's row, of two kinds, are reported as a single change.
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(std::get<record_change::Tally>(changes[0]).owner_id, 1);
  // One matching row must hold the sums: alias 10 + 5 = 15 and deducted 2, with the other kinds at
  // zero.
  EXPECT_EQ(
      count_of(
          registry_.raw(),
          "SELECT COUNT(*) FROM backup_owner_tallies WHERE owner_id = 1 AND accept_bytes = 0 "
          "AND alias_bytes = 15 AND assist_bytes = 0 AND restore_bytes = 0 AND deducted_bytes = 2"),
      1);
}

} // namespace
} // namespace kestrum::testing::ledger_tallies_test
