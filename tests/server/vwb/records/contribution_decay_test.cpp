// Decaying contributions: the source key every server derives, the decay rows start_decay
// makes, and the balance of an owner's earnings.

#include "vwb/records/contribution_decay.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/records/record_keys.hpp"

namespace kestrum::testing::contribution_decay_test {
namespace {

// Linked servers must derive equal keys: the label and the layout never change.
TEST(VwbDecaySourceKey, IsPinned) {
  EXPECT_EQ(kDecaySourceLabel.size(), 27U);
  const std::string fragment =
      "alice " + repeated_hex("ab", 32) + " " + repeated_hex("cd", 16) + " 3";
  EXPECT_EQ(hex_encode(key_bytes(decay_source_key(RecordKind::Fragment, fragment, 1700000000))),
            "b78128b2997b6bbcee5ac756875ffe61");
  EXPECT_NE(decay_source_key(RecordKind::Fragment, fragment, 1700000001),
            decay_source_key(RecordKind::Fragment, fragment, 1700000000));
  EXPECT_NE(decay_source_key(RecordKind::Holder, fragment, 1700000000),
            decay_source_key(RecordKind::Fragment, fragment, 1700000000));
}

class VwbContributionDecay : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  // Bob's decay rows as "earned@started" in id order.
  std::string decay_rows() {
    return testing::text_of(
        registry_.raw(),
        "SELECT COALESCE(group_concat(earned_bytes || '@' || decay_started_at, ' '), '') "
        "FROM (SELECT * FROM backup_contribution_decay WHERE owner_id = 2 ORDER BY id)");
  }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbContributionDecay, StartingADecayMakesOneReplicatedRow) {
  auto transaction = RecordTransaction::begin(registry_, 100).value();
  // Nothing earned, a row gone, an owner gone: nothing.
  ASSERT_TRUE(
      vwb_records::start_decay(transaction, RecordKind::Fragment, 1, 2, 0, 50, false).has_value());
  ASSERT_TRUE(
      vwb_records::start_decay(transaction, RecordKind::Fragment, 9, 2, 10, 50, false).has_value());
  ASSERT_TRUE(
      vwb_records::start_decay(transaction, RecordKind::Fragment, 1, 9, 10, 50, false).has_value());
  EXPECT_EQ(decay_rows(), "");
  ASSERT_TRUE(vwb_records::start_decay(transaction, RecordKind::Fragment, 1, 2, 100, 50, false)
                  .has_value());
  // The same contribution in the same state again: ignored, no second change.
  ASSERT_TRUE(vwb_records::start_decay(transaction, RecordKind::Fragment, 1, 2, 100, 50, false)
                  .has_value());
  // A local-only start (an expiry every server makes) notes no change.
  ASSERT_TRUE(
      vwb_records::start_decay(transaction, RecordKind::Holder, 1, 2, 50, 60, true).has_value());
  EXPECT_EQ(decay_rows(), "100@50 50@60");
  EXPECT_EQ(transaction.changes().size(), 1U);
  const std::string fragment =
      "alice " + repeated_hex("ab", 32) + " " + repeated_hex("ef", 16) + " 3";
  const std::string decay_key =
      "bob " + repeated_hex("ba", 32) + " " +
      hex_encode(key_bytes(decay_source_key(RecordKind::Fragment, fragment, 50)));
  EXPECT_EQ(vwb_records::record_key(registry_, RecordKind::Decay,
                                    std::get<record_change::Decay>(transaction.changes()[0]).id)
                .value()
                ->record_key,
            decay_key);

  // Once settled and tombstoned, the same start does nothing.
  ASSERT_TRUE(
      transaction
          .delete_with_tombstone(RecordKind::Decay,
                                 std::get<record_change::Decay>(transaction.changes()[0]).id)
          .has_value());
  ASSERT_TRUE(vwb_records::start_decay(transaction, RecordKind::Fragment, 1, 2, 100, 50, false)
                  .has_value());
  EXPECT_EQ(decay_rows(), "50@60");
}

TEST_F(VwbContributionDecay, TheBalanceLosesDecayingCreditLinearly) {
  struct Case {
    const char* name;
    const char* setup;
    std::int64_t now;
    std::int64_t period;
    std::int64_t balance;
  };
  // Bob: accept 1000, restore 100; the decaying 600 (a fragment row, a holding or a decay
  // row, all counted for the owner of the device).
  const Case cases[] = {
      {"half a period", "UPDATE backup_fragments SET earned_bytes = 600, decay_started_at = 1000",
       1050, 100, 600},
      {"a full period", "UPDATE backup_fragments SET earned_bytes = 600, decay_started_at = 1000",
       1100, 100, 300},
      {"more than a period",
       "UPDATE backup_share_holders SET earned_bytes = 600, decay_started_at = 1000", 5000, 100,
       300},
      {"started in the future",
       "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, "
       "decay_started_at) VALUES (2, 600, 2000)",
       1000, 100, 900},
      {"period 0 counts as one second",
       "UPDATE backup_fragments SET earned_bytes = 600, decay_started_at = 999", 1000, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql(registry_.raw(),
            "SAVEPOINT c; UPDATE backup_owners SET accept_bytes = 1000, restore_bytes = 100 "
            "WHERE id = 2; UPDATE backup_share_holders SET earned_bytes = 0;");
    run_sql(registry_.raw(), c.setup);
    const auto summary = vwb_records::decayed_earnings(registry_, 2, c.now, c.period);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->accept, 1000);
    EXPECT_EQ(summary->restore, 100);
    EXPECT_EQ(summary->balance, c.balance);
    run_sql(registry_.raw(), "ROLLBACK TO c; RELEASE c");
  }
}

TEST_F(VwbContributionDecay, ABalanceBelowZeroIsTheFloor) {
  run_sql(registry_.raw(),
          "UPDATE backup_share_holders SET earned_bytes = 1, decay_started_at = 999");
  EXPECT_EQ(vwb_records::decayed_earnings(registry_, 2, 1000, 2).value(),
            (EarningsSummary{0, 0, 0, 0, 0, -1}));
  // Tallies of every server count in the totals.
  run_sql(registry_.raw(),
          "INSERT INTO backup_owner_tallies (owner_id, server_key, assist_bytes) VALUES "
          "(2, zeroblob(16), 7), (2, x'" +
              repeated_hex("01", 16) + "', 8)");
  EXPECT_EQ(vwb_records::decayed_earnings(registry_, 2, 1000, 2)->assist, 15);
  EXPECT_TRUE(is_no_rows(vwb_records::decayed_earnings(registry_, 9, 1000, 2).error()));
}

TEST_F(VwbContributionDecay, HeldBytesCountPresentFragmentsOfThatPc) {
  BackupKey16 bob_pc{};
  bob_pc.fill(0xdc);
  EXPECT_EQ(vwb_records::pc_storage_status(registry_, 2, bob_pc, 1000, kContributionDecayPeriod)
                ->held_bytes,
            100U);
  run_sql(registry_.raw(), "UPDATE backup_fragments SET absent_at = 5");
  EXPECT_EQ(vwb_records::pc_storage_status(registry_, 2, bob_pc, 1000, kContributionDecayPeriod)
                ->held_bytes,
            0U);
  BackupKey16 other{};
  EXPECT_EQ(vwb_records::pc_storage_status(registry_, 2, other, 1000, kContributionDecayPeriod)
                ->held_bytes,
            0U);
}

} // namespace
} // namespace kestrum::testing::contribution_decay_test
