#include "vwb/records/record_lookups.hpp"

#include <utility>

#include "persistence/accounts/online_rate.hpp"
#include "vwb/records/row_reader.hpp"

namespace kestrum::vwb_records {

namespace {

ObjectRow object_of(RowReader& row) {
  return ObjectRow{row.int64(0), row.key16(1), row.optional_key32(2),
                   row.key16(3), row.count(4),  row.count(5)};
}

} // namespace

std::expected<ObjectRow, SqliteError> read_object_row(const Statement& statement) {
  RowReader row(statement);
  ObjectRow object = object_of(row);
  if (auto read = row.finish(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return object;
}

std::expected<std::optional<std::int64_t>, SqliteError>
find_owner(VwbConnection& connection, std::string_view username_key, const BackupKey32& owner_key) {
  return connection.first_int64(
      "SELECT id FROM backup_owners WHERE username_key = ?1 AND owner_key = ?2", username_key,
      as_blob(key_bytes(owner_key)));
}

std::expected<std::optional<DeviceRow>, SqliteError>
find_device(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  return read_first_row(
      connection,
      "SELECT id, provided_bytes, online_rate, rate_online, rate_updated_at FROM backup_devices "
      "WHERE owner_id = ?1 AND pc_id = ?2",
      [](RowReader& row) {
        return DeviceRow{row.int64(0), row.count(1), row.real(2), stored_rate_online(row.int64(3)),
                         row.int64(4)};
      },
      owner_id, as_blob(key_bytes(pc_id)));
}

std::expected<std::optional<std::pair<std::int64_t, BackupKey16>>, SqliteError>
device_owner_and_pc(VwbConnection& connection, std::int64_t device_id) {
  return read_first_row(
      connection, "SELECT owner_id, pc_id FROM backup_devices WHERE id = ?1",
      [](RowReader& row) { return std::pair{row.int64(0), row.key16(1)}; }, device_id);
}

std::expected<std::optional<ObjectRow>, SqliteError>
find_object(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& object_key) {
  return read_first_row(
      connection,
      "SELECT id, object_key, share_hash, pc_id, size_bytes, required_count FROM backup_objects "
      "WHERE owner_id = ?1 AND object_key = ?2",
      object_of, owner_id, as_blob(key_bytes(object_key)));
}

} // namespace kestrum::vwb_records
