// Merging received records: which copy wins per kind, what tombstones hold back, what is
// too old to import, and that a merge is never published again.

#include "vwb/link/link_record_apply.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/vwb/registry_files.hpp"
#include "vwb/link/link_fields.hpp"

namespace kestrum::testing::link_record_apply_test {
namespace {

using namespace vwb_link;

// A fixed clock keeps every cutoff reproducible. It is large enough that the oldest time used
// here, 91 days back, stays positive: 10,000,000 - 91 * 86,400 = 2,137,600.
constexpr std::int64_t kNow = 10'000'000;
constexpr std::int64_t kDay = 86'400;

// Alice and bob name owners that the seeded registry already holds. Carol is not seeded, so a test
// meets her as an unknown owner until it brings her in by a record or an INSERT.
const VwbOwnerIdentity kAlice{"alice", key32_of(0xab)};
const VwbOwnerIdentity kBob{"bob", key32_of(0xba)};
const VwbOwnerIdentity kCarol{"carol", key32_of(0xca)};

class VwbLinkApplyTest : public ::testing::Test {
protected:
  // Puts every seeded row at revision 100, so a record at 99, 100 or 101 is lower, equal or higher
  // than the local copy. The sighting times of 9,000,000 lie about 11.6 days before kNow, and
  // tests that need a tie on time repeat that number.
  VwbLinkApplyTest() {
    run_sql(db(), "UPDATE backup_owners SET sync_revision = 100, last_seen_at = 9000000;"
                  "UPDATE backup_devices SET sync_revision = 100, storage_seen_at = 9000000;"
                  "UPDATE backup_objects SET sync_revision = 100;"
                  "UPDATE backup_fragments SET sync_revision = 100;"
                  "UPDATE backup_share_holders SET sync_revision = 100, pc_seen_at = 9000000");
  }
  Connection& db() { return seeded_.registry.raw(); }

  // Applies `record` in a transaction of its own and commits it; the commit must list
  // nothing but an adopted ledger.
  ApplyOutcome apply(const VwbLinkRecord& record, bool joined = false) {
    // The limits reach the merge as points in time, already subtracted from kNow, and not as
    // durations. Each call commits before it returns, so the next call in a test sees the merged
    // rows.
    auto transaction = RecordTransaction::begin(seeded_.registry, kNow);
    EXPECT_TRUE(transaction.has_value());
    auto outcome =
        vwb_records::apply_link_record(*transaction, record, kNow - kLinkStaleSeconds,
                                       kNow - kLinkSupersededSeconds, joined);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : error_text(outcome.error()));
    auto changes = transaction->commit();
    EXPECT_TRUE(changes.has_value());
    // Commit returns the changes that would go out to peers. A merged record must not appear
    // there, or two servers would keep sending the same record back to each other. Adopting a
    // ledger is the one exception.
    if (changes && outcome && !outcome->ledger_changed) {
      EXPECT_TRUE(changes->empty()) << "a merge is not published again";
    }
    // A failed merge has already been recorded as a test failure above. The default outcome lets
    // the remaining checks run instead of reading an empty result.
    return outcome.value_or(ApplyOutcome{});
  }
  // Plants a deletion as if it had been made earlier. The key must be spelled exactly as the merge
  // builds it, because tombstones are looked up by kind and key text.
  void tombstone(std::string_view kind, const std::string& key, std::int64_t revision) {
    run_sql(db(), "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, "
                  "deleted_at) VALUES ('" +
                      std::string(kind) + "', '" + key + "', " + std::to_string(revision) +
                      ", 1)");
  }
  std::int64_t tombstones_of(std::string_view kind) {
    return count_of(db(), "SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = '" +
                              std::string(kind) + "'");
  }

