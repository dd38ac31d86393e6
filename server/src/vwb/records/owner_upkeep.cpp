/*
 * Carries out timed bookkeeping on backup owners and their devices, holdings, fragments and decay
 * rows, inside the caller's RecordTransaction. run_owner_upkeep works in a fixed order: it records
 * sightings, charges finished decays, expires stale rows and owners, then purges old tombstones.
 * run_due_clears folds an owner into a survivor instead: devices first, then backups and books,
 * and the owner row last. Both call drop_orphan_holders once objects may have gone. Rows to change
 * are read into a vector before the tables are touched. The first SqliteError is passed up and
 * nothing here rolls back, so after an error the transaction holds a partial pass.
 */
#include "vwb/records/owner_upkeep.hpp"

#include <unordered_set>

#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/device_records.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/record_keys.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

using Step = std::expected<void, SqliteError>;

// Writes owner sightings first and compares owners afterwards, since superseding goes by
// last_seen_at. Sightings raise their timestamps with MAX against the transaction's now, so an
// owner that is listed twice, or also comes in through an online device, ends with the same value,
// and a clock that went back cannot lower one.
Step mark_seen(RecordTransaction& transaction, const OwnerUpkeepInput& input) {
  VwbConnection& connection = transaction.connection();
  const std::int64_t now = transaction.now();
  // Seeing a superseded owner again renews its superseded_at too, which restarts the wait that
  // remove_stale_owners measures from that column.
  auto seen_owner = [&](std::int64_t id) {
    // max() of a NULL is NULL: an owner that is not superseded stays so.
    return connection.run("UPDATE backup_owners SET last_seen_at = MAX(last_seen_at, ?2), "
                          "superseded_at = MAX(superseded_at, ?2) WHERE id = ?1",
                          id, now);
  };
  // Matches owner and PC together, so a sighting for one owner leaves a device row with the same
  // pc_id under another owner alone. A pair without a device row updates nothing and is no error.
  auto seen_storage = [&](std::int64_t owner, const BackupKey16& pc) {
    return connection.run("UPDATE backup_devices SET storage_seen_at = MAX(storage_seen_at, ?3) "
                          "WHERE owner_id = ?1 AND pc_id = ?2",
                          owner, as_blob(key_bytes(pc)), now);
  };
  // Touches each holding with this pc_id on a device of this owner, however many shares that is;
  // the subquery keeps out holdings on other owners' devices.
  auto seen_pc = [&](std::int64_t owner, const BackupKey16& pc) {
    return connection.run(
        "UPDATE backup_share_holders SET pc_seen_at = MAX(pc_seen_at, ?3) WHERE "
        "pc_id = ?2 AND device_id IN (SELECT id FROM backup_devices WHERE owner_id = ?1)",
        owner, as_blob(key_bytes(pc)), now);
  };
  for (const std::int64_t id : input.seen_owner_ids) {
    if (auto ran = seen_owner(id); !ran) {
      return ran;
    }
  }
  for (const OnlineDevice& device : input.online_devices) {
    if (auto ran = seen_owner(device.owner_id); !ran) {
      return ran;
    }
  }
  // Among owners of one username_key that are not yet superseded, the latest last_seen_at wins and
  // a tie goes to the higher id: with ids 4 and 7 both seen at 500, 4 is superseded and 7 stays.
  // The winner never satisfies the EXISTS, so each loser finds it whatever order the rows are
  // updated in.
  auto superseded = query_ids(
      connection,
      "UPDATE backup_owners SET superseded_at = ?1 WHERE superseded_at IS NULL AND EXISTS (SELECT "
      "1 "
      "FROM backup_owners o WHERE o.username_key = backup_owners.username_key AND o.superseded_at "
      "IS NULL AND (o.last_seen_at > backup_owners.last_seen_at OR (o.last_seen_at = "
      "backup_owners.last_seen_at AND o.id > backup_owners.id))) RETURNING id",
      now);
  if (!superseded) {
    return std::unexpected(std::move(superseded.error()));
  }
  // RETURNING yields just the newly superseded ids, so an owner that was superseded in an earlier
  // pass is not stamped again here.
  if (auto stamped = transaction.stamp_each(RecordKind::Owner, *superseded); !stamped) {
    return stamped;
  }
  for (const auto& [owner, pc] : input.storage_seen) {
    if (auto ran = seen_storage(owner, pc); !ran) {
      return ran;
    }
  }
  for (const OnlineDevice& device : input.online_devices) {
    // An online device is a storage sighting when its flag is set; the last loop takes it as a PC
    // sighting whatever the flag says.
    if (device.storage) {
      if (auto ran = seen_storage(device.owner_id, device.pc_id); !ran) {
        return ran;
      }
    }
  }
  for (const auto& [owner, pc] : input.pc_seen) {
    if (auto ran = seen_pc(owner, pc); !ran) {
      return ran;
    }
  }
  for (const OnlineDevice& device : input.online_devices) {
    if (auto ran = seen_pc(device.owner_id, device.pc_id); !ran) {
      return ran;
    }
  }
  return {};
}

