// Loading changed records and walking the whole registry for a new link; a registry
// dumped through the codec into an empty one ends with the same rows.

#include "vwb/link/link_dump_cursor.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/message_type.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/vwb/registry_files.hpp"
#include "vwb/link/link_record_apply.hpp"
#include "vwb/link/link_record_codec.hpp"
#include "vwb/link/sync_record_loading.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::testing::link_dump_test {
namespace {

using namespace vwb_link;

// Walks the registry from a new cursor to its end. The cursor carries the position from one call
// to the next, so each call gives one more record, and an empty result means the end. The loop
// bound keeps a cursor that never reaches its end from hanging the test; an error is recorded as a
// failure and ends the walk with the records found so far.
std::vector<VwbLinkRecord> dump_all(VwbConnection& registry) {
  std::vector<VwbLinkRecord> records;
  VwbLinkDumpCursor cursor;
  for (int guard = 0; guard < 10000; ++guard) {
    auto next = vwb_records::next_link_dump_record(registry, cursor);
    EXPECT_TRUE(next.has_value()) << (next ? "" : error_text(next.error()));
    if (!next || !*next) {
      break;
    }
    records.push_back(std::move(**next));
  }
  return records;
}

// There are two layers: the outer one tells whether the load failed, the inner one whether there
// is a record to send. A failure is recorded here and then returned as no record.
std::optional<VwbLinkRecord> loaded(VwbConnection& registry, const RecordChange& change) {
  auto record = vwb_records::load_sync_record(registry, change);
  EXPECT_TRUE(record.has_value()) << (record ? "" : error_text(record.error()));
  return record.value_or(std::nullopt);
}

TEST(VwbSyncRecordLoading, LoadsRowsByTheirNaturalKeys) {
  testing::SeededRegistry seeded;
  VwbConnection& registry = seeded.registry;
  // The two identities must match the seeded owners: a record names an owner by username and key
  // and not by row id, because row ids differ from one registry to another.
  const VwbOwnerIdentity alice{"alice", key32_of(0xab)};
  const VwbOwnerIdentity bob{"bob", key32_of(0xba)};
  // The rows cover the special cases below: a clear request without a due time, one decay row with
  // a source key and one without, and a key share that begins with a zero byte.
  run_sql(registry.raw(),
          "UPDATE backup_owners SET clear_requested_at = 50, sync_revision = 4 WHERE id = 1;"
          "UPDATE backup_devices SET online_rate = 0.5, rate_online = 1 WHERE id = 1;"
          "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes) VALUES (2, "
          "x'05050505050505050505050505050505', 9);"
          "INSERT INTO backup_contribution_decay (id, owner_id, earned_bytes, decay_started_at, "
          "source_key) VALUES (1, 2, 5, 7, NULL), (2, 2, 6, 8, "
          "x'44444444444444444444444444444444');"
          "INSERT INTO backup_key_shares (owner_id, revision, share, updated_at) VALUES (1, 3, "
          "x'0001', 9);");

  // A clear request without its due time loads as no clear.
  EXPECT_EQ(loaded(registry, record_change::Owner{1}),
            VwbLinkRecord(Owner{4, alice, 10, 10, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(loaded(registry, record_change::Device{1}),
            VwbLinkRecord(Device{0, alice, key16_of(0xcd), 1000, 0.5, true, 0, 10, 10}));
  // The fragment row refers to its object and device by id. The loaded record spells both out
  // instead: alice's object 0xef with index 3, and bob's device 0xdc.
  EXPECT_EQ(loaded(registry, record_change::Fragment{1}),
            VwbLinkRecord(Fragment{0, alice, key16_of(0xef), 3, bob, key16_of(0xdc), 100,
                                   key32_of(0x99), 10, std::nullopt, std::nullopt, 0,
                                   std::nullopt, 100, std::nullopt}));
  // A tally has no id in the change that names it: owner 2 and the server key of sixteen 05 bytes
  // find the row. Only accept_bytes was set, so the other counts load as 0.
  EXPECT_EQ(loaded(registry, record_change::Tally{2, key16_of(5)}),
            VwbLinkRecord(Tally{bob, key16_of(5), 9, 0, 0, 0, 0}));
  EXPECT_EQ(loaded(registry, record_change::Decay{1}), std::nullopt) << "no source key";
  EXPECT_EQ(loaded(registry, record_change::Decay{2}),
            VwbLinkRecord(Decay{bob, key16_of(0x44), 6, 8}));
  // The length of 2 is needed: built from the literal alone, the string would end at the leading
  // zero byte and be empty.
  EXPECT_EQ(loaded(registry, record_change::KeyShare{1}),
            VwbLinkRecord(KeyShare{alice, 3, std::string("\0\1", 2)}));
  // A change can name a row that is gone by the time it is loaded. That gives no record and is not
  // an error.
  EXPECT_EQ(loaded(registry, record_change::Tally{9, key16_of(5)}), std::nullopt)
      << "owner gone";
  // An owner's record key is the username, a space and the 32-byte owner key as 64 hex digits. The
  // change carries the kind and the key, but the revision of 17 comes from the stored row, so
  // without that row there is nothing to load.
  const record_change::Tombstone gone{RecordKind::Owner, "carol " + std::string(64, '0')};
  EXPECT_EQ(loaded(registry, gone), std::nullopt);
  run_sql(registry.raw(), "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, "
                          "deleted_at) VALUES ('owner', 'carol " +
                              std::string(64, '0') + "', 17, 1)");
  EXPECT_EQ(loaded(registry, gone), VwbLinkRecord(Tombstone{RecordKind::Owner, 17, gone.record_key}));

  run_sql(registry.raw(), "PRAGMA ignore_check_constraints = ON; UPDATE backup_devices SET pc_id "
                          "= zeroblob(15) WHERE id = 1; PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(vwb_records::load_sync_record(registry, record_change::Device{1}).error().kind,
            SqliteError::Kind::WrongColumnType);
}

TEST(VwbLinkDumpCursor, WalksEveryTableInOrderAndSkipsWhatIsNotReplicated) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  // A freshly opened registry has its ledger row as the one thing to send, so without it the walk
  // ends at once.
  run_sql(registry.raw(), "DELETE FROM backup_ledger");
  EXPECT_TRUE(dump_all(registry).empty()) << "no ledger row, nothing else";

  testing::ScratchDir dir2;
  VwbConnection two = testing::opened_registry(dir2.path());
  // The ids 1 and 5 leave a gap, so a walk that took the first missing id for the end of the table
  // would lose owner b.
  run_sql(two.raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
          "VALUES (1, 'a', zeroblob(32), 1, 1), (5, 'b', zeroblob(32), 1, 1)");
  const auto records = dump_all(two);
  // The ledger comes first and the owners follow in the order of their ids.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Ledger>(records[0]));
  EXPECT_EQ(std::get<Owner>(records[1]).identity.username_key, "a");
  EXPECT_EQ(std::get<Owner>(records[2]).identity.username_key, "b");

  // The cursor stays at the end; a tombstone of a kind not replicated is skipped and the
  // ones after it still come; a decay row without a source key never comes.
  VwbLinkDumpCursor cursor;
  while (vwb_records::next_link_dump_record(two, cursor).value()) {
  }
  EXPECT_EQ(vwb_records::next_link_dump_record(two, cursor).value(), std::nullopt);
  // These rows are added after the earlier cursor was run to its end, so a new walk is needed to
  // meet them.
  run_sql(two.raw(),
          "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at) "
          "VALUES (1, 5, 1);"
          "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, deleted_at) "
          "VALUES ('sfragment', 'x', 1, 1), ('owner', 'c " +
              std::string(64, '0') + "', 2, 1)");
  const auto with_tombstones = dump_all(two);
  // Ledger, two owners and one tombstone. The revision of 2 shows that the tombstone is the
  // owner's, as the skipped one has revision 1.
  ASSERT_EQ(with_tombstones.size(), 4u);
  EXPECT_EQ(std::get<Tombstone>(with_tombstones[3]).sync_revision, 2);
}

TEST(VwbLinkDumpCursor, ARowGoneBehindTheCursorIsSkipped) {
  testing::ScratchDir dir;
  VwbConnection registry = testing::opened_registry(dir.path());
  run_sql(registry.raw(),
          "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at) "
          "VALUES (1, 'a', zeroblob(32), 1, 1), (2, 'b', zeroblob(32), 1, 1), (3, 'c', "
          "zeroblob(32), 1, 1)");
  VwbLinkDumpCursor cursor;
  // Each call gives an expected that holds an optional, and the two stars open one after the
  // other.
  ASSERT_TRUE(std::holds_alternative<Ledger>(**vwb_records::next_link_dump_record(registry, cursor)));
  ASSERT_EQ(std::get<Owner>(**vwb_records::next_link_dump_record(registry, cursor))
                .identity.username_key,
            "a");
  // Owner 2 is deleted after the cursor has given owner 1, so it was still to come. The walk must
  // neither fail on the missing row nor stop there, but go on to owner 3.
  run_sql(registry.raw(), "DELETE FROM backup_owners WHERE id = 2");
  EXPECT_EQ(std::get<Owner>(**vwb_records::next_link_dump_record(registry, cursor))
                .identity.username_key,
            "c");
}

// Every row's record key and revision, by kind.
std::map<std::string, std::int64_t> rows_of(VwbConnection& registry) {
  std::map<std::string, std::int64_t> rows;
  // Row ids serve only to find the rows of each kind. The map is keyed by kind and record key, so
  // two registries that number the same rows differently still compare as equal. A row for which
  // no record key is found is left out.
  for (const auto& [kind, sql] : testing::kRecordRowIds) {
    const std::vector<std::int64_t> ids = vwb_records::query_ids(registry, sql).value();
    for (const std::int64_t id : ids) {
      const auto key = vwb_records::record_key(registry, kind, id).value();
      if (key) {
        rows[std::string(record_kind_text(kind)) + " " + key->record_key] = key->revision;
      }
    }
  }
  return rows;
}

TEST(VwbLinkDumpCursor, ADumpAppliedToAnEmptyRegistryGivesTheSameRows) {
  testing::SeededRegistry source;
  // The revisions are set apart by kind and by row, such as 10 and 20 for the owners and 20 and 40
  // for the devices, so a revision applied to the wrong row shows up in the comparison. The seen
  // times of 900 lie 100 seconds before the transaction's time of 1000, from which the cutoffs
  // passed below are counted too.
  run_sql(source.registry.raw(),
          "UPDATE backup_owners SET sync_revision = id * 10, last_seen_at = 900;"
          "UPDATE backup_devices SET sync_revision = id * 20, storage_seen_at = 900;"
          "UPDATE backup_fragments SET sync_revision = 30; UPDATE backup_objects SET "
          "sync_revision = 40; UPDATE backup_share_holders SET sync_revision = 50, pc_seen_at = "
          "900;"
          "INSERT INTO backup_owner_tallies (owner_id, server_key, restore_bytes) VALUES (1, "
          "x'05050505050505050505050505050505', 3);"
          "INSERT INTO backup_contribution_decay (owner_id, earned_bytes, decay_started_at, "
          "source_key) VALUES (2, 6, 8, x'44444444444444444444444444444444');"
          "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, deleted_at) "
          "VALUES ('device', 'alice " +
              std::string(64, 'a') + " " + std::string(32, '0') + "', 5, 1)");
  testing::ScratchDir dir;
  VwbConnection target = testing::opened_registry(dir.path());
  auto transaction = RecordTransaction::begin(target, 1000);
  ASSERT_TRUE(transaction.has_value());
  // Starts false and turns true once an applied record has changed the ledger, then stays true. It
  // is handed to each later call, which is why the order of the dump matters: the ledger comes
  // first, so the records after it are applied with its outcome known.
  bool joined = false;
  for (const VwbLinkRecord& record : dump_all(source.registry)) {
    // One record can give more than one frame, so each frame is decoded and applied by itself, as
    // it would be on arrival.
    for (const protocol::Frame& frame : vwb_record_link_frames(record, 60000)) {
      std::optional<VwbLinkRecord> decoded;
      // Deletions have a message type and a decoder of their own. The other decoder can also
      // return lines that are not records, and std::get throws on those, so a record encoded as
      // something else ends the test. A frame that does not decode leaves `decoded` empty and
      // stops at the assertion below.
      if (frame.message_type == protocol::wire(protocol::MessageType::BackupLinkDeletion)) {
        decoded = decode_vwb_link_8043(frame.payload.view());
      } else if (auto line = decode_vwb_link_8042(frame.payload.view())) {
        decoded = std::get<VwbLinkRecord>(*line);
      }
      ASSERT_TRUE(decoded.has_value()) << frame.payload.view();
      const auto applied = vwb_records::apply_link_record(*transaction, *decoded,
                                                          1000 - kLinkStaleSeconds,
                                                          1000 - kLinkSupersededSeconds, joined);
      ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
      joined = joined || applied->ledger_changed;
    }
  }
  ASSERT_TRUE(transaction->commit().has_value());
  // This compares record keys and revisions only, so the checks after it look at stored values:
  // the ledger key, the tally's bytes and the tombstone.
  EXPECT_EQ(rows_of(target), rows_of(source.registry));
  EXPECT_EQ(testing::text_of(target.raw(), "SELECT hex(ledger_key) FROM backup_ledger"),
            testing::text_of(source.registry.raw(), "SELECT hex(ledger_key) FROM backup_ledger"));
  // The owner is looked up by name because its row id in the target need not be the one it had in
  // the source.
  EXPECT_EQ(testing::count_of(target.raw(),
                              "SELECT restore_bytes FROM backup_owner_tallies WHERE owner_id = "
                              "(SELECT id FROM backup_owners WHERE username_key = 'alice')"),
            3);
  // The tombstone arrived as a deletion for a device the target does not hold. It must still be
  // stored with its revision of 5, so that the target can pass the deletion on in a dump of its
  // own.
  EXPECT_EQ(testing::count_of(target.raw(), "SELECT sync_revision FROM backup_sync_tombstones "
                                            "WHERE kind = 'device'"),
            5);
}

} // namespace
} // namespace kestrum::testing::link_dump_test
