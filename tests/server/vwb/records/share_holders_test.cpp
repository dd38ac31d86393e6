// Share holders: registration, the credit target, proofs, decay and removal, and the
// shares a PC holds.

#include "vwb/records/share_holders.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::share_holders_test {
namespace {

// Alice (1), bob (2) and carol (3, device 3 for pc ca..) with shared objects of hash 22..
// of 1000 bytes; bob's device 2 holds nothing of it yet.
class VwbShareHolders : public ::testing::Test {
protected:
  // Carol's owner row goes in before the device that refers to it.
  void SetUp() override {
    testing::seed_two_owners(registry_.raw());
    testing::seed_owner(registry_.raw(), 3, "carol", "ca");
    testing::seed_device(registry_.raw(), 3, 3, "ca", 0);
  }
  // Each character is a one-digit owner id, so "13" adds one object for owner 1 and one for owner
  // 3. The digit also forms the object key, 01.. or 03.., which keeps the objects apart while all
  // of them name share 22..
  void share_objects(const std::string& owners) {
    for (const char owner : owners) {
      run_sql(registry_.raw(),
              std::string("INSERT INTO backup_objects (owner_id, object_key, kind, "
                          "share_hash, pc_id, size_bytes, required_count, created_at) "
                          "VALUES (") +
                  owner + ", x'" + repeated_hex("0" + std::string(1, owner), 16) +
                  "', 'shared', x'" + repeated_hex("22", 32) + "', zeroblob(16), 1000, 0, 1)");
    }
  }
  // The sum runs over all of the owner's tally rows, and COALESCE turns the NULL for an owner
  // without any into 0. The column name is pasted into the SQL, so it must be a literal from the
  // test.
  std::int64_t tally(const char* column, std::int64_t owner) {
    return count_of(registry_.raw(), std::string("SELECT COALESCE(SUM(") + column +
                                         "), 0) FROM backup_owner_tallies WHERE owner_id = " +
                                         std::to_string(owner));
  }

  const BackupKey32 share_ = key32_of(0x22);
  testing::ScratchDir dir_;
  VwbConnection registry_ = testing::opened_registry(dir_.path());
};

// Registration returns false for two different reasons: no object names the share, or the holding
// already exists. Registering alone earns nothing, so the new row has 0 earned bytes and the
// transaction's time as pc_seen_at.
TEST_F(VwbShareHolders, RegistrationNeedsTheShareAndPicksTheDevice) {
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    EXPECT_FALSE(vwb_records::add_share_holder(tx, 2, key16_of(0x77), share_).value())
        << "no object";
  });
  share_objects("1");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    EXPECT_TRUE(vwb_records::add_share_holder(tx, 2, key16_of(0x77), share_).value());
    EXPECT_FALSE(vwb_records::add_share_holder(tx, 2, key16_of(0x77), share_).value());
  });
  // Bob's only device has another PC: the holding hangs on it with its own PC id.
  EXPECT_EQ(
      text_of(registry_.raw(), "SELECT device_id || ' ' || hex(pc_id) || ' ' || pc_seen_at || ' ' "
                               "|| earned_bytes FROM backup_share_holders WHERE share_hash = x'" +
                                   repeated_hex("22", 32) + "'"),
      "2 " + repeated_hex("77", 16) + " 100 0");
}

// For an owner with an object of its own, the target is the share's size times log2 of the owners
// divided by the other holdings, where the divisor is at least 1. One owner gives log2(1) = 0, so
// storing a share that nobody else has earns nothing.
TEST_F(VwbShareHolders, TheCreditTargetGrowsWithOtherOwnersAndFallsWithHolders) {
  share_objects("1");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 1, key16_of(0xcd), share_).value());
  });
  EXPECT_EQ(vwb_records::holder_credit_target(registry_, 1, share_).value(), 0U)
      << "no other owner";
  share_objects("23");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 2, key16_of(0xdc), share_).value());
  });
  // Three owners and two holdings: the divisor is 1, and log2(3) x 1000 rounds down to 1584.
  EXPECT_EQ(vwb_records::holder_credit_target(registry_, 1, share_).value(),
            static_cast<std::uint64_t>(std::floor(std::log2(3.0) * 1000)));
  // With four active holdings the divisor is 3: log2(3 / 3) = 0.
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    // Carol's two PCs hang on one device but count as two holdings, which brings the total to
    // four.
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 3, key16_of(0xca), share_).value());
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 3, key16_of(0xcb), share_).value());
  });
  EXPECT_EQ(vwb_records::holder_credit_target(registry_, 1, share_).value(), 0U);
}

