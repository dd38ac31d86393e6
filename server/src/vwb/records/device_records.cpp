/*
 * Writes device rows and takes their fragments and share holdings along when a device changes
 * owner. move_device either changes the owner in place or, when the target already has a device
 * for that PC, goes through merge_device. Both paths retire the holdings' old keys while the rows
 * still have them, change the rows, and then stamp them under the new keys. Errors stop the work
 * where it stands, so a half-done move has to be rolled back by the caller's transaction.
 */
#include "vwb/records/device_records.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

// Two copies of one Merkle root, one on each side of a merge: `moved` is the row on the device
// being given up, `kept` the row on the target. The names tell the side, not the outcome, as
// `kept` is the one deleted when only the other is present.
struct FragmentPair {
  std::int64_t moved = 0;
  bool moved_present = false;
  std::int64_t kept = 0;
  bool kept_present = false;
};

std::expected<std::vector<FragmentPair>, SqliteError>
fragment_pairs(VwbConnection& connection, std::int64_t from, std::int64_t to) {
  auto statement = connection.bound(
      "SELECT o.id, o.absent_at IS NULL, n.id, n.absent_at IS NULL FROM backup_fragments o "
      "JOIN backup_fragments n ON n.device_id = ?2 AND n.merkle_root = o.merkle_root "
      "WHERE o.device_id = ?1",
      from, to);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  // Collected in full before anything changes, because the merge deletes and moves rows of the
  // very table this query walks.
  std::vector<FragmentPair> pairs;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    FragmentPair pair;
    pair.moved = row.int64(0);
    pair.moved_present = row.flag(1);
    pair.kept = row.int64(2);
    pair.kept_present = row.flag(3);
    pairs.push_back(pair);
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return pairs;
}

