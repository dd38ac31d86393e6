// Fragment proofs: what to challenge, departures up to the threshold, the verdicts.

#include "vwb/records/fragment_proofs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::fragment_proofs_test {
namespace {

// Follows the proof state of seeded fragment 1, which belongs to alice's object but lies on bob's
// device 2. One test reads which fragment to challenge; the others write departures, verdicts and
// a loss at explicit times and compare the resulting columns. The departure test is one long
// sequence on the same row, so its steps depend on their order.
class VwbFragmentProofs : public ::testing::Test {
protected:
  void SetUp() override { testing::seed_two_owners(registry_.raw()); }

  // "absent_at decay_started_at pending_proof_block unanswered_disconnects last_proved_at".
  std::string proof_columns() {
    return text_of(
        registry_.raw(),
        "SELECT COALESCE(absent_at, '-') || ' ' || COALESCE(decay_started_at, '-') || ' ' || "
        "COALESCE(pending_proof_block, '-') || ' ' || unanswered_disconnects || ' ' || "
        "COALESCE(last_proved_at, '-') FROM backup_fragments WHERE id = 1");
  }

  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

TEST_F(VwbFragmentProofs, PicksTheOpenChallengeFirst) {
  EXPECT_EQ(vwb_records::device_fragment_count(registry_, 1).value(), 0U);
  EXPECT_EQ(vwb_records::fragment_at_offset(registry_, 1, 0).value(), std::nullopt);
  // Row 7 goes in first and has the lower root, so neither insertion order nor root order would
  // lead to fragment 3. Its block 4 is below the 9 of row 7.
  run_sql(registry_.raw(),
          "INSERT INTO backup_fragments (id, object_id, fragment_index, device_id, size_bytes, "
          "merkle_root, created_at, earned_bytes, pending_proof_block) VALUES (7, 1, 7, 2, 50, x'" +
              repeated_hex("07", 32) + "', 1, 0, 9), (3, 1, 1, 2, 60, x'" + repeated_hex("aa", 32) +
              "', 1, 0, 4)");
  EXPECT_EQ(vwb_records::next_pending_proof(registry_, 2).value(),
            (vwb_records::ProofTarget{3, key32_of(0xaa), 60, 4}));
  EXPECT_EQ(vwb_records::device_fragment_count(registry_, 2).value(), 3U);
  // Merkle-root order: 07.., 99.., aa..
  EXPECT_EQ(vwb_records::fragment_at_offset(registry_, 2, 1).value(),
            (vwb_records::ProofTarget{1, key32_of(0x99), 100, 0}));
}

TEST_F(VwbFragmentProofs, UnansweredDeparturesMakeAFragmentAbsentAtTheThreshold) {
  // The calls run at times 20, 30, 40 and 50 with a threshold of 3. The third departure sets
  // absence and decay to 40, and the fourth raises the count but leaves both times alone.
  const char* after[] = {"- - 5 1 -", "- - 5 2 -", "40 40 5 3 -", "40 40 5 4 -"};
  std::int64_t now = 10;
  for (const char* expected : after) {
    now += 10;
    write_and_check(registry_, now, [](RecordTransaction& tx) {
      ASSERT_TRUE(vwb_records::record_proof_block(tx, 1, 5, true, 3).has_value());
    });
    EXPECT_EQ(proof_columns(), expected);
  }
  write_and_check(registry_, 60, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::mark_fragment_absent(tx, 1).has_value());
  });
  // The verdict at 60 closes the challenge and resets the departure count.
  EXPECT_EQ(proof_columns(), "40 40 - 0 -") << "absence keeps its first time";
  write_and_check(registry_, 70, [](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::mark_fragment_proved(tx, 1).has_value());
  });
  // A proof at 70 ends absence and decay together and records its own time; the earned bytes are
  // left as they were.
  EXPECT_EQ(proof_columns(), "- - - 0 70");
  EXPECT_EQ(count_of(registry_.raw(), "SELECT earned_bytes FROM backup_fragments WHERE id = 1"),
            100);
}

TEST_F(VwbFragmentProofs, ALostFragmentIsChargedToItsHoldersOwner) {
  write_and_check(registry_, 100, [](RecordTransaction& tx) {
    EXPECT_TRUE(vwb_records::remove_lost_fragment(tx, 1).value());
    // The row is already gone, so a repeat reports false and must not deduct a second time.
    EXPECT_FALSE(vwb_records::remove_lost_fragment(tx, 1).value());
  });
  // Owner 2 is charged the fragment's 100 earned bytes because the device is bob's, although the
  // object is alice's.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT deducted_bytes FROM backup_owner_tallies WHERE owner_id = 2"),
            100);
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_contribution_decay"), 0)
      << "a present fragment's credit ends with it";
}

} // namespace
} // namespace kestrum::testing::fragment_proofs_test
