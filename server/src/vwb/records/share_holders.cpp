/*
 * Keeps the backup_share_holders rows: registering a holding, proving it, letting it decay,
 * removing it and listing it. find_share_holder is the shared lookup, and the proof, decay and
 * removal paths act on the rowid it returns. A proof runs add_share_holder, looks the row up
 * again, clears its decay and only then asks holder_credit_target how much credit the holding is
 * worth. A holding counts as active while decay_started_at is NULL, which drives both the credit
 * formula and the lists of other holders. Functions that write take a RecordTransaction and stamp
 * the rows they insert or update, so a caller should give up the transaction when one of them
 * returns an error.
 */
#include "vwb/records/share_holders.hpp"

#include <cmath>

#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/object_fragments.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

// SQLite integers are signed 64-bit, so a larger credit could not be kept in earned_bytes.
constexpr std::uint64_t kMaxAmount = INT64_MAX;

// Credit grows with the number of other owners and shrinks as active holdings are added. With size
// 1000 and others 3, one holding gives log2(4 / 1) = 2 and a target of 2000; three holdings give
// log2(4 / 2) = 1 and 1000; four give log2(4 / 3), about 0.415, and 415. With no other owner the
// logarithm is 0 and so is the target.
std::uint64_t credit_target(std::uint64_t size, std::int64_t others, std::int64_t holders) {
  // Holder counts of 0, 1 and 2 all divide by 1, so the divisor is never zero or negative.
  const double divisor = holders - 1 >= 2 ? static_cast<double>(holders - 1) : 1.0;
  // The logarithm turns negative once the divisor exceeds others + 1: others 1 and holders 5 give
  // log2(2 / 4) = -1, which counts as 0.
  const double factor = std::max(0.0, std::log2((static_cast<double>(others) + 1.0) / divisor));
  const double target = std::floor(factor * static_cast<double>(size));
  // Written as a negated comparison so that a NaN also ends here instead of reaching the integer
  // cast.
  if (!(target > 0)) {
    return 0;
  }
  // As a double the limit rounds up to 2^63. Comparing before the cast matters, because converting
  // a double outside the integer's range is undefined behaviour.
  return target >= static_cast<double>(kMaxAmount) ? kMaxAmount
                                                   : static_cast<std::uint64_t>(target);
}

} // namespace

// The owner is reached through the device, since the lookup has no owner column on the holding to
// use. The PC id is matched on the holding itself and not on the device, because add_share_holder
// may have attached the holding to a device of another PC.
std::expected<std::optional<ShareHolderRow>, SqliteError>
find_share_holder(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  const BackupKey32& share_hash) {
  return read_first_row(
      connection,
      "SELECT h.rowid, h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
      "JOIN backup_devices d ON d.id = h.device_id "
      "WHERE d.owner_id = ?1 AND h.pc_id = ?2 AND h.share_hash = ?3",
      [](RowReader& row) {
        return ShareHolderRow{row.int64(0), row.int64(1), row.optional_int64(2)};
      },
      owner_id, as_blob(key_bytes(pc_id)), as_blob(key_bytes(share_hash)));
}

