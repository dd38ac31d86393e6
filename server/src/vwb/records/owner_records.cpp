#include "vwb/records/owner_records.hpp"

#include <string>
#include <utility>

#include "vwb/records/device_records.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

std::expected<std::int64_t, SqliteError>
touch_owner(RecordTransaction& transaction, std::string_view username_key,
            const BackupKey32& owner_key, const std::optional<std::string>& credential_id) {
  VwbConnection& connection = transaction.connection();
  auto found = find_owner(connection, username_key, owner_key);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  std::int64_t id = 0;
  if (*found) {
    id = **found;
    if (auto seen =
            connection.run("UPDATE backup_owners SET last_seen_at = ?2, credential_id = "
                           "COALESCE(?3, credential_id), superseded_at = NULL WHERE id = ?1",
                           id, transaction.now(), credential_id);
        !seen) {
      return std::unexpected(std::move(seen.error()));
    }
    if (auto stamped = transaction.stamp(RecordKind::Owner, id); !stamped) {
      return std::unexpected(std::move(stamped.error()));
    }
  } else {
    auto inserted = connection.first_int64(
        "INSERT INTO backup_owners (username_key, owner_key, credential_id, last_seen_at, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?4) RETURNING id",
        username_key, as_blob(key_bytes(owner_key)), credential_id, transaction.now());
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    if (!*inserted) {
      return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
    }
    id = **inserted;
    if (auto stamped = transaction.stamp_inserted(RecordKind::Owner, id); !stamped) {
      return std::unexpected(std::move(stamped.error()));
    }
  }
  if (auto superseded = supersede_other_owners(transaction, username_key, id); !superseded) {
    return std::unexpected(std::move(superseded.error()));
  }
  return id;
}

std::expected<void, SqliteError> supersede_other_owners(RecordTransaction& transaction,
                                                        std::string_view username_key,
                                                        std::int64_t keep_id) {
  auto ids = query_ids(transaction.connection(),
                       "UPDATE backup_owners SET superseded_at = ?3 WHERE username_key = ?1 AND "
                       "id <> ?2 AND superseded_at IS NULL RETURNING id",
                       username_key, keep_id, transaction.now());
  if (!ids) {
    return std::unexpected(std::move(ids.error()));
  }
  return transaction.stamp_each(RecordKind::Owner, *ids);
}

std::expected<std::optional<RecentOwner>, SqliteError>
pick_recent_owner(VwbConnection& connection, std::string_view username_key,
                  const std::function<bool(std::int64_t)>& is_active, std::int64_t now) {
  auto statement = connection.bound(
      "SELECT id, owner_key, last_seen_at FROM backup_owners WHERE username_key = ?1",
      username_key);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::optional<RecentOwner> best;
  std::pair<std::int64_t, std::int64_t> best_key{};
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    const std::int64_t id = row.int64(0);
    const BackupKey32 key = row.key32(1);
    std::int64_t seen = row.int64(2);
    if (is_active && is_active(id)) {
      seen = std::max(seen, now);
    }
    if (!best || std::pair(seen, id) > best_key) {
      best = RecentOwner{id, key};
      best_key = {seen, id};
    }
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return best;
}

std::expected<std::set<std::int64_t>, SqliteError>
owners_with_devices(VwbConnection& connection, std::span<const std::int64_t> owner_ids) {
  std::set<std::int64_t> owning;
  if (owner_ids.empty()) {
    return owning;
  }
  // One read over the whole list: the callers pass every bound owner.
  const std::string list = json_id_list(owner_ids);
  auto ids = query_ids(connection,
                       "SELECT DISTINCT owner_id FROM backup_devices WHERE owner_id IN (SELECT "
                       "value FROM json_each(?1))",
                       list);
  if (!ids) {
    return std::unexpected(std::move(ids.error()));
  }
  owning.insert(ids->begin(), ids->end());
  return owning;
}

std::expected<std::optional<std::int64_t>, SqliteError>
cancel_owner_clear(RecordTransaction& transaction, std::int64_t owner_id) {
  VwbConnection& connection = transaction.connection();
  auto pending = connection.first_row(
      "SELECT clear_requested_at FROM backup_owners WHERE id = ?1 AND clear_due_at IS NOT NULL",
      owner_id);
  if (!pending || !*pending) {
    return pending ? std::expected<std::optional<std::int64_t>, SqliteError>(std::nullopt)
                   : std::unexpected(std::move(pending.error()));
  }
  RowReader row(***pending);
  const std::optional<std::int64_t> requested_at = row.optional_int64(0);
  if (auto read = row.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  pending->reset();
  if (auto cancelled = connection.run(
          "UPDATE backup_owners SET clear_requested_at = NULL, clear_due_at = NULL WHERE id = ?1",
          owner_id);
      !cancelled) {
    return std::unexpected(std::move(cancelled.error()));
  }
  if (auto stamped = transaction.stamp(RecordKind::Owner, owner_id); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }
  return requested_at;
}

std::expected<std::vector<std::int64_t>, SqliteError>
request_owner_clears(RecordTransaction& transaction, std::string_view username_key,
                     std::int64_t keep_owner_id, const BackupKey16& pc_id, std::int64_t grace) {
  VwbConnection& connection = transaction.connection();
  auto others = query_ids(connection,
                          "SELECT id FROM backup_owners WHERE username_key = ?1 AND id <> ?2 "
                          "ORDER BY id",
                          username_key, keep_owner_id);
  if (!others) {
    return others;
  }
  std::int64_t due = 0;
  if (__builtin_add_overflow(transaction.now(), grace, &due)) {
    due = INT64_MAX;
  }
  for (const std::int64_t id : *others) {
    auto set = connection.run_counted("UPDATE backup_owners SET clear_requested_at = ?2, "
                                      "clear_due_at = ?3 WHERE id = ?1 AND clear_due_at IS NULL",
                                      id, transaction.now(), due);
    if (!set) {
      return std::unexpected(std::move(set.error()));
    }
    if (*set > 0) {
      if (auto stamped = transaction.stamp(RecordKind::Owner, id); !stamped) {
        return std::unexpected(std::move(stamped.error()));
      }
    }
    auto device =
        connection.first_int64("SELECT id FROM backup_devices WHERE owner_id = ?1 AND pc_id = ?2",
                               id, as_blob(key_bytes(pc_id)));
    if (!device) {
      return std::unexpected(std::move(device.error()));
    }
    if (*device) {
      if (auto moved = move_device(transaction, **device, pc_id, keep_owner_id); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
  }
  return others;
}

} // namespace kestrum::vwb_records