// A proof pays the difference between the target and what the holding has already earned, and adds
// it to alias_bytes. The first proof pays 1000 - 0 and the second 1000 - 1000 = 0, so repeated
// proofs cannot collect the same credit twice.
TEST_F(VwbShareHolders, ProofsCreditUpToTheTargetAndEndTheDecay) {
  share_objects("12");
  std::optional<std::uint64_t> credited;
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    // No holding was registered beforehand; the proof creates it.
    credited = vwb_records::record_holder_proof(tx, 1, key16_of(0xcd), share_).value();
  });
  EXPECT_EQ(credited, 1000U) << "one other owner, one holding: the share's size";
  EXPECT_EQ(tally("alias_bytes", 1), 1000);
  // Decay started twice keeps the first time; a proof clears it and credits nothing more.
  write_and_check(registry_, 200, [&](RecordTransaction& tx) {
    EXPECT_TRUE(vwb_records::start_holder_decay(tx, 1, key16_of(0xcd), share_).value());
  });
  write_and_check(registry_, 300, [&](RecordTransaction& tx) {
    // Still true, because the holding exists, but the start stays at 200: repeated calls must not
    // push the end of the decay back. The next call is false because no holding has that PC.
    EXPECT_TRUE(vwb_records::start_holder_decay(tx, 1, key16_of(0xcd), share_).value());
    EXPECT_FALSE(vwb_records::start_holder_decay(tx, 1, key16_of(0x01), share_).value());
  });
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT decay_started_at FROM backup_share_holders WHERE device_id = 1"),
            200);
  write_and_check(registry_, 400, [&](RecordTransaction& tx) {
    credited = vwb_records::record_holder_proof(tx, 1, key16_of(0xcd), share_).value();
  });
  // 0 means that the proof counted but had nothing left to pay. An empty optional, as for the
  // owner without a device below, means that there was no holding to prove.
  EXPECT_EQ(credited, 0U);
  EXPECT_EQ(text_of(registry_.raw(),
                    "SELECT COALESCE(decay_started_at, '-') || ' ' || last_proved_at || "
                    "' ' || earned_bytes FROM backup_share_holders WHERE device_id = 1"),
            "- 400 1000");
  // An owner without a device: no holding, no proof.
  run_sql(registry_.raw(), "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, "
                           "created_at) VALUES (4, 'dave', zeroblob(32), 1, 1)");
  write_and_check(registry_, 400, [&](RecordTransaction& tx) {
    EXPECT_EQ(vwb_records::record_holder_proof(tx, 4, key16_of(0x04), share_).value(),
              std::nullopt);
  });
}