// Settles the decays that ran their period, for seen owners only.
Step settle_decays(RecordTransaction& transaction, const std::unordered_set<std::int64_t>& seen,
                   std::int64_t cutoff, std::uint64_t& settled) {
  VwbConnection& connection = transaction.connection();
  struct Source {
    RecordKind kind;
    std::string_view sql;
  };
  // The three statements return the same columns in the same order (row id, owner to charge,
  // earned bytes, decay start), so one loop serves them all. For fragments and holdings the owner
  // charged is the device's, not the backed-up object's. The bound is inclusive: with a cutoff of
  // 700, a decay begun at 700 settles and one begun at 701 waits.
  const Source sources[] = {
      {RecordKind::Fragment,
       "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN "
       "backup_devices d ON d.id = f.device_id WHERE f.decay_started_at IS NOT NULL AND "
       "f.decay_started_at <= ?1"},
      {RecordKind::Holder,
       "SELECT h.rowid, d.owner_id, h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
       "JOIN backup_devices d ON d.id = h.device_id WHERE h.decay_started_at IS NOT NULL AND "
       "h.decay_started_at <= ?1"},
      {RecordKind::Decay,
       "SELECT id, owner_id, earned_bytes, decay_started_at FROM backup_contribution_decay WHERE "
       "decay_started_at <= ?1"},
  };
  for (const Source& source : sources) {
    auto rows = query_decay_rows(connection, source.sql, cutoff);
    if (!rows) {
      return std::unexpected(std::move(rows.error()));
    }
    for (const DecayRow& row : *rows) {
      // The row stays as it is, so the decay of an unseen owner is still there for a later pass
      // that lists the owner.
      if (!seen.contains(row.owner_id)) {
        continue;
      }
      // Charging and writing off belong together: resetting the fragment or deleting the row below
      // is what keeps the next pass from charging the same bytes again.
      if (auto charged =
              add_tally(transaction, row.owner_id, TallyKind::Deducted, row.earned_bytes);
          !charged) {
        return charged;
      }
      if (source.kind == RecordKind::Fragment) {
        // The fragment itself stays; only its decayed credit is written off.
        if (auto reset = connection.run("UPDATE backup_fragments SET earned_bytes = 0, "
                                        "decay_started_at = NULL WHERE id = ?1",
                                        row.id);
            !reset) {
          return reset;
        }
        if (auto stamped = transaction.stamp(RecordKind::Fragment, row.id); !stamped) {
          return stamped;
        }
      } else if (auto deleted = transaction.delete_with_tombstone(source.kind, row.id); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      ++settled;
    }
  }
  return {};
}

// Local expiry of `rows` of `kind`: running decays start locally, rows go without a trace.
Step expire_rows(RecordTransaction& transaction, RecordKind kind, const std::vector<DecayRow>& rows,
                 std::uint64_t& count) {
  // Runs before the deletes, while the rows it deals with are still in the table. The true asks
  // for local decays, which fits the plain deletes below.
  if (auto decayed = start_decays(transaction, kind, rows, true); !decayed) {
    return decayed;
  }
  for (const DecayRow& row : rows) {
    if (auto deleted = delete_row(transaction.connection(), kind, row.id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    ++count;
  }
  return {};
}

// Expires holdings, then devices, then absent fragments, and the order shapes the counts. The
// comparisons are strict: with stale_before 1000, a row last seen at 999 goes and one seen at 1000
// stays.
Step expire_stale(RecordTransaction& transaction, std::int64_t stale_before,
                  OwnerUpkeepCounts& counts) {
  VwbConnection& connection = transaction.connection();
  auto holdings = query_decay_rows(
      connection,
      "SELECT h.rowid, d.owner_id, h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
      "JOIN backup_devices d ON d.id = h.device_id WHERE h.pc_seen_at < ?1",
      stale_before);
  if (!holdings) {
    return std::unexpected(std::move(holdings.error()));
  }
  if (auto expired =
          expire_rows(transaction, RecordKind::Holder, *holdings, counts.holders_expired);
      !expired) {
    return expired;
  }
  auto devices = query_ids(connection, "SELECT id FROM backup_devices WHERE storage_seen_at < ?1",
                           stale_before);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  // A device can still have running decays tied to it, so these are dealt with before its row is
  // deleted.
  for (const std::int64_t id : *devices) {
    if (auto decayed = start_device_decays(transaction, id, true); !decayed) {
      return decayed;
    }
    if (auto deleted = delete_row(connection, RecordKind::Device, id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    ++counts.devices_expired;
  }
  // The join needs the device row, so fragments of a device deleted just above are not selected
  // and do not add to fragments_expired. A fragment not marked absent has a NULL absent_at and is
  // left out.
  auto absent = query_decay_rows(
      connection,
      "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN "
      "backup_devices d ON d.id = f.device_id WHERE f.absent_at IS NOT NULL AND f.absent_at < ?1",
      stale_before);
  if (!absent) {
    return std::unexpected(std::move(absent.error()));
  }
  return expire_rows(transaction, RecordKind::Fragment, *absent, counts.fragments_expired);
}

// Picks the stale ids in one walk over all owners, then removes them one at a time with plain
// deletes. An owner superseded earlier in the same pass carries now as its superseded_at, so it
// stays as long as superseded_before is not later than now.
Step remove_stale_owners(RecordTransaction& transaction, std::int64_t stale_before,
                         std::int64_t superseded_before, std::uint64_t& removed) {
  VwbConnection& connection = transaction.connection();
  std::vector<std::int64_t> stale;
  {
    // The inner block ends the statement's life before the deletes begin, so backup_owners is not
    // changed under an open read.
    auto statement = connection.bound(
        "SELECT id, last_seen_at, superseded_at, clear_due_at IS NOT NULL FROM backup_owners");
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> Step {
      const std::int64_t id = row.int64(0);
      const std::int64_t last_seen = row.int64(1);
      const std::optional<std::int64_t> superseded = row.optional_int64(2);
      const bool clear_pending = row.flag(3);
      // && binds tighter than ?:, so superseded_at decides for a superseded owner without a
      // pending clear, and last_seen_at for any other. With superseded_before 2000 and
      // stale_before 1000, an owner superseded and last seen at 1500 goes, but with a clear
      // pending it stays.
      if (superseded && !clear_pending ? *superseded < superseded_before
                                       : last_seen < stale_before) {
        stale.push_back(id);
      }
      return {};
    });
    if (!walked) {
      return walked;
    }
  }
  for (const std::int64_t id : stale) {
    // Fragments of its objects decaying on other owners' devices keep decaying for them.
    auto decaying = query_decay_rows(
        connection,
        "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN "
        "backup_objects o ON o.id = f.object_id JOIN backup_devices d ON d.id = f.device_id WHERE "
        "o.owner_id = ?1 AND d.owner_id <> ?1 AND f.decay_started_at IS NOT NULL",
        id);
    if (!decaying) {
      return std::unexpected(std::move(decaying.error()));
    }
    // Has to happen while the owner and its objects are still there. The <> ?1 in the query leaves
    // out fragments on the owner's own devices, whose decay would be charged to the very owner
    // being removed.
    if (auto decayed = start_decays(transaction, RecordKind::Fragment, *decaying, true); !decayed) {
      return decayed;
    }
    if (auto deleted = delete_row(connection, RecordKind::Owner, id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    ++removed;
  }
  return {};
}

// Passes the cleared owner's counters, tallies and decay rows to the survivor.
Step hand_over_books(RecordTransaction& transaction, std::int64_t cleared, std::int64_t survivor) {
  VwbConnection& connection = transaction.connection();
  // Adds five counters in one statement and leaves the cleared owner's values in place, so it may
  // run once per clear, and before clear_owner deletes that row. If the row were gone, the
  // subqueries would give NULL and turn the survivor's sums into NULL.
  if (auto added = connection.run(
          "UPDATE backup_owners SET "
          "accept_bytes = accept_bytes + (SELECT accept_bytes FROM backup_owners WHERE id = ?2), "
          "alias_bytes = alias_bytes + (SELECT alias_bytes FROM backup_owners WHERE id = ?2), "
          "assist_bytes = assist_bytes + (SELECT assist_bytes FROM backup_owners WHERE id = ?2), "
          "restore_bytes = restore_bytes + (SELECT restore_bytes FROM backup_owners WHERE id = "
          "?2), "
          "deducted_bytes = deducted_bytes + (SELECT deducted_bytes FROM backup_owners WHERE id = "
          "?2) "
          "WHERE id = ?1",
          survivor, cleared);
      !added) {
    return added;
  }
  {
    // SQLite needs a WHERE in this SELECT, or it would take ON CONFLICT for the ON of a join. A
    // server_key the survivor lacks is inserted as it stands; one that both have is summed, so
    // accept_bytes of 100 and 40 become 140. RETURNING names the server in both cases.
    auto statement = connection.bound(
        "INSERT INTO backup_owner_tallies (owner_id, server_key, accept_bytes, alias_bytes, "
        "assist_bytes, restore_bytes, deducted_bytes) SELECT ?1, server_key, accept_bytes, "
        "alias_bytes, assist_bytes, restore_bytes, deducted_bytes FROM backup_owner_tallies WHERE "
        "owner_id = ?2 AND true ON CONFLICT(owner_id, server_key) DO UPDATE SET accept_bytes = "
        "accept_bytes + excluded.accept_bytes, alias_bytes = alias_bytes + excluded.alias_bytes, "
        "assist_bytes = assist_bytes + excluded.assist_bytes, restore_bytes = restore_bytes + "
        "excluded.restore_bytes, deducted_bytes = deducted_bytes + excluded.deducted_bytes "
        "RETURNING server_key",
        survivor, cleared);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    std::vector<BackupKey16> servers;
    auto walked = each_row(**statement, [&](RowReader& row) -> Step {
      servers.push_back(row.key16(0));
      return {};
    });
    if (!walked) {
      return walked;
    }
    // Noted under the survivor, whose tally rows are the ones written, and after the walk has run
    // to its end.
    for (const BackupKey16& server : servers) {
      transaction.note_change(record_change::Tally{survivor, server});
    }
  }
  // Taken before the move, because afterwards the survivor's own decay rows could not be told from
  // those passed to it.
  auto decays = query_ids(connection,
                          "SELECT id FROM backup_contribution_decay WHERE owner_id = ?1", cleared);
  if (!decays) {
    return std::unexpected(std::move(decays.error()));
  }
  for (const std::int64_t id : *decays) {
    // A decay's record key contains its owner's username_key and owner_key, so the old key has to
    // be retired while the row still belongs to the cleared owner. After the UPDATE the same id
    // yields a key with the survivor's names.
    if (auto retired = retire_record_key(transaction, RecordKind::Decay, id); !retired) {
      return retired;
    }
  }
  if (auto moved =
          connection.run("UPDATE backup_contribution_decay SET owner_id = ?1 WHERE owner_id = ?2",
                         survivor, cleared);
      !moved) {
    return moved;
  }
  // The move keeps row ids, so the list taken before it now names the decays under their new
  // owner.
  for (const std::int64_t id : *decays) {
    transaction.note_change(record_change::Decay{id});
  }
  return {};
}

// Empties one owner into another, in an order set by what each step reads. Devices leave first;
// decays are started before the objects they hang on are deleted; the books are added up while the
// cleared row still holds its counters; the owner row goes last. The two ids must differ, which
// run_due_clears ensures by choosing a survivor that has no clear_due_at.
Step clear_owner(RecordTransaction& transaction, std::int64_t cleared, std::int64_t survivor) {
  VwbConnection& connection = transaction.connection();
  std::vector<std::pair<std::int64_t, BackupKey16>> devices;
  {
    auto statement =
        connection.bound("SELECT id, pc_id FROM backup_devices WHERE owner_id = ?1", cleared);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> Step {
      devices.emplace_back(row.int64(0), row.key16(1));
      return {};
    });
    if (!walked) {
      return walked;
    }
  }
  for (const auto& [device, pc] : devices) {
    if (auto moved = move_device(transaction, device, pc, survivor); !moved) {
      return moved;
    }
  }
  // Unlike remove_stale_owners, this query does not filter on the device's owner: the cleared
  // owner's devices have been passed on by now, so a decay found here belongs to an owner that
  // lives on.
  auto decaying = query_decay_rows(
      connection,
      "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f JOIN "
      "backup_objects o ON o.id = f.object_id JOIN backup_devices d ON d.id = f.device_id WHERE "
      "o.owner_id = ?1 AND f.decay_started_at IS NOT NULL",
      cleared);
  if (!decaying) {
    return std::unexpected(std::move(decaying.error()));
  }
  // The false makes these decays replicated rather than local, since linked servers cannot work
  // out a clear by themselves.
  if (auto decayed = start_decays(transaction, RecordKind::Fragment, *decaying, false); !decayed) {
    return decayed;
  }
  // Plain deletes without tombstones of their own; the cleared owner's tombstone is left by the
  // last step.
  for (const std::string_view sql :
       {std::string_view("DELETE FROM backup_objects WHERE owner_id = ?1"),
        std::string_view("DELETE FROM backup_catalogs WHERE owner_id = ?1"),
        std::string_view("DELETE FROM backup_key_shares WHERE owner_id = ?1")}) {
    if (auto deleted = connection.run(sql, cleared); !deleted) {
      return deleted;
    }
  }
  if (auto books = hand_over_books(transaction, cleared, survivor); !books) {
    return books;
  }
  auto deleted = transaction.delete_with_tombstone(RecordKind::Owner, cleared);
  if (!deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

} // namespace

// The order matters. Sightings come first, so that a device or owner reported now is not judged by
// its old time. Settling precedes expiry, so that a stale holding whose decay is due for a seen
// owner is charged and gone, instead of being handed on as a local decay.
std::expected<OwnerUpkeepCounts, SqliteError> run_owner_upkeep(RecordTransaction& transaction,
                                                               const OwnerUpkeepInput& input,
                                                               std::int64_t stale_before,
                                                               std::int64_t superseded_before,
                                                               std::int64_t decay_period) {
  OwnerUpkeepCounts counts;
  if (auto seen = mark_seen(transaction, input); !seen) {
    return std::unexpected(std::move(seen.error()));
  }
  const std::unordered_set<std::int64_t> seen(input.seen_owner_ids.begin(),
                                              input.seen_owner_ids.end());
  std::int64_t cutoff = 0;
  // With now 1000 and a period of 300 the cutoff is 700. Signed overflow is undefined in C++, so
  // the builtin detects it, and a period too long to subtract falls back to the lowest value,
  // which matches no decay but one started at that very value.
  if (__builtin_sub_overflow(transaction.now(), decay_period, &cutoff)) {
    cutoff = INT64_MIN;
  }
  if (auto settled = settle_decays(transaction, seen, cutoff, counts.settled_decays); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  if (auto expired = expire_stale(transaction, stale_before, counts); !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  if (auto owners =
          remove_stale_owners(transaction, stale_before, superseded_before, counts.owners_removed);
      !owners) {
    return std::unexpected(std::move(owners.error()));
  }
  // Removing an owner can take away the last object with some share hash, so the scan is run just
  // then. Its drops are local, like the other expiries, and join holders_expired.
  if (counts.owners_removed > 0) {
    auto orphans = drop_orphan_holders(transaction, true);
    if (!orphans) {
      return std::unexpected(std::move(orphans.error()));
    }
    counts.holders_expired += *orphans;
  }
  // Tombstones age by the same limit as unseen rows; one with deleted_at equal to stale_before is
  // kept.
  auto purged = transaction.connection().run_counted(
      "DELETE FROM backup_sync_tombstones WHERE deleted_at < ?1", stale_before);
  if (!purged) {
    return std::unexpected(std::move(purged.error()));
  }
  counts.tombstones_purged = static_cast<std::uint64_t>(*purged);
  return counts;
}

// Lists the due owners before clearing any, because clear_owner deletes from the table being read.
// Several due owners of one user are folded in one after another: with 3 and 5 due and 9 free of a
// clear, both end in 9.
std::expected<std::vector<ClearedOwner>, SqliteError>
run_due_clears(RecordTransaction& transaction) {
  VwbConnection& connection = transaction.connection();
  std::vector<std::pair<std::int64_t, std::string>> due;
  {
    auto statement =
        connection.bound("SELECT id, username_key FROM backup_owners WHERE clear_due_at "
                         "IS NOT NULL AND clear_due_at <= ?1 ORDER BY id",
                         transaction.now());
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto walked = each_row(**statement, [&](RowReader& row) -> Step {
      due.emplace_back(row.int64(0), row.text(1));
      return {};
    });
    if (!walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  std::vector<ClearedOwner> cleared;
  for (const auto& [owner, username_key] : due) {
    // The IS NULL test keeps out the due owner itself and any other owner awaiting a clear.
    // superseded_at is not tested, so a superseded owner can be the survivor.
    auto survivor = connection.first_int64(
        "SELECT id FROM backup_owners WHERE username_key = ?1 AND clear_due_at IS NULL ORDER BY "
        "last_seen_at DESC, id DESC LIMIT 1",
        username_key);
    if (!survivor) {
      return std::unexpected(std::move(survivor.error()));
    }
    if (!*survivor) {
      // clear_due_at is left set, so the next call finds this owner again.
      continue; // waits for a survivor
    }
    if (auto done = clear_owner(transaction, owner, **survivor); !done) {
      return std::unexpected(std::move(done.error()));
    }
    cleared.push_back({owner, **survivor});
  }
  // Once after the whole loop is enough, as the objects of every cleared owner are gone by then.
  // The false makes the removals leave tombstones.
  if (!cleared.empty()) {
    if (auto orphans = drop_orphan_holders(transaction, false); !orphans) {
      return std::unexpected(std::move(orphans.error()));
    }
  }
  return cleared;
}

// Judges a holding by its share hash alone, so an object of any owner with that hash keeps it.
// Decays are dealt with before the first delete, while the holdings still exist. The result is 0
// when nothing was orphaned.
std::expected<std::uint64_t, SqliteError> drop_orphan_holders(RecordTransaction& transaction,
                                                              bool local_only) {
  // query_decay_rows is given one value to bind, but this statement has nothing to limit by; ?1 =
  // ?1 uses up the 0 and is true for each row.
  auto orphans = query_decay_rows(
      transaction.connection(),
      "SELECT h.rowid, d.owner_id, h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
      "JOIN backup_devices d ON d.id = h.device_id WHERE ?1 = ?1 AND NOT EXISTS (SELECT 1 FROM "
      "backup_objects o WHERE o.share_hash = h.share_hash)",
      std::int64_t{0});
  if (!orphans) {
    return std::unexpected(std::move(orphans.error()));
  }
  if (auto decayed = start_decays(transaction, RecordKind::Holder, *orphans, local_only);
      !decayed) {
    return std::unexpected(std::move(decayed.error()));
  }
  for (const DecayRow& orphan : *orphans) {
    if (local_only) {
      if (auto deleted = delete_row(transaction.connection(), RecordKind::Holder, orphan.id);
          !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
    } else if (auto deleted = transaction.delete_with_tombstone(RecordKind::Holder, orphan.id);
               !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return orphans->size();
}

} // namespace kestrum::vwb_records
