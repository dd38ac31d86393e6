#include "vwb/records/object_fragments.hpp"

#include <algorithm>

#include "vwb/records/contribution_decay.hpp"
#include "vwb/records/ledger_tallies.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

// Hands on the running decays of `rows` (of `kind`) and deletes each with a tombstone.
std::expected<void, SqliteError> remove_with_decays(RecordTransaction& transaction, RecordKind kind,
                                                    const std::vector<DecayRow>& rows) {
  if (auto decayed = start_decays(transaction, kind, rows, false); !decayed) {
    return decayed;
  }
  for (const DecayRow& row : rows) {
    if (auto deleted = transaction.delete_with_tombstone(kind, row.id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return {};
}

} // namespace

std::expected<std::int64_t, SqliteError>
insert_shared_object(RecordTransaction& transaction, std::int64_t owner_id,
                     const BackupKey16& object_key, const BackupKey32& share_hash,
                     const BackupKey16& pc_id, std::uint64_t size) {
  auto id = transaction.connection().first_int64(
      "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
      "required_count, created_at) VALUES (?1, ?2, 'shared', ?3, ?4, ?5, 0, ?6) RETURNING id",
      owner_id, as_blob(key_bytes(object_key)), as_blob(key_bytes(share_hash)),
      as_blob(key_bytes(pc_id)), bound_amount(size), transaction.now());
  if (!id || !*id) {
    return std::unexpected(id ? SqliteError::of_kind(SqliteError::Kind::NoRows) : id.error());
  }
  if (auto stamped = transaction.stamp_inserted(RecordKind::Object, **id); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return **id;
}

std::expected<bool, SqliteError> share_exists(VwbConnection& connection,
                                              const BackupKey32& share_hash) {
  auto exists =
      connection.first_int64("SELECT EXISTS (SELECT 1 FROM backup_objects WHERE share_hash = ?1)",
                             as_blob(key_bytes(share_hash)));
  if (!exists) {
    return std::unexpected(std::move(exists.error()));
  }
  return exists->value_or(0) != 0;
}

std::expected<std::uint64_t, SqliteError> share_size(VwbConnection& connection,
                                                     const BackupKey32& share_hash) {
  auto size = connection.first_int64(
      "SELECT COALESCE(MAX(size_bytes), 0) FROM backup_objects WHERE share_hash = ?1",
      as_blob(key_bytes(share_hash)));
  if (!size) {
    return std::unexpected(std::move(size.error()));
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(size->value_or(0), 0));
}

std::expected<void, SqliteError> delete_object(RecordTransaction& transaction,
                                               const ObjectRow& object) {
  VwbConnection& connection = transaction.connection();
  auto decaying = query_decay_rows(
      connection,
      "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f "
      "JOIN backup_devices d ON d.id = f.device_id "
      "WHERE f.object_id = ?1 AND f.decay_started_at IS NOT NULL",
      object.id);
  if (!decaying) {
    return std::unexpected(std::move(decaying.error()));
  }
  if (auto decayed = start_decays(transaction, RecordKind::Fragment, *decaying, false); !decayed) {
    return decayed;
  }
  if (auto deleted = transaction.delete_with_tombstone(RecordKind::Object, object.id); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  if (!object.share_hash) {
    return {};
  }
  auto still_shared = share_exists(connection, *object.share_hash);
  if (!still_shared || *still_shared) {
    return still_shared ? std::expected<void, SqliteError>()
                        : std::unexpected(std::move(still_shared.error()));
  }
  auto holders = query_decay_rows(
      connection,
      "SELECT h.rowid, d.owner_id, h.earned_bytes, h.decay_started_at FROM backup_share_holders h "
      "JOIN backup_devices d ON d.id = h.device_id WHERE h.share_hash = ?1",
      as_blob(key_bytes(*object.share_hash)));
  if (!holders) {
    return std::unexpected(std::move(holders.error()));
  }
  return remove_with_decays(transaction, RecordKind::Holder, *holders);
}

std::expected<PlaceOutcome, SqliteError> record_placed_fragment(RecordTransaction& transaction,
                                                                const PlacedFragment& placed) {
  VwbConnection& connection = transaction.connection();
  auto device =
      connection.first_int64("SELECT id FROM backup_devices WHERE id = ?1", placed.device_id);
  if (!device) {
    return std::unexpected(std::move(device.error()));
  }
  if (!*device) {
    return PlaceOutcome::DeviceMissing;
  }
  auto object = find_object(connection, placed.owner_id, placed.object_key);
  if (!object) {
    return std::unexpected(std::move(object.error()));
  }
  std::optional<std::pair<std::int64_t, std::uint8_t>> slot;
  if (*object) {
    slot = std::pair((*object)->id, placed.fragment_index);
  }
  auto duplicate = root_used_elsewhere(connection, placed.device_id, placed.merkle_root, slot);
  if (!duplicate) {
    return std::unexpected(std::move(duplicate.error()));
  }
  if (*duplicate) {
    return PlaceOutcome::DuplicateRoot;
  }
  std::int64_t object_id = 0;
  if (*object) {
    object_id = (*object)->id;
  } else {
    auto inserted = connection.first_int64(
        "INSERT INTO backup_objects (owner_id, object_key, kind, share_hash, pc_id, size_bytes, "
        "required_count, created_at) VALUES (?1, ?2, 'private', NULL, ?3, ?4, 0, ?5) RETURNING id",
        placed.owner_id, as_blob(key_bytes(placed.object_key)), as_blob(key_bytes(placed.pc_id)),
        bound_amount(placed.object_size), transaction.now());
    if (!inserted || !*inserted) {
      return std::unexpected(inserted ? SqliteError::of_kind(SqliteError::Kind::NoRows)
                                      : inserted.error());
    }
    object_id = **inserted;
    if (auto stamped = transaction.stamp_inserted(RecordKind::Object, object_id); !stamped) {
      return std::unexpected(std::move(stamped.error()));
    }
  }
  if (auto replaced = remove_fragment_index(transaction, object_id, placed.fragment_index);
      !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  auto fragment = connection.first_int64(
      "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
      "merkle_root, "
      "created_at, earned_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?4) RETURNING id",
      object_id, static_cast<std::int64_t>(placed.fragment_index), placed.device_id,
      bound_amount(placed.fragment_size), as_blob(key_bytes(placed.merkle_root)),
      transaction.now());
  if (!fragment || !*fragment) {
    return std::unexpected(fragment ? SqliteError::of_kind(SqliteError::Kind::NoRows)
                                    : fragment.error());
  }
  if (auto stamped = transaction.stamp_inserted(RecordKind::Fragment, **fragment); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  if (auto credited = add_tally(transaction, placed.holder_owner_id, TallyKind::Accept,
                                bound_amount(placed.fragment_size));
      !credited) {
    return std::unexpected(std::move(credited.error()));
  }
  return PlaceOutcome::Placed;
}

std::expected<bool, SqliteError>
root_used_elsewhere(VwbConnection& connection, std::int64_t device_id, const BackupKey32& root,
                    std::optional<std::pair<std::int64_t, std::uint8_t>> except) {
  const std::int64_t object_id = except ? except->first : -1;
  const std::int64_t index = except ? except->second : -1;
  auto used = connection.first_int64(
      "SELECT EXISTS (SELECT 1 FROM backup_fragments WHERE device_id = ?1 AND merkle_root = ?2 "
      "AND NOT (object_id = ?3 AND fragment_index = ?4))",
      device_id, as_blob(key_bytes(root)), object_id, index);
  if (!used) {
    return std::unexpected(std::move(used.error()));
  }
  return used->value_or(0) != 0;
}

std::expected<std::vector<std::uint8_t>, SqliteError> fragment_indexes(VwbConnection& connection,
                                                                       std::int64_t object_id) {
  auto indexes = query_ids(
      connection, "SELECT fragment_index FROM backup_fragments WHERE object_id = ?1 ORDER BY 1",
      object_id);
  if (!indexes) {
    return std::unexpected(std::move(indexes.error()));
  }
  std::vector<std::uint8_t> narrow;
  for (const std::int64_t index : *indexes) {
    narrow.push_back(static_cast<std::uint8_t>(index));
  }
  return narrow;
}

std::expected<bool, SqliteError> remove_fragment_index(RecordTransaction& transaction,
                                                       std::int64_t object_id, std::uint8_t index) {
  auto rows = query_decay_rows(
      transaction.connection(),
      "SELECT f.id, d.owner_id, f.earned_bytes, f.decay_started_at FROM backup_fragments f "
      "JOIN backup_devices d ON d.id = f.device_id WHERE f.object_id = ?1 AND f.fragment_index = "
      "?2",
      object_id, static_cast<std::int64_t>(index));
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  if (rows->empty()) {
    return false;
  }
  if (auto decayed = start_decays(transaction, RecordKind::Fragment, *rows, false); !decayed) {
    return std::unexpected(std::move(decayed.error()));
  }
  return transaction.delete_with_tombstone(RecordKind::Fragment, rows->front().id);
}

std::expected<RemoveFragmentOutcome, SqliteError>
remove_object_fragment(RecordTransaction& transaction, const ObjectRow& object,
                       std::uint8_t index) {
  auto indexes = fragment_indexes(transaction.connection(), object.id);
  if (!indexes) {
    return std::unexpected(std::move(indexes.error()));
  }
  if (std::find(indexes->begin(), indexes->end(), index) == indexes->end()) {
    return RemoveFragmentOutcome::NotFound;
  }
  if (object.required_count > 0 && indexes->size() - 1 < object.required_count) {
    return RemoveFragmentOutcome::BelowRequired;
  }
  if (auto removed = remove_fragment_index(transaction, object.id, index); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return RemoveFragmentOutcome::Removed;
}

std::expected<std::uint64_t, SqliteError>
prune_device_fragments(RecordTransaction& transaction, std::int64_t device_id,
                       std::int64_t owner_id, const std::set<BackupKey32>& kept, bool decay) {
  auto statement = transaction.connection().bound(
      "SELECT id, merkle_root, earned_bytes, decay_started_at FROM backup_fragments WHERE "
      "device_id = ?1",
      device_id);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<DecayRow> removed;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    const DecayRow fragment{row.int64(0), owner_id, row.int64(2), row.optional_int64(3)};
    // A root of another length never matches a kept one.
    const std::string root = row.bytes(1);
    BackupKey32 key{};
    const bool whole = root.size() == key.size();
    if (whole) {
      std::copy(root.begin(), root.end(), key.begin());
    }
    if (!whole || !kept.contains(key)) {
      removed.push_back(fragment);
    }
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  for (const DecayRow& fragment : removed) {
    if (decay) {
      if (auto decayed =
              start_decays(transaction, RecordKind::Fragment, std::span(&fragment, 1), false);
          !decayed) {
        return std::unexpected(std::move(decayed.error()));
      }
    } else if (auto charged =
                   add_tally(transaction, owner_id, TallyKind::Deducted, fragment.earned_bytes);
               !charged) {
      return std::unexpected(std::move(charged.error()));
    }
    if (auto deleted = transaction.delete_with_tombstone(RecordKind::Fragment, fragment.id);
        !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
  }
  return removed.size();
}

std::expected<void, SqliteError> credit_assist(RecordTransaction& transaction,
                                               std::int64_t owner_id, std::int64_t source_kind,
                                               std::int64_t fragment_id, std::uint64_t amount) {
  const std::int64_t credit = bound_amount(amount);
  if (auto credited = add_tally(transaction, owner_id, TallyKind::Assist, credit); !credited) {
    return credited;
  }
  if (source_kind != 1) {
    return {};
  }
  auto raised = transaction.connection().run_counted(
      "UPDATE backup_fragments SET earned_bytes = earned_bytes + ?2 WHERE id = ?1", fragment_id,
      credit);
  if (!raised) {
    return std::unexpected(std::move(raised.error()));
  }
  if (*raised == 0) {
    return {};
  }
  return transaction.stamp(RecordKind::Fragment, fragment_id);
}

} // namespace kestrum::vwb_records