// The checks run from share to holding to device, and the insert comes last, so a false result has
// written nothing. False does not tell the three reasons apart; a caller that needs to know
// whether the holding exists has to look it up, as record_holder_proof does.
std::expected<bool, SqliteError> add_share_holder(RecordTransaction& transaction,
                                                  std::int64_t owner_id, const BackupKey16& pc_id,
                                                  const BackupKey32& share_hash) {
  VwbConnection& connection = transaction.connection();
  auto shared = share_exists(connection, share_hash);
  if (!shared || !*shared) {
    // Passes on both outcomes as they are: the error, or the plain false of a share that no object
    // carries.
    return shared;
  }
  auto existing = find_share_holder(connection, owner_id, pc_id, share_hash);
  if (!existing || *existing) {
    return existing ? std::expected<bool, SqliteError>(false)
                    : std::unexpected(std::move(existing.error()));
  }
  // The comparison pc_id = ?2 yields 1 or 0, so sorting it descending puts the PC's own device
  // first and the id breaks ties. With devices 3, 5 and 8 where 8 is this PC's, 8 is taken; if
  // none matches, 3 is.
  auto device = connection.first_int64(
      "SELECT id FROM backup_devices WHERE owner_id = ?1 ORDER BY pc_id = ?2 DESC, id LIMIT 1",
      owner_id, as_blob(key_bytes(pc_id)));
  if (!device || !*device) {
    return device ? std::expected<bool, SqliteError>(false)
                  : std::unexpected(std::move(device.error()));
  }
  auto rowid = connection.first_int64(
      "INSERT INTO backup_share_holders (share_hash, device_id, pc_id, pc_seen_at) "
      "VALUES (?1, ?2, ?3, ?4) RETURNING rowid",
      as_blob(key_bytes(share_hash)), **device, as_blob(key_bytes(pc_id)), transaction.now());
  // An insert that succeeds has to return its rowid, so a missing row is reported as an error and
  // not as false.
  if (!rowid || !*rowid) {
    return std::unexpected(rowid ? SqliteError::of_kind(SqliteError::Kind::NoRows) : rowid.error());
  }
  if (auto stamped = transaction.stamp_inserted(RecordKind::Holder, **rowid); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return true;
}

// Reads the current state on every call, so the result moves as objects and holdings come and go.
std::expected<std::uint64_t, SqliteError> holder_credit_target(VwbConnection& connection,
                                                               std::int64_t owner_id,
                                                               const BackupKey32& share_hash) {
  auto size = share_size(connection, share_hash);
  if (!size) {
    return size;
  }
  // Counts owners, not objects: another owner with five objects of this share adds one.
  auto others = connection.first_int64("SELECT COUNT(DISTINCT owner_id) FROM backup_objects "
                                       "WHERE share_hash = ?1 AND owner_id <> ?2",
                                       as_blob(key_bytes(share_hash)), owner_id);
  if (!others) {
    return std::unexpected(std::move(others.error()));
  }
  // Counts holdings, not owners, and includes those of owner_id itself. Two PCs of one owner
  // therefore count twice.
  auto holders = connection.first_int64("SELECT COUNT(*) FROM backup_share_holders "
                                        "WHERE share_hash = ?1 AND decay_started_at IS NULL",
                                        as_blob(key_bytes(share_hash)));
  if (!holders) {
    return std::unexpected(std::move(holders.error()));
  }
  return credit_target(*size, others->value_or(0), holders->value_or(0));
}

// Credit is paid as the difference to what was earned before. With 1000 earned and a target of
// 1500, the row is raised to 1500 and 500 is tallied and returned; if the target later falls to
// 1200, the result is 0 and the row keeps 1500.
std::expected<std::optional<std::uint64_t>, SqliteError>
record_holder_proof(RecordTransaction& transaction, std::int64_t owner_id, const BackupKey16& pc_id,
                    const BackupKey32& share_hash) {
  VwbConnection& connection = transaction.connection();
  // Only the error matters here. False also covers a holding that already exists, which is the
  // normal case for a repeated proof.
  if (auto added = add_share_holder(transaction, owner_id, pc_id, share_hash); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto holder = find_share_holder(connection, owner_id, pc_id, share_hash);
  // Still no row means that it could not be registered. The empty optional keeps this apart from a
  // proof that was accepted but earned 0.
  if (!holder || !*holder) {
    return holder ? std::expected<std::optional<std::uint64_t>, SqliteError>(std::nullopt)
                  : std::unexpected(std::move(holder.error()));
  }
  // This copy keeps the earned bytes from before the updates, which the difference below is
  // measured against.
  const ShareHolderRow row = **holder;
  // Decay has to be cleared before the target is computed, because holder_credit_target counts
  // only active holdings. With others 3 and three other active holdings, counting this one gives
  // log2(4 / 3), while leaving it out would give log2(4 / 2) and too much credit.
  if (auto proved = connection.run("UPDATE backup_share_holders SET last_proved_at = ?2, "
                                   "decay_started_at = NULL WHERE rowid = ?1",
                                   row.rowid, transaction.now());
      !proved) {
    return std::unexpected(std::move(proved.error()));
  }
  if (auto stamped = transaction.stamp(RecordKind::Holder, row.rowid); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  auto target = holder_credit_target(connection, owner_id, share_hash);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  // A negative amount cast directly would become a huge unsigned number and block any credit, so
  // it counts as 0.
  const std::uint64_t earned =
      row.earned_bytes < 0 ? 0 : static_cast<std::uint64_t>(row.earned_bytes);
  // Also keeps the unsigned subtraction below from wrapping around.
  if (earned >= *target) {
    return std::uint64_t{0};
  }
  // The row takes the whole target, while the owner's tally further down takes only the rise.
  if (auto raised =
          connection.run("UPDATE backup_share_holders SET earned_bytes = ?2 WHERE rowid = ?1",
                         row.rowid, bound_amount(*target));
      !raised) {
    return std::unexpected(std::move(raised.error()));
  }
  const std::uint64_t credited = *target - earned;
  if (auto tallied = add_tally(transaction, owner_id, TallyKind::Alias, bound_amount(credited));
      !tallied) {
    return std::unexpected(std::move(tallied.error()));
  }
  return credited;
}

std::expected<bool, SqliteError> start_holder_decay(RecordTransaction& transaction,
                                                    std::int64_t owner_id, const BackupKey16& pc_id,
                                                    const BackupKey32& share_hash) {
  auto holder = find_share_holder(transaction.connection(), owner_id, pc_id, share_hash);
  if (!holder || !*holder) {
    return holder ? std::expected<bool, SqliteError>(false)
                  : std::unexpected(std::move(holder.error()));
  }
  // COALESCE makes repeated calls harmless to the clock: a decay begun at 100 still reads 100
  // after a call at 250. From here on the holding drops out of the active counts, while its earned
  // bytes stay.
  if (auto started = transaction.connection().run(
          "UPDATE backup_share_holders SET decay_started_at = COALESCE(decay_started_at, ?2) "
          "WHERE rowid = ?1",
          (*holder)->rowid, transaction.now());
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  // The row is stamped even when its start time did not change.
  if (auto stamped = transaction.stamp(RecordKind::Holder, (*holder)->rowid); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return true;
}

std::expected<bool, SqliteError> remove_share_holder(RecordTransaction& transaction,
                                                     std::int64_t owner_id,
                                                     const BackupKey16& pc_id,
                                                     const BackupKey32& share_hash) {
  VwbConnection& connection = transaction.connection();
  auto holder = find_share_holder(connection, owner_id, pc_id, share_hash);
  if (!holder || !*holder) {
    return holder ? std::expected<bool, SqliteError>(false)
                  : std::unexpected(std::move(holder.error()));
  }
  // Copied out so that the earned bytes and the decay start are at hand apart from the row that is
  // about to be deleted.
  const ShareHolderRow row = **holder;
  // The decay continues from the start time the holding already had, not from now. A holding that
  // was not decaying passes nothing on.
  if (row.decay_started_at) {
    if (auto decayed = start_decay(transaction, RecordKind::Holder, row.rowid, owner_id,
                                   row.earned_bytes, *row.decay_started_at, false);
        !decayed) {
      return std::unexpected(std::move(decayed.error()));
    }
  }
  auto deleted = transaction.delete_with_tombstone(RecordKind::Holder, row.rowid);
  // When no row was deleted the function ends here, so the owner is not charged for it.
  if (!deleted || !*deleted) {
    return deleted;
  }
  auto size = share_size(connection, share_hash);
  if (!size) {
    return std::unexpected(std::move(size.error()));
  }
  // The charge is the full size of the share, whatever the holding had earned.
  if (auto charged = add_tally(transaction, owner_id, TallyKind::Deducted, bound_amount(*size));
      !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  return true;
}

std::expected<void, SqliteError> touch_holder_pcs(RecordTransaction& transaction,
                                                  std::int64_t owner_id, const BackupKey16& pc_id) {
  // RETURNING hands back exactly the rows that were updated, so the stamps match them without a
  // second query. The PC id is again compared on the holding, which also reaches holdings attached
  // to another device of the owner.
  auto rows = query_ids(transaction.connection(),
                        "UPDATE backup_share_holders SET pc_seen_at = ?3 WHERE pc_id = ?2 AND "
                        "device_id IN (SELECT id FROM backup_devices WHERE owner_id = ?1) "
                        "RETURNING rowid",
                        owner_id, as_blob(key_bytes(pc_id)), transaction.now());
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  return transaction.stamp_each(RecordKind::Holder, *rows);
}

// An owner who holds the share on two PCs appears twice, once for each PC id.
std::expected<std::vector<std::pair<std::int64_t, BackupKey16>>, SqliteError>
other_share_holders(VwbConnection& connection, const BackupKey32& share_hash,
                    std::int64_t owner_id) {
  auto statement = connection.bound(
      "SELECT d.owner_id, h.pc_id FROM backup_share_holders h JOIN backup_devices d "
      "ON d.id = h.device_id WHERE h.share_hash = ?1 AND h.decay_started_at IS NULL "
      "AND d.owner_id <> ?2 ORDER BY d.owner_id, h.pc_id",
      as_blob(key_bytes(share_hash)), owner_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<std::pair<std::int64_t, BackupKey16>> holders;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    holders.emplace_back(row.int64(0), row.key16(1));
    return {};
  });
  // A failure midway discards the rows collected so far; callers get a full list or an error.
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return holders;
}

// The query sets no order, and a user with several holdings is repeated, so a caller that wants
// distinct names must remove duplicates itself.
std::expected<std::vector<std::string>, SqliteError>
share_holder_users(VwbConnection& connection, const BackupKey32& share_hash,
                   std::int64_t owner_id) {
  auto statement =
      connection.bound("SELECT o.username_key FROM backup_share_holders h JOIN backup_devices d ON "
                       "d.id = h.device_id "
                       "JOIN backup_owners o ON o.id = d.owner_id WHERE h.share_hash = ?1 AND "
                       "h.decay_started_at IS NULL AND d.owner_id <> ?2",
                       as_blob(key_bytes(share_hash)), owner_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<std::string> users;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    users.push_back(row.text(0));
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return users;
}

// Works in two passes: the holdings are read into memory first, and the targets are computed
// afterwards with further queries on the same connection.
std::expected<std::vector<HeldShare>, SqliteError>
held_shares(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  struct Held {
    BackupKey32 share_hash;
    std::int64_t earned;
    bool pending;
  };
  std::vector<Held> rows;
  {
    // The inner block ends the life of this cached statement before the second pass runs its own
    // statements. The third column is 1 for a holding that decays or was never proved, which is
    // enough to want a proof.
    auto statement = connection.bound(
        "SELECT h.share_hash, h.earned_bytes, h.decay_started_at IS NOT NULL OR h.last_proved_at "
        "IS "
        "NULL FROM backup_share_holders h JOIN backup_devices d ON d.id = h.device_id "
        "WHERE d.owner_id = ?1 AND h.pc_id = ?2 ORDER BY h.share_hash",
        owner_id, as_blob(key_bytes(pc_id)));
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
      rows.push_back({row.key32(0), row.int64(1), row.flag(2)});
      return {};
    });
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  std::vector<HeldShare> held;
  for (const Held& row : rows) {
    // A pending holding skips the target and the queries it costs.
    bool wanted = row.pending;
    if (!wanted) {
      auto target = holder_credit_target(connection, owner_id, row.share_hash);
      if (!target) {
        return std::unexpected(std::move(target.error()));
      }
      // The sign is tested first, so the cast sees only values from 0 up. A holding that was once
      // paid in full can want a proof again, because its target rises when more owners store the
      // share.
      wanted = row.earned < 0 || static_cast<std::uint64_t>(row.earned) < *target;
    }
    held.push_back({row.share_hash, wanted});
  }
  return held;
}

} // namespace kestrum::vwb_records
