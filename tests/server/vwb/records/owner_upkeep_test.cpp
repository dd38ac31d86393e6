// The owner pass's records: what it counts, its cutoffs, which removals leave tombstones,
// and the due clears.

#include "vwb/records/owner_upkeep.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"

namespace kestrum::testing::owner_upkeep_test {
namespace {

using vwb_records::ClearedOwner;
using vwb_records::OwnerUpkeepCounts;
using vwb_records::OwnerUpkeepInput;

// Fixed time given to both write transactions in this file and the base of both cutoffs, so the
// boundary cases are exact to the second and do not depend on the real clock.
constexpr std::int64_t kNow = 100'000'000;
constexpr std::int64_t kStale = kNow - vwb_records::kOwnerStaleSeconds;
// A separate cutoff from kStale: a superseded owner can expire by this one although its
// last_seen_at is recent.
constexpr std::int64_t kSuperseded = kNow - vwb_records::kSupersededStaleSeconds;

// The seed with every time recent enough to stay, and an object for the seeded holding.
struct UpkeepRegistry : testing::SeededRegistry {
  // With all three seen times at kNow, a test makes a record old by ageing just the column it is
  // about, and whatever it leaves alone survives the pass. The object carries share hash 11.., so
  // the seeded holding belongs to a share that some object still names.
  UpkeepRegistry() {
    run_sql(registry.raw(),
            "UPDATE backup_owners SET last_seen_at = " + std::to_string(kNow) +
                "; UPDATE backup_devices SET storage_seen_at = " + std::to_string(kNow) +
                "; UPDATE backup_share_holders SET pc_seen_at = " + std::to_string(kNow) +
                "; INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, "
                "pc_id, size_bytes, required_count, created_at) VALUES (1, zeroblob(16), "
                "'shared', x'" +
                repeated_hex("11", 32) + "', zeroblob(16), 5, 0, 1);");
  }
  // Runs one pass in a write transaction of its own. The counts leave the lambda through the
  // captured local, because write_and_check hands back the change list instead.
  OwnerUpkeepCounts upkeep(const OwnerUpkeepInput& input,
                           std::vector<RecordChange>* changes = nullptr) {
    OwnerUpkeepCounts counts;
    auto list = write_and_check(registry, kNow, [&](RecordTransaction& tx) {
      // kStale and kSuperseded are points in time of the same type, so swapping them would still
      // compile; the last argument is a length in seconds, not a cutoff.
      counts = vwb_records::run_owner_upkeep(tx, input, kStale, kSuperseded,
                                             vwb_records::kOwnerStaleSeconds)
                   .value();
    });
    // Callers that only want the counts leave the pointer null, and the list is dropped.
    if (changes != nullptr) {
      *changes = list;
    }
    return counts;
  }
  // Counts tombstones of every kind, so a removal that leaves one unexpectedly shows up whatever
  // record it was for.
  std::int64_t tombstones() {
    return count_of(registry.raw(), "SELECT COUNT(*) FROM backup_sync_tombstones");
  }
};

// googletest builds a new fixture for each TEST_F, so no test sees another's rows. The table tests
// also build an UpkeepRegistry per case, since one pass changes what the next would find.
class VwbOwnerUpkeep : public ::testing::Test {
protected:
  // Has to stay above registry_, which refers into it: members are initialised in the order they
  // are declared.
  UpkeepRegistry seeded_;
  VwbConnection& registry_ = seeded_.registry;
};

// Bob (owner 2) gets three decays that start in the same second: on a fragment, on a holding and
// as a decay row. They settle when his id is in seen_owner_ids and the start is not later than the
// cutoff. The first case uses a start that is old enough, so only the missing id holds it back: an
// entry in online_devices does not count as seen.
TEST_F(VwbOwnerUpkeep, DecaysSettleAtTheCutoffForSeenOwnersOnly) {
  struct Case {
    const char* name;
    std::int64_t started;
    std::vector<std::int64_t> seen;
    bool online_bob;
    std::uint64_t settled;
  };
  // This cutoff is inclusive: a decay that has run for exactly kOwnerStaleSeconds settles, one
  // that is a second younger does not.
  const std::int64_t cutoff = kNow - vwb_records::kOwnerStaleSeconds;
  const Case cases[] = {
      {"nobody seen, bob online", cutoff, {}, true, 0},
      {"a second after the cutoff", cutoff + 1, {2}, false, 0},
      {"exactly at the cutoff", cutoff, {2}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpkeepRegistry fresh;
    VwbConnection& registry = fresh.registry;
    const std::string started = std::to_string(c.started);
    // The updates have no WHERE clause, so every fragment and holding starts decaying. The decay
    // row gets a source key because a row without one has no record key and could not leave the
    // tombstone counted below.
    run_sql(registry.raw(), "UPDATE backup_fragments SET decay_started_at = " + started +
                                "; UPDATE backup_share_holders SET decay_started_at = " + started +
                                "; INSERT INTO backup_contribution_decay (owner_id, earned_bytes, "
                                "decay_started_at, source_key) VALUES (2, 7, " +
                                started + ", x'" + repeated_hex("77", 16) + "')");
    OwnerUpkeepInput input;
    input.seen_owner_ids = c.seen;
    if (c.online_bob) {
      input.online_devices.push_back({key16_of(0xdc), 2, true});
    }
    EXPECT_EQ(fresh.upkeep(input).settled_decays, c.settled);
    if (c.settled != 0) {
      // 100 (fragment) + 50 (holding) + 7 (decay row) written off; the fragment stays.
      EXPECT_EQ(count_of(registry.raw(),
                         "SELECT deducted_bytes FROM backup_owner_tallies WHERE owner_id = 2"),
                157);
      // Joining text with NULL gives NULL in SQL, so COALESCE puts a dash where the decay has
      // ended. The result "0 -" means no credit left and no decay running, so a later pass has
      // nothing more to write off here.
      EXPECT_EQ(text_of(registry.raw(),
                        "SELECT earned_bytes || ' ' || COALESCE(decay_started_at, '-') FROM "
                        "backup_fragments WHERE id = 1"),
                "0 -");
      EXPECT_EQ(fresh.tombstones(), 2) << "the settled holding and decay row";
    }
  }
}

// Each case ages one column of the otherwise recent registry and expects exactly one count to
// move. The removals are local housekeeping, so unlike a settled decay they must not add
// tombstones.
TEST_F(VwbOwnerUpkeep, WhatWasNotSeenExpiresLocally) {
  struct Case {
    const char* name;
    const char* setup;
    OwnerUpkeepCounts counts;
  };
  const std::string at = std::to_string(kStale);
  // Expiry is strict, unlike the settling of decays: a record seen at kStale stays and one seen at
  // kStale - 1 goes.
  const std::string before = std::to_string(kStale - 1);
  const std::string holdings_at = "UPDATE backup_share_holders SET pc_seen_at = " + at;
  const std::string holdings_before = "UPDATE backup_share_holders SET pc_seen_at = " + before;
  // Limited to bob's row, so a count of one also shows that alice's recent device was kept.
  const std::string device_before =
      "UPDATE backup_devices SET storage_seen_at = " + before + " WHERE id = 2";
  const std::string absent_before = "UPDATE backup_fragments SET absent_at = " + before;
  const std::string owner_before =
      "UPDATE backup_owners SET last_seen_at = " + before + " WHERE id = 2";
  // The owner's last_seen_at is still kNow here, so it is the age of the supersession alone that
  // removes it.
  const std::string superseded_before =
      "UPDATE backup_owners SET superseded_at = " + std::to_string(kSuperseded - 1) +
      " WHERE id = 2";
  // There is no column list, so the values follow the table's column order. The last one is the
  // time that the pass compares with its cutoff.
  const std::string tombstone_before =
      "INSERT INTO backup_sync_tombstones VALUES ('owner', 'x', 1, " + before + ")";
  // The counts are positional: holdings are second, devices third, fragments fourth, owners fifth
  // and purged tombstones sixth. Both reasons for removing an owner land in the same count, and
  // bob's device is not counted separately when he is the one removed.
  const Case cases[] = {
      {"a holding seen exactly at the cutoff", holdings_at.c_str(), {}},
      {"a holding a second older", holdings_before.c_str(), {0, 1, 0, 0, 0, 0}},
      {"a device unseen", device_before.c_str(), {0, 0, 1, 0, 0, 0}},
      {"a fragment absent too long", absent_before.c_str(), {0, 0, 0, 1, 0, 0}},
      {"an owner unseen", owner_before.c_str(), {0, 0, 0, 0, 1, 0}},
      {"an owner superseded too long", superseded_before.c_str(), {0, 0, 0, 0, 1, 0}},
      {"an old tombstone", tombstone_before.c_str(), {0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpkeepRegistry fresh;
    run_sql(fresh.registry.raw(), c.setup);
    // Read after the setup, because the last case inserts a tombstone itself: with n before the
    // pass and one purged, n - 1 must remain.
    const std::int64_t tombstones_before = fresh.tombstones();
    // The empty input reports nobody as seen, so no owner is renewed and the stored times alone
    // decide.
    EXPECT_EQ(fresh.upkeep({}), c.counts);
    EXPECT_EQ(fresh.tombstones(),
              tombstones_before - static_cast<std::int64_t>(c.counts.tombstones_purged))
        << "expiries leave no tombstone";
  }
}

// Records with the same username compete, and the loser gets a superseded_at while bob, under
// another name, is left alone. The second half builds on the first: record 1 is already superseded
// by record 3 when it is seen again.
TEST_F(VwbOwnerUpkeep, SeenOwnersStayAndTheLaterRecordSupersedes) {
  // Alice's second record, seen at the same time: the smaller id is superseded.
  run_sql(registry_.raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
          "VALUES (3, 'alice', zeroblob(32), " +
              std::to_string(kNow) + ", 1)");
  std::vector<RecordChange> changes;
  seeded_.upkeep({}, &changes);
  // The inner SELECT fixes the order by id before the rows are joined into one string, so the
  // comparison does not depend on how the table is scanned.
  EXPECT_EQ(text_of(registry_.raw(),
                    "SELECT group_concat(id || ':' || COALESCE(superseded_at, '-'), ' ') FROM "
                    "(SELECT * FROM backup_owners ORDER BY id)"),
            "1:" + std::to_string(kNow) + " 2:- 3:-");
  // Record 3 and bob are missing from the list because nothing in them changed; a pass that
  // rewrote unchanged owners would add entries here.
  EXPECT_EQ(changes, (std::vector<RecordChange>{record_change::Owner{1}}));
  // Superseded long ago but seen in this pass: its supersession moves up and it stays.
  run_sql(registry_.raw(),
          "UPDATE backup_owners SET superseded_at = 5, last_seen_at = 5 WHERE id = 1");
  OwnerUpkeepInput seen;
  // Both of the record's times are 5, so either cutoff could remove it. Seeing the owner has to
  // take effect before expiry is decided, or a record still in use would be deleted.
  seen.seen_owner_ids = {1};
  EXPECT_EQ(seeded_.upkeep(seen).owners_removed, 0U);
  EXPECT_EQ(count_of(registry_.raw(), "SELECT superseded_at FROM backup_owners WHERE id = 1"),
            kNow);
}

// A due clear passes the owner's books to another record with the same username and then removes
// the owner; with no such record it waits, however long it has been due. The handover has to come
// first, since the removal takes the rest of the owner's rows along. Being due is inclusive:
// record 3 falls due exactly at kNow.
TEST_F(VwbOwnerUpkeep, DueClearsHandTheBooksToTheSurvivor) {
  // Alice's old record 3 (due now) owns device 3 for alice's pc cd.., a shared object that
  // bob's device holds, counters, a tally row and a decay row.
  run_sql(registry_.raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
          "clear_requested_at, clear_due_at, accept_bytes) VALUES (3, 'alice', zeroblob(32), 5, 1, "
          "1, " +
              std::to_string(kNow) +
              ", 40);"
              "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, rate_updated_at, "
              "storage_seen_at, created_at) VALUES (3, 3, x'" +
              repeated_hex("cd", 16) + "', 5, 0, " + std::to_string(kNow) +
              ", 1);"
              "INSERT INTO backup_objects (id, owner_id, object_key, kind, share_hash, pc_id, "
              "size_bytes, "
              "required_count, created_at) VALUES (7, 3, zeroblob(16), 'shared', x'" +
              repeated_hex("66", 32) +
              "', zeroblob(16), 9, 0, 1);"
              "INSERT INTO backup_share_holders (share_hash, device_id, pc_id, earned_bytes, "
              "pc_seen_at) "
              "VALUES (x'" +
              repeated_hex("66", 32) + "', 2, x'" + repeated_hex("dc", 16) +
              "', 3, 1);"
              "INSERT INTO backup_owner_tallies (owner_id, server_key, alias_bytes) VALUES (3, "
              "zeroblob(16), 8);"
              "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at, "
              "source_key) "
              "VALUES (3, 4, 1, x'" +
              repeated_hex("44", 16) +
              "');"
              // Zed's record 4, due, with nobody to survive it.
              "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
              "clear_requested_at, clear_due_at) VALUES (4, 'zed', zeroblob(32), 5, 1, 1, 5);");
  std::vector<ClearedOwner> cleared;
  const auto changes = write_and_check(registry_, kNow, [&](RecordTransaction& tx) {
    cleared = vwb_records::run_due_clears(tx).value();
  });
  // Each entry pairs the cleared id with the id that took over its books. Record 4 is due as well,
  // but is not listed because it was not cleared.
  EXPECT_EQ(cleared, (std::vector<ClearedOwner>{{3, 1}}));
  EXPECT_EQ(count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_owners WHERE id = 4"), 1)
      << "waits";
  // One device for alice's pc remains, the survivor's.
  EXPECT_EQ(text_of(registry_.raw(),
                    "SELECT group_concat(id || ':' || owner_id, ' ') FROM backup_devices"),
            "1:1 2:2");
  EXPECT_EQ(count_of(registry_.raw(), "SELECT accept_bytes FROM backup_owners WHERE id = 1"), 40);
  EXPECT_EQ(
      count_of(registry_.raw(), "SELECT alias_bytes FROM backup_owner_tallies WHERE owner_id = 1"),
      8);
  // No WHERE clause is needed: the one decay row is the one inserted for owner 3, and it now names
  // owner 1.
  EXPECT_EQ(count_of(registry_.raw(), "SELECT owner_id FROM backup_contribution_decay"), 1);
  // The cleared owner's object is gone, and with it the only object of share 66..: its
  // holding goes with a tombstone; the owner leaves one too.
  EXPECT_EQ(
      count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_share_holders WHERE share_hash = x'" +
                                    repeated_hex("66", 32) + "'"),
      0);
  EXPECT_EQ(
      count_of(registry_.raw(), "SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'owner'"),
      1);
  // Bob is not being cleared; his holding goes because no object names its share any more. His
  // seeded holding of share 11.. leaves no tombstone, since the constructor's object still names
  // that share, so the count is one.
  EXPECT_EQ(count_of(registry_.raw(),
                     "SELECT COUNT(*) FROM backup_sync_tombstones WHERE kind = 'holder'"),
            1);
  // Looked up in the list instead of compared with the whole of it, because the clear reports
  // other changes too. The survivor's tally must be among them, as its totals have grown.
  EXPECT_NE(std::find(changes.begin(), changes.end(),
                      RecordChange(record_change::Tally{1, BackupKey16{}})),
            changes.end());
}

} // namespace
} // namespace kestrum::testing::owner_upkeep_test