  testing::SeededRegistry seeded_;
};

// Builds an owner created at time 1 with no clear, no credential and no superseding, so each test
// sets only the field whose effect it checks.
Owner owner_record(const VwbOwnerIdentity& who, std::int64_t revision, std::int64_t seen) {
  return Owner{revision, who, seen, 1, std::nullopt, std::nullopt, std::nullopt};
}

// The local key is 0x80 repeated, so 0x10 is smaller and 0x90 larger. With owners on both sides
// the smaller key wins. A side without owners yields to one that has them, whatever the keys: an
// empty 0x80 takes 0x90 from a peer with 3 owners. With no owners on either side the smaller key
// wins again. Having joined already switches off the yielding, and an equal key is never an
// adoption.
TEST_F(VwbLinkApplyTest, LedgersAreAdoptedByOwnersFirstThenTheSmallerKey) {
  const auto local_key = [this] {
    return testing::text_of(db(), "SELECT hex(ledger_key) FROM backup_ledger");
  };
  run_sql(db(), "UPDATE backup_ledger SET ledger_key = x'80808080808080808080808080808080'");
  const struct {
    const char* why;
    bool local_owners;
    bool joined;
    std::uint8_t peer_key;
    std::uint64_t peer_owners;
    bool adopted;
  } cases[] = {
      {"owners here, smaller peer with owners", true, false, 0x10, 3, true},
      {"owners here, larger peer with owners", true, false, 0x90, 3, false},
      {"owners here, smaller peer without owners", true, false, 0x10, 0, false},
      {"empty here, larger peer with owners", false, false, 0x90, 3, true},
      {"empty here, smaller peer without owners", false, false, 0x10, 0, true},
      {"empty here, larger peer without owners", false, false, 0x90, 0, false},
      {"empty but joined, larger peer with owners", false, true, 0x90, 3, false},
      {"equal key", false, false, 0x80, 3, false},
  };
  for (const auto& c : cases) {
    // An adopted case has overwritten the key, so it is reset here; otherwise the next case would
    // compare against the previous peer's key.
    run_sql(db(), "UPDATE backup_ledger SET ledger_key = x'80808080808080808080808080808080'");
    if (!c.local_owners) {
      run_sql(db(), "DELETE FROM backup_owners");
    }
    const ApplyOutcome outcome = apply(Ledger{key16_of(c.peer_key), key32_of(1), c.peer_owners},
                                       c.joined);
    EXPECT_EQ(outcome.ledger_changed, c.adopted) << c.why;
    // Checks the stored key as well as the reported flag, so an outcome that claims an adoption
    // without writing it, or the reverse, fails.
    EXPECT_EQ(local_key() != "80808080808080808080808080808080", c.adopted) << c.why;
    // Puts the owners back after a case that removed them, so that no case depends on its place in
    // the table.
    if (!c.local_owners) {
      testing::seed_two_owners(db());
    }
  }
}

TEST_F(VwbLinkApplyTest, OwnersFollowTombstonesStaleLimitsAndTheirOrder) {
  const std::string carol_key = format_vwb_identity(kCarol);
  // The tombstone holds back records up to and including its own revision: 50 is refused, 51
  // passes. The record that passes also removes the tombstone, so the key is never both live and
  // deleted.
  tombstone("owner", carol_key, 50);
  EXPECT_FALSE(apply(owner_record(kCarol, 50, kNow - kDay)).changed) << "held by its tombstone";
  EXPECT_TRUE(apply(owner_record(kCarol, 51, kNow - kDay)).changed);
  EXPECT_EQ(tombstones_of("owner"), 0);

  const VwbOwnerIdentity dave{"dave", key32_of(0xda)};
  // Dave has neither a row nor a tombstone, so only the age limit can refuse him. The high
  // revision of other rows plays no part in importing a new owner.
  EXPECT_FALSE(apply(owner_record(dave, 1, kNow - 91 * kDay)).changed) << "unseen for 91 days";
  Owner superseded = owner_record(dave, 1, kNow - kDay);
  superseded.superseded_at = kNow - 31 * kDay;
  EXPECT_FALSE(apply(superseded).changed) << "superseded 31 days ago";
  // The clear falls due one day after kNow. An owner with a clear still to be carried out must be
  // imported even though it was superseded too long ago; dropping it would lose the clear on this
  // server.
  superseded.clear = VwbClearRequest{kNow - 31 * kDay, kNow + kDay};
  EXPECT_TRUE(apply(superseded).changed) << "its clear is still due";

  // Equal revision, seen and creation times: a clear wins, then a credential.
  Owner plain = owner_record(kAlice, 100, 9000000);
  // With creation time 10 the record equals alice's seeded row in all that is compared, and an
  // equal record must report no change. The two variants below are copies of it, so each differs
  // in a single field.
  plain.created_at = 10;
  EXPECT_FALSE(apply(plain).changed) << "the same record";
  Owner credential = plain;
  credential.credential_id = "Y3JlZA";
  EXPECT_TRUE(apply(credential).changed);
  Owner cleared = plain;
  cleared.clear = VwbClearRequest{5, 6};
  EXPECT_TRUE(apply(cleared).changed) << "a clear orders before the credential";
  // The credential record won a moment ago against a row without a clear. Against the row that now
  // has one it loses, so the outcome does not depend on which of the two records arrives last.
  EXPECT_FALSE(apply(credential).changed);
  EXPECT_EQ(count_of(db(), "SELECT clear_due_at FROM backup_owners WHERE id = 1"), 6);
  // This record was seen later than the row, at kNow against 9,000,000, and still loses: revisions
  // are compared first, and times only break ties.
  Owner older = owner_record(kAlice, 99, kNow);
  EXPECT_FALSE(apply(older).changed) << "a lower revision loses";
}

TEST_F(VwbLinkApplyTest, DevicesAtOneRevisionOrderByRateStorageAndBytes) {
  // Shares revision 100 and storage time 9,000,000 with alice's seeded device, so the first
  // variant can win only by its later rate time, 5 against 0.
  const Device base{100, kAlice, key16_of(0xcd), 1000, 0.5, true, 0, 9000000, 10};
  Device later_rate = base;
  later_rate.rate_updated_at = 5;
  EXPECT_TRUE(apply(later_rate).changed);
  // Everything but the byte count now ties with the row, so the count decides, and 10 loses to
  // 1000.
  Device fewer_bytes = later_rate;
  fewer_bytes.provided_bytes = 10;
  EXPECT_FALSE(apply(fewer_bytes).changed);
  // Winning by revision does not mean replacing every column. Revision 101 is taken, but the
  // storage sighting keeps the larger of the two times, max(9000000, 1).
  Device newer_but_older_storage = later_rate;
  newer_but_older_storage.sync_revision = 101;
  newer_but_older_storage.storage_seen_at = 1;
  EXPECT_TRUE(apply(newer_but_older_storage).changed);
  EXPECT_EQ(count_of(db(), "SELECT storage_seen_at FROM backup_devices WHERE id = 1"), 9000000)
      << "never goes back";
  // A device not yet known here is imported only if its storage was seen recently enough; 91 days
  // is too old.
  Device stale_new{1, kAlice, key16_of(0x01), 1, 0, false, 0, kNow - 91 * kDay, 1};
  EXPECT_FALSE(apply(stale_new).changed);
  Device unknown_owner = base;
  unknown_owner.identity = kCarol;
  EXPECT_FALSE(apply(unknown_owner).changed) << "owners are not made from records";
}

TEST_F(VwbLinkApplyTest, ObjectsTakeAHigherCountAndReportNewSharedObjects) {
  // Only the required count, 3, sets this record above the seeded row at revision 100. Applying it
  // twice shows that the tie then holds and nothing is rewritten.
  const Object base{100, kAlice, key16_of(0xef), std::nullopt, key16_of(0xcd), 300, 3, 10};
  EXPECT_TRUE(apply(base).changed) << "a higher required count at the same revision";
  EXPECT_FALSE(apply(base).changed);
  const Object shared{1, kBob, key16_of(0x77), key32_of(0x11), key16_of(0xdc), 5, 1, 10};
  // The content hash is handed back only when the merge creates the row of a shared object. The
  // update at revision 2 below returns none, so a caller is told about each such object once.
  const ApplyOutcome outcome = apply(shared);
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(outcome.shared_object, key32_of(0x11));
  Object again = shared;
  again.sync_revision = 2;
  EXPECT_EQ(apply(again).shared_object, std::nullopt) << "not on updates";
}

// Describes the seeded fragment: index 3 of alice's object, on bob's device, never proved and not
// absent.
Fragment fragment_record(std::int64_t revision) {
  return Fragment{revision,     kAlice,       key16_of(0xef), 3, kBob, key16_of(0xdc), 100,
                  key32_of(0x99), 10,         std::nullopt,   std::nullopt, 0, std::nullopt, 100,
                  std::nullopt};
}

TEST_F(VwbLinkApplyTest, FragmentAbsencesSurviveNewerRecordsUntilAProof) {
  run_sql(db(), "UPDATE backup_fragments SET absent_at = 500, decay_started_at = 500");
  // Revision 101 beats the row, but its proof at 400 is older than the absence at 500. The proof
  // time is taken and the absence stays, because a fragment proved at 400 can still have gone
  // missing at 500.
  Fragment newer = fragment_record(101);
  newer.last_proved_at = 400;
  ASSERT_TRUE(apply(newer).changed);
  EXPECT_EQ(count_of(db(), "SELECT absent_at FROM backup_fragments"), 500) << "kept";
  EXPECT_EQ(count_of(db(), "SELECT last_proved_at FROM backup_fragments"), 400);
  Fragment proved = fragment_record(102);
  // The boundary counts as proof: 500 against an absence at 500 clears it.
  proved.last_proved_at = 500;
  ASSERT_TRUE(apply(proved).changed);
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM backup_fragments WHERE absent_at IS NULL"), 1)
      << "a proof at or after the absence clears it";

  // An older record brings news of an absence after the last local proof.
  run_sql(db(), "UPDATE backup_fragments SET last_proved_at = 600, decay_started_at = 7");
  // Revision 50 is far below the row's 102, yet its absence can still be merged by itself. It must
  // be strictly later than the last local proof at 600, so 600 is refused and 601 taken.
  Fragment older = fragment_record(50);
  older.absent_at = 600;
  older.decay_started_at = 650;
  EXPECT_FALSE(apply(older).changed) << "not after the local proof";
  older.absent_at = 601;
  EXPECT_TRUE(apply(older).changed);
  EXPECT_EQ(count_of(db(), "SELECT absent_at FROM backup_fragments"), 601);
  // The record's 650 is ignored because the row already has 7; a decay that has begun does not get
  // a new start.
  EXPECT_EQ(count_of(db(), "SELECT decay_started_at FROM backup_fragments"), 7)
      << "taken only when the row had none";
}

TEST_F(VwbLinkApplyTest, FragmentRootsStayUniquePerDevice) {
  // Index 4 of the same object with the root that index 3 holds on bob's device.
  Fragment moved = fragment_record(100);
  // A device may hold a given root only once, so this record must compete with the row at index 3
  // although its own slot is empty. At the same revision 100 the existing row stays.
  moved.fragment_index = 4;
  EXPECT_FALSE(apply(moved).changed) << "the other slot is as new";
  moved.sync_revision = 101;
  const ApplyOutcome outcome = apply(moved);
  EXPECT_TRUE(outcome.changed);
  // Bob's device is row 2 of the seeded registry; the merge reports where the fragment now lies.
  EXPECT_EQ(outcome.placed_device, 2);
  EXPECT_EQ(count_of(db(), "SELECT fragment_index FROM backup_fragments"), 4);
  EXPECT_EQ(tombstones_of("fragment"), 0) << "the displaced row leaves no tombstone";

  // At equal revisions both servers keep the copy whose line sorts last, bytes compared.
  Fragment rival = moved;
  // Both copies are at revision 101, so their encoded lines are compared as text: '9' is greater
  // than '1', hence 99 beats 100. Applying the loser again changes nothing, which shows the result
  // is the same in either order of arrival.
  rival.earned_bytes = 99;
  EXPECT_TRUE(apply(rival).changed) << "\"99\" sorts after \"100\"";
  EXPECT_FALSE(apply(moved).changed);
  EXPECT_EQ(count_of(db(), "SELECT earned_bytes FROM backup_fragments"), 99);
}

TEST_F(VwbLinkApplyTest, HoldingsGoToTheDeviceOfTheirPcElseTheOldest) {
  // Gives bob a second device, on the PC 01..., beside his seeded device 2. Now a holding can
  // match a device by its PC or has to fall back.
  run_sql(db(), "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, "
                "rate_updated_at, storage_seen_at, created_at) VALUES (3, 2, "
                "x'01010101010101010101010101010101', 0, 0, 9000000, 10)");
  // No device of bob's has the PC 55..., so the holding goes to his oldest device, 2. The row
  // still keeps the PC it came from.
  const Holder on_other_pc{5, kBob, key16_of(0x55), key32_of(0x22), std::nullopt, 1,
                           std::nullopt, kNow};
  EXPECT_TRUE(apply(on_other_pc).changed);
  EXPECT_EQ(count_of(db(), "SELECT device_id FROM backup_share_holders WHERE pc_id = "
                           "x'55555555555555555555555555555555'"),
            2);
  const Holder on_its_pc{5, kBob, key16_of(0x01), key32_of(0x22), std::nullopt, 1, std::nullopt,
                         kNow};
  EXPECT_TRUE(apply(on_its_pc).changed);
  EXPECT_EQ(count_of(db(), "SELECT device_id FROM backup_share_holders WHERE pc_id = "
                           "x'01010101010101010101010101010101'"),
            3);
  const Holder deviceless{5, kCarol, key16_of(0x01), key32_of(0x22), std::nullopt, 1,
                          std::nullopt, kNow};
  // Carol gets an owner row but no device. The refusal below is therefore due to the missing
  // device and not to an unknown owner.
  run_sql(db(), "INSERT INTO backup_owners (username_key, owner_key, last_seen_at, created_at) "
                "VALUES ('carol', "
                "x'cacacacacacacacacacacacacacacacacacacacacacacacacacacacacacacaca', 1, 1)");
  EXPECT_FALSE(apply(deviceless).changed) << "an owner without devices";
  Holder same = on_its_pc;
  same.pc_seen_at = kNow + 1;
  EXPECT_TRUE(apply(same).changed) << "a later sighting at the same revision";
  EXPECT_FALSE(apply(same).changed);
}

TEST_F(VwbLinkApplyTest, DecaysTalliesAndTombstones) {
  const Decay decay{kBob, key16_of(0x44), 6, 8};
  // The key is the identity, a space and the 16 bytes as hex, so 0x44 repeated becomes 32 times
  // the digit 4.
  const std::string decay_key = format_vwb_identity(kBob) + " " + std::string(32, '4');
  tombstone("decay", decay_key, 1);
  // A decay record carries no revision to compare, so even a tombstone at revision 1 blocks it.
  EXPECT_FALSE(apply(decay).changed) << "any tombstone of its key";
  run_sql(db(), "DELETE FROM backup_sync_tombstones");
  EXPECT_TRUE(apply(decay).changed);
  // The first copy stays for good: other numbers under the same key are ignored.
  EXPECT_FALSE(apply(Decay{kBob, key16_of(0x44), 9, 9}).changed) << "never changed";

  const Tally tally{kAlice, key16_of(5), 10, 0, 5, 0, 0};
  EXPECT_TRUE(apply(tally).changed);
  EXPECT_FALSE(apply(Tally{kAlice, key16_of(5), 9, 0, 5, 0, 0}).changed);
  // Each counter keeps its larger value, so 10, 0, 5, 0, 0 merged with five ones gives 10, 1, 5,
  // 1, 1. The sum read below is 10 + 1 + 5 = 16; overwriting would have left 3.
  EXPECT_TRUE(apply(Tally{kAlice, key16_of(5), 1, 1, 1, 1, 1}).changed) << "only growing";
  EXPECT_EQ(count_of(db(), "SELECT accept_bytes + alias_bytes + assist_bytes FROM "
                           "backup_owner_tallies"),
            16);

  const std::string pc_key = format_vwb_identity(kAlice) + " cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
  // A deletion at 99 loses to the row at 100 and is not stored either, or it would stand beside a
  // live row.
  EXPECT_FALSE(apply(Tombstone{RecordKind::Device, 99, pc_key}).changed) << "the row is newer";
  EXPECT_EQ(tombstones_of("device"), 0);
  // At equal revisions the deletion wins over the row, just as a tombstone holds back a record of
  // its own revision. Both orders of arrival thus end with the device gone.
  EXPECT_TRUE(apply(Tombstone{RecordKind::Device, 100, pc_key}).changed);
  EXPECT_EQ(count_of(db(), "SELECT COUNT(*) FROM backup_devices WHERE owner_id = 1"), 0);
  EXPECT_EQ(count_of(db(), "SELECT sync_revision FROM backup_sync_tombstones"), 100);
  EXPECT_FALSE(apply(Tombstone{RecordKind::Device, 100, pc_key}).changed);

  EXPECT_TRUE(apply(KeyShare{kAlice, 2, "s"}).changed);
  // The same revision with another share does not replace the stored one.
  EXPECT_FALSE(apply(KeyShare{kAlice, 2, "t"}).changed);
  EXPECT_FALSE(apply(Catalog{kAlice, key16_of(0xcd), 1, "c"}).changed);
}

TEST_F(VwbLinkApplyTest, AnAttachedOnlineDeviceStaysOnline) {
  run_sql(db(), "UPDATE backup_devices SET rate_online = 1 WHERE id = 1");
  // Opens its own transaction because apply() demands an empty list of changes, while this call is
  // meant to produce one.
  auto transaction = RecordTransaction::begin(seeded_.registry, kNow);
  ASSERT_TRUE(transaction.has_value());
  EXPECT_TRUE(vwb_records::keep_local_device_online(*transaction, kAlice, key16_of(0xcd), 500)
                  .value());
  EXPECT_FALSE(vwb_records::keep_local_device_online(*transaction, kBob, key16_of(0xdc), 500)
                   .value())
      << "recorded offline";
  const auto changes = transaction->commit().value();
  // Only alice's device is listed. Unlike a merge, this is a local change that peers must hear
  // about.
  EXPECT_EQ(changes, (std::vector<RecordChange>{record_change::Device{1}}));
  // The new revision must exceed the 500 passed in, so that the local row outranks a copy at that
  // revision.
  EXPECT_GT(count_of(db(), "SELECT sync_revision FROM backup_devices WHERE id = 1"), 500);
}

} // namespace
} // namespace kestrum::testing::link_record_apply_test