// Removing a holding charges the whole size of the share, 1000, whatever the holding had earned.
// If a decay was running, the earned bytes move to a decay row of the owner, so the credit still
// runs out after the holding is gone.
TEST_F(VwbShareHolders, RemovalChargesTheShareAndHandsOnARunningDecay) {
  share_objects("1");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 2, key16_of(0xdc), share_).value());
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 3, key16_of(0xca), share_).value());
  });
  // 60 differs from the share's size, so the checks below can tell the charge from the credit that
  // is handed on.
  run_sql(registry_.raw(),
          "UPDATE backup_share_holders SET earned_bytes = 60, decay_started_at = 90 "
          "WHERE device_id = 2 AND share_hash = x'" +
              repeated_hex("22", 32) + "'");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    EXPECT_TRUE(vwb_records::remove_share_holder(tx, 2, key16_of(0xdc), share_).value());
    EXPECT_TRUE(vwb_records::remove_share_holder(tx, 3, key16_of(0xca), share_).value());
    // The holding is already gone, so this returns false and must not charge again; carol's total
    // stays at 1000.
    EXPECT_FALSE(vwb_records::remove_share_holder(tx, 3, key16_of(0xca), share_).value());
  });
  EXPECT_EQ(tally("deducted_bytes", 2), 1000);
  EXPECT_EQ(tally("deducted_bytes", 3), 1000);
  EXPECT_EQ(text_of(registry_.raw(),
                    "SELECT group_concat(owner_id || ':' || earned_bytes, ' ') FROM "
                    "backup_contribution_decay"),
            "2:60")
      << "only the decaying holding hands its credit on";
}

// A proof is wanted if the holding was never proved, if it is decaying, or if its earned bytes are
// below the current target. The shares are set up so that each reason can be seen, next to one
// share with no reason at all.
TEST_F(VwbShareHolders, HeldSharesSayWhichWantAProof) {
  share_objects("13");
  run_sql(registry_.raw(),
          "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, "
          "size_bytes, required_count, created_at) VALUES (1, x'" +
              repeated_hex("33", 16) + "', 'shared', x'" + repeated_hex("33", 32) +
              "', zeroblob(16), 10, 0, 1), "
              "(1, x'" +
              repeated_hex("44", 16) + "', 'shared', x'" + repeated_hex("44", 32) +
              "', zeroblob(16), 10, 0, 1)");
  write_and_check(registry_, 100, [&](RecordTransaction& tx) {
    // 22..: proved with full credit; 33..: never proved; 44..: proved, then decaying.
    ASSERT_TRUE(vwb_records::record_holder_proof(tx, 2, key16_of(0xdc), share_).value());
    ASSERT_TRUE(vwb_records::add_share_holder(tx, 2, key16_of(0xdc), key32_of(0x33)).value());
    ASSERT_TRUE(vwb_records::record_holder_proof(tx, 2, key16_of(0xdc), key32_of(0x44)).value());
    ASSERT_TRUE(vwb_records::start_holder_decay(tx, 2, key16_of(0xdc), key32_of(0x44)).value());
  });
  // The seeded holding of 11.. has no object: its target is 0 and it was never proved.
  using vwb_records::HeldShare;
  // The shares come back in order of their hash; the index 1 used further down for share 22..
  // relies on that.
  EXPECT_EQ(vwb_records::held_shares(registry_, 2, key16_of(0xdc)).value(),
            (std::vector<HeldShare>{{key32_of(0x11), true},
                                    {key32_of(0x22), false},
                                    {key32_of(0x33), true},
                                    {key32_of(0x44), true}}));
  // A fourth owner's object raises 22..'s target above what was credited.
  run_sql(registry_.raw(), "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, "
                           "created_at) VALUES (4, 'dave', zeroblob(32), 1, 1)");
  share_objects("4");
  // Nothing about the holding itself has changed. The target is worked out again at each call, so
  // a new object elsewhere is enough to ask for another proof.
  EXPECT_TRUE(vwb_records::held_shares(registry_, 2, key16_of(0xdc)).value()[1].proof_wanted);
  EXPECT_EQ(vwb_records::other_share_holders(registry_, share_, 1).value(),
            (std::vector<std::pair<std::int64_t, BackupKey16>>{{2, key16_of(0xdc)}}));
  // The last argument is the owner to leave out. Bob is the only holder, so leaving him out gives
  // an empty list, and leaving out alice gives his name.
  EXPECT_EQ(vwb_records::share_holder_users(registry_, share_, 2).value(),
            std::vector<std::string>{});
  EXPECT_EQ(vwb_records::share_holder_users(registry_, share_, 1).value(),
            std::vector<std::string>{"bob"});
}

} // namespace
} // namespace kestrum::testing::share_holders_test
