#pragma once

// The lookups that most record operations start from: owners, devices and objects by
// their natural keys (the generic queries are in row_reader.hpp). Each
// runs on the caller's connection (or that of its RecordTransaction) through its
// statement cache, writes nothing, and returns the first SQLite error unchanged; a
// lookup that finds no row answers none. Blocking.
//
// Rows read strictly: a key blob of another length than its column's is WrongColumnType
// (never truncated or padded); stored sizes and counts below 1 read as 0.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct DeviceRow {
  std::int64_t id = 0;
  std::uint64_t provided_bytes = 0;
  double online_rate = 0;
  bool rate_online = false; // the stored value is 1
  std::int64_t rate_updated_at = 0;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct ObjectRow {
  std::int64_t id = 0;
  BackupKey16 object_key{};
  std::optional<BackupKey32> share_hash; // none for private objects
  BackupKey16 pc_id{};
  std::uint64_t size_bytes = 0;
  std::uint64_t required_count = 0;
  friend bool operator==(const ObjectRow&, const ObjectRow&) = default;
};

// An ObjectRow from the current row of a statement that selected, first, "id, object_key,
// share_hash, pc_id, size_bytes, required_count" (every object query of the record layer).
[[nodiscard]] std::expected<ObjectRow, SqliteError> read_object_row(const Statement& statement);

[[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
find_owner(VwbConnection& connection, std::string_view username_key, const BackupKey32& owner_key);

[[nodiscard]] std::expected<std::optional<DeviceRow>, SqliteError>
find_device(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);

// The owner id and PC id of the device row `device_id`.
[[nodiscard]] std::expected<std::optional<std::pair<std::int64_t, BackupKey16>>, SqliteError>
device_owner_and_pc(VwbConnection& connection, std::int64_t device_id);

[[nodiscard]] std::expected<std::optional<ObjectRow>, SqliteError>
find_object(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& object_key);

} // namespace kestrum::vwb_records
