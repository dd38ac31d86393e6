#include "vwb/records/object_queries.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "persistence/accounts/online_rate.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {
namespace {

// Every row of `sql` with `params`, read by `read_row(RowReader&)` into a list.
template <class T, class ReadRow, class... Params>
std::expected<std::vector<T>, SqliteError> rows_of(VwbConnection& connection, std::string_view sql,
                                                   ReadRow read_row, const Params&... params) {
  auto statement = connection.bound(sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<T> rows;
  auto walked = each_row(**statement, [&](RowReader& row) -> std::expected<void, SqliteError> {
    rows.push_back(read_row(row));
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return rows;
}

std::uint8_t index_of(RowReader& row, int column) {
  return static_cast<std::uint8_t>(row.int64(column));
}

std::expected<std::uint64_t, SqliteError>
count_of(std::expected<std::optional<std::int64_t>, SqliteError> value) {
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(value->value_or(0), 0));
}

} // namespace

std::expected<std::vector<PcObject>, SqliteError>
pc_objects(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  return rows_of<PcObject>(
      connection,
      "SELECT o.size_bytes, o.share_hash, EXISTS (SELECT 1 FROM backup_fragments f WHERE "
      "f.object_id = o.id) FROM backup_objects o WHERE o.owner_id = ?1 AND o.pc_id = ?2",
      [](RowReader& row) {
        return PcObject{row.count(0), row.optional_key32(1), row.flag(2)};
      },
      owner_id, as_blob(key_bytes(pc_id)));
}

std::expected<std::vector<ObjectRow>, SqliteError>
list_objects(VwbConnection& connection, std::int64_t owner_id,
             const std::optional<BackupKey16>& after, std::uint64_t limit) {
  // An empty blob sorts before every stored key.
  const std::string_view start = after ? key_bytes(*after) : std::string_view();
  auto statement = connection.bound(
      "SELECT id, object_key, share_hash, pc_id, size_bytes, required_count FROM backup_objects "
      "WHERE owner_id = ?1 AND object_key > ?2 ORDER BY object_key LIMIT ?3",
      owner_id, as_blob(start), bound_amount(limit));
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<ObjectRow> objects;
  for (;;) {
    auto stepped = (*statement)->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return objects;
    }
    auto object = read_object_row(**statement);
    if (!object) {
      return std::unexpected(std::move(object.error()));
    }
    objects.push_back(std::move(*object));
  }
}

std::expected<std::vector<BackupKey32>, SqliteError>
roots_on_device(VwbConnection& connection, std::int64_t device_id,
                std::span<const BackupKey32> roots) {
  std::vector<BackupKey32> held;
  for (const BackupKey32& root : roots) {
    auto exists = connection.first_int64(
        "SELECT EXISTS (SELECT 1 FROM backup_fragments WHERE device_id = ?1 AND merkle_root = ?2)",
        device_id, as_blob(key_bytes(root)));
    if (!exists) {
      return std::unexpected(std::move(exists.error()));
    }
    if (exists->value_or(0) != 0) {
      held.push_back(root);
    }
  }
  return held;
}

std::expected<std::vector<PresentFragment>, SqliteError>
present_fragments(VwbConnection& connection, std::int64_t object_id) {
  return rows_of<PresentFragment>(
      connection,
      "SELECT f.id, f.fragment_index, f.merkle_root, f.size_bytes, d.owner_id, d.pc_id "
      "FROM backup_fragments f JOIN backup_devices d ON d.id = f.device_id "
      "WHERE f.object_id = ?1 AND f.absent_at IS NULL ORDER BY f.fragment_index",
      [](RowReader& row) {
        return PresentFragment{row.int64(0), index_of(row, 1), row.key32(2),
                               row.count(3), row.int64(4),     row.key16(5)};
      },
      object_id);
}

std::expected<std::vector<FragmentRate>, SqliteError> fragment_rates(VwbConnection& connection,
                                                                     std::int64_t object_id,
                                                                     std::int64_t now,
                                                                     std::uint32_t window_days) {
  return rows_of<FragmentRate>(
      connection,
      "SELECT f.fragment_index, f.absent_at IS NOT NULL, d.online_rate, d.rate_online, "
      "d.rate_updated_at, o.owner_key FROM backup_fragments f JOIN backup_devices d ON d.id = "
      "f.device_id JOIN backup_owners o ON o.id = d.owner_id WHERE f.object_id = ?1 ORDER BY "
      "f.fragment_index",
      [now, window_days](RowReader& row) {
        FragmentRate rate{index_of(row, 0), row.flag(1), 0, {}};
        const double stored = row.real(2);
        const std::int64_t state = row.int64(3);
        rate.online_rate =
            project_stored_online_rate(stored, state, row.int64(4), now, window_days);
        rate.owner_key = row.key32(5);
        return rate;
      },
      object_id);
}

std::expected<std::unordered_map<std::int64_t, std::uint64_t>, SqliteError>
fragment_owner_counts(VwbConnection& connection, std::int64_t object_id) {
  auto rows = rows_of<std::pair<std::int64_t, std::uint64_t>>(
      connection,
      "SELECT d.owner_id, COUNT(*) FROM backup_fragments f JOIN backup_devices d ON d.id = "
      "f.device_id WHERE f.object_id = ?1 GROUP BY d.owner_id",
      [](RowReader& row) { return std::pair(row.int64(0), row.count(1)); }, object_id);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  return std::unordered_map<std::int64_t, std::uint64_t>(rows->begin(), rows->end());
}

std::expected<std::uint64_t, SqliteError>
bytes_on_other_owners(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  return count_of(connection.first_int64(
      "SELECT COALESCE(SUM(f.size_bytes), 0) FROM backup_fragments f JOIN backup_objects o ON o.id "
      "= f.object_id JOIN backup_devices d ON d.id = f.device_id WHERE o.owner_id = ?1 AND "
      "o.pc_id = ?2 AND d.owner_id <> ?1",
      owner_id, as_blob(key_bytes(pc_id))));
}

std::expected<std::vector<BackupKey32>, SqliteError>
pc_fragment_roots(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  auto roots = rows_of<std::string>(
      connection,
      "SELECT f.merkle_root FROM backup_fragments f JOIN backup_devices d ON d.id = f.device_id "
      "WHERE d.owner_id = ?1 AND d.pc_id = ?2 ORDER BY f.merkle_root",
      [](RowReader& row) { return row.bytes(0); }, owner_id, as_blob(key_bytes(pc_id)));
  if (!roots) {
    return std::unexpected(std::move(roots.error()));
  }
  std::vector<BackupKey32> whole;
  for (const std::string& root : *roots) {
    if (root.size() == sizeof(BackupKey32)) {
      BackupKey32& key = whole.emplace_back();
      std::memcpy(key.data(), root.data(), key.size());
    }
  }
  return whole;
}

std::expected<std::vector<DeviceFragment>, SqliteError> device_fragments(VwbConnection& connection,
                                                                         std::int64_t device_id) {
  return rows_of<DeviceFragment>(
      connection,
      "SELECT id, merkle_root, size_bytes, absent_at IS NOT NULL FROM backup_fragments WHERE "
      "device_id = ?1",
      [](RowReader& row) {
        return DeviceFragment{row.int64(0), row.key32(1), row.count(2), row.flag(3)};
      },
      device_id);
}

std::expected<std::int64_t, SqliteError> device_stored_bytes(VwbConnection& connection,
                                                             std::int64_t device_id) {
  auto sum = connection.first_int64("SELECT COALESCE(SUM(size_bytes), 0) FROM backup_fragments "
                                    "WHERE device_id = ?1 AND absent_at IS NULL",
                                    device_id);
  if (!sum) {
    return std::unexpected(std::move(sum.error()));
  }
  return sum->value_or(0);
}

std::expected<UsageTotals, SqliteError> usage_totals(VwbConnection& connection) {
  auto totals = rows_of<UsageTotals>(
      connection,
      "SELECT (SELECT COALESCE(SUM(provided_bytes), 0) FROM backup_devices), (SELECT "
      "COALESCE(SUM(size_bytes), 0) FROM backup_fragments WHERE absent_at IS NULL), (SELECT "
      "COUNT(DISTINCT username_key) FROM backup_owners)",
      [](RowReader& row) {
        return UsageTotals{row.count(0), row.count(1), row.count(2)};
      });
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->empty() ? UsageTotals{} : totals->front();
}

} // namespace kestrum::vwb_records