// Hands a running decay of the row to `owner_id` and deletes the row with a tombstone.
std::expected<void, SqliteError> drop_with_decay(RecordTransaction& transaction, RecordKind kind,
                                                 std::int64_t id, std::int64_t owner_id,
                                                 std::int64_t earned,
                                                 std::optional<std::int64_t> started) {
  // The decay has to come before the delete: start_decay reads the record key from the row, and
  // with the row gone it would succeed without writing anything, losing the decay.
  if (started) {
    if (auto decayed = start_decay(transaction, kind, id, owner_id, earned, *started, false);
        !decayed) {
      return decayed;
    }
  }
  auto deleted = transaction.delete_with_tombstone(kind, id);
  if (!deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

// Has to run before the holdings' device_id or the device's owner_id changes. Afterwards the rows
// would have their new keys, and those would be tombstoned in place of the old ones.
std::expected<void, SqliteError> retire_holdings(RecordTransaction& transaction,
                                                 std::int64_t device_id) {
  auto rows = query_ids(transaction.connection(),
                        "SELECT rowid FROM backup_share_holders WHERE device_id = ?1", device_id);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  for (const std::int64_t rowid : *rows) {
    if (auto retired = retire_record_key(transaction, RecordKind::Holder, rowid); !retired) {
      return retired;
    }
  }
  return {};
}

std::expected<void, SqliteError> merge_device(RecordTransaction& transaction, std::int64_t from,
                                              std::int64_t into, std::int64_t target_owner_id) {
  VwbConnection& connection = transaction.connection();
  auto pairs = fragment_pairs(connection, from, into);
  if (!pairs) {
    return std::unexpected(std::move(pairs.error()));
  }
  for (const FragmentPair& pair : *pairs) {
    // The moved copy survives only when it is present and the target's is not.
    const bool drop_kept = pair.moved_present && !pair.kept_present;
    // The target's copy goes only if it is absent and the moved one present. With both present,
    // both absent, or only the target's present, the moved copy goes.
    const std::int64_t dropped = drop_kept ? pair.kept : pair.moved;
    auto decay = connection.first_row(
        "SELECT earned_bytes, decay_started_at FROM backup_fragments WHERE id = ?1", dropped);
    if (!decay) {
      return std::unexpected(std::move(decay.error()));
    }
    std::int64_t earned = 0;
    std::optional<std::int64_t> started;
    if (*decay) {
      RowReader row(***decay);
      earned = row.int64(0);
      started = row.optional_int64(1);
      if (auto read = row.finish(); !read) {
        return read;
      }
    }
    // Lets go of the row handle before the table is written; both values were copied out above, so
    // nothing below reads through it.
    decay->reset();
    if (auto gone = drop_with_decay(transaction, RecordKind::Fragment, dropped, target_owner_id,
                                    earned, started);
        !gone) {
      return gone;
    }
    if (drop_kept) {
      if (auto moved = connection.run("UPDATE backup_fragments SET device_id = ?2 WHERE id = ?1",
                                      pair.moved, into);
          !moved) {
        return moved;
      }
    }
  }
  // Fragments still on the old device have no counterpart on the target. They keep their decay
  // columns, and decays are counted through the device's owner, so a running one now counts for
  // the target owner without a decay row.
  if (auto moved = connection.run("UPDATE backup_fragments SET device_id = ?2 WHERE device_id = ?1",
                                  from, into);
      !moved) {
    return moved;
  }

  // ?3 puts the target owner in the owner column, so a duplicate's decay is credited there and not
  // to the owner giving up the device.
  auto holdings = query_decay_rows(
      connection,
      "SELECT o.rowid, ?3, o.earned_bytes, o.decay_started_at FROM backup_share_holders o "
      "WHERE o.device_id = ?1 AND EXISTS (SELECT 1 FROM backup_share_holders n "
      "WHERE n.device_id = ?2 AND n.share_hash = o.share_hash AND n.pc_id = o.pc_id)",
      from, into, target_owner_id);
  if (!holdings) {
    return std::unexpected(std::move(holdings.error()));
  }
  for (const DecayRow& holding : *holdings) {
    if (auto gone = drop_with_decay(transaction, RecordKind::Holder, holding.id, holding.owner_id,
                                    holding.earned_bytes, holding.decay_started_at);
        !gone) {
      return gone;
    }
  }
  // Placed after the duplicates are deleted with their own tombstones, and before the UPDATE that
  // gives the remaining holdings new keys.
  if (auto retired = retire_holdings(transaction, from); !retired) {
    return retired;
  }
  if (auto moved = connection.run(
          "UPDATE backup_share_holders SET device_id = ?2 WHERE device_id = ?1", from, into);
      !moved) {
    return moved;
  }
  auto deleted = transaction.delete_with_tombstone(RecordKind::Device, from);
  if (!deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  // Covers all fragments and holdings on the target, those it already had as well as those that
  // arrived.
  return restamp_device_records(transaction, into);
}

} // namespace

std::expected<std::int64_t, SqliteError>
insert_device(RecordTransaction& transaction, std::int64_t owner_id, const BackupKey16& pc_id,
              std::uint64_t provided_bytes, double online_rate) {
  // The device starts as online, and ?5 gives its rate, storage and creation times the same
  // instant.
  auto id = transaction.connection().first_int64(
      "INSERT INTO backup_devices (owner_id, pc_id, provided_bytes, online_rate, rate_online, "
      "rate_updated_at, storage_seen_at, created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5, ?5) "
      "RETURNING id",
      owner_id, as_blob(key_bytes(pc_id)), bound_amount(provided_bytes), online_rate,
      transaction.now());
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  if (!*id) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  if (auto stamped = transaction.stamp_inserted(RecordKind::Device, **id); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return **id;
}

std::expected<void, SqliteError> set_device_provided_bytes(RecordTransaction& transaction,
                                                           std::int64_t device_id,
                                                           std::uint64_t provided_bytes) {
  if (auto set = transaction.connection().run(
          "UPDATE backup_devices SET provided_bytes = ?2 WHERE id = ?1", device_id,
          bound_amount(provided_bytes));
      !set) {
    return set;
  }
  return transaction.stamp(RecordKind::Device, device_id);
}

std::expected<void, SqliteError> retire_record_key(RecordTransaction& transaction, RecordKind kind,
                                                   std::int64_t id) {
  auto key = record_key(transaction.connection(), kind, id);
  if (!key || !*key) {
    return key ? std::expected<void, SqliteError>() : std::unexpected(std::move(key.error()));
  }
  // The tombstone has to rank above the row's last revision even when the clock lags behind it:
  // revision 5000 with a clock of 4000 gives 5001, and with a clock of 9000 gives 9000.
  const std::int64_t revision =
      std::max(saturating_revision_add((*key)->revision, 1), transaction.revision_clock());
  return transaction.write_tombstone(kind, (*key)->record_key, revision);
}

// Call this after the change of device or owner: rows are looked up by their current device_id,
// and the holdings have to be stamped under the keys they will keep.
std::expected<void, SqliteError> restamp_device_records(RecordTransaction& transaction,
                                                        std::int64_t device_id) {
  auto fragments = query_ids(transaction.connection(),
                             "SELECT id FROM backup_fragments WHERE device_id = ?1", device_id);
  if (!fragments) {
    return std::unexpected(std::move(fragments.error()));
  }
  if (auto stamped = transaction.stamp_each(RecordKind::Fragment, *fragments); !stamped) {
    return stamped;
  }
  auto holdings =
      query_ids(transaction.connection(),
                "SELECT rowid FROM backup_share_holders WHERE device_id = ?1", device_id);
  if (!holdings) {
    return std::unexpected(std::move(holdings.error()));
  }
  for (const std::int64_t rowid : *holdings) {
    if (auto stamped = transaction.stamp_inserted(RecordKind::Holder, rowid); !stamped) {
      return stamped;
    }
  }
  return {};
}

// The device has to belong to another owner, or the lookup could return the device itself and the
// merge would pair each fragment with itself. `pc_id` has to be the device's own: it only serves
// to find the target and is neither checked nor written.
std::expected<void, SqliteError> move_device(RecordTransaction& transaction, std::int64_t device_id,
                                             const BackupKey16& pc_id,
                                             std::int64_t target_owner_id) {
  VwbConnection& connection = transaction.connection();
  auto target =
      connection.first_int64("SELECT id FROM backup_devices WHERE owner_id = ?1 AND pc_id = ?2",
                             target_owner_id, as_blob(key_bytes(pc_id)));
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  if (*target) {
    return merge_device(transaction, device_id, **target, target_owner_id);
  }
  // Done while owner_id is still the old one; after the UPDATE the same call would tombstone the
  // key the device is about to use.
  if (auto retired = retire_record_key(transaction, RecordKind::Device, device_id); !retired) {
    return retired;
  }
  if (auto retired = retire_holdings(transaction, device_id); !retired) {
    return retired;
  }
  if (auto moved = connection.run("UPDATE backup_devices SET owner_id = ?2 WHERE id = ?1",
                                  device_id, target_owner_id);
      !moved) {
    return moved;
  }
  if (auto stamped = transaction.stamp_inserted(RecordKind::Device, device_id); !stamped) {
    return stamped;
  }
  return restamp_device_records(transaction, device_id);
}

// Leaves the fragment and holding rows in place. Until the caller removes them, decayed_earnings
// counts such a contribution twice, from its own row and from the new decay row, so the removal
// belongs in the same transaction.
std::expected<void, SqliteError> start_device_decays(RecordTransaction& transaction,
                                                     std::int64_t device_id, bool local_only) {
  // The kind travels as the decay row's owner column would not: fragments first.
  for (const RecordKind kind : {RecordKind::Fragment, RecordKind::Holder}) {
    // Both queries return the columns in the same order: row id, owner, earned bytes, start. The
    // owner is the one the device has at this moment, so calling this after a move would credit
    // the new owner.
    auto rows = query_decay_rows(
        transaction.connection(),
        kind == RecordKind::Fragment
            ? "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f "
              "JOIN backup_devices d ON d.id = f.device_id "
              "WHERE f.device_id = ?1 AND f.decay_started_at IS NOT NULL"
            : "SELECT h.rowid, d.owner_id, h.earned_bytes, h.decay_started_at "
              "FROM backup_share_holders h JOIN backup_devices d ON d.id = h.device_id "
              "WHERE h.device_id = ?1 AND h.decay_started_at IS NOT NULL",
        device_id);
    if (!rows) {
      return std::unexpected(std::move(rows.error()));
    }
    if (auto decayed = start_decays(transaction, kind, *rows, local_only); !decayed) {
      return decayed;
    }
  }
  return {};
}

} // namespace kestrum::vwb_records
