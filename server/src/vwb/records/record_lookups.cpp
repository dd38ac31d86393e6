#include "vwb/records/record_lookups.hpp"

#include <algorithm>
#include <utility>

namespace kestrum::vwb_records {
namespace {

std::expected<std::uint64_t, SqliteError> read_count(const Statement& statement, int column) {
  auto value = statement.read_int64(column);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*value, 0));
}

} // namespace

std::expected<ObjectRow, SqliteError> read_object_row(const Statement& statement) {
  ObjectRow row;
  auto id = statement.read_int64(0);
  if (!id) {
    return std::unexpected(std::move(id.error()));
  }
  row.id = *id;
  auto object_key = read_key16_column(1, statement.read_blob_view(1));
  if (!object_key) {
    return std::unexpected(std::move(object_key.error()));
  }
  row.object_key = *object_key;
  auto share_hash = read_optional_key32_column(2, statement.read_optional_blob_view(2));
  if (!share_hash) {
    return std::unexpected(std::move(share_hash.error()));
  }
  row.share_hash = *share_hash;
  auto pc_id = read_key16_column(3, statement.read_blob_view(3));
  if (!pc_id) {
    return std::unexpected(std::move(pc_id.error()));
  }
  row.pc_id = *pc_id;
  auto size = read_count(statement, 4);
  auto required = read_count(statement, 5);
  if (!size || !required) {
    return std::unexpected(!size ? size.error() : required.error());
  }
  row.size_bytes = *size;
  row.required_count = *required;
  return row;
}

std::expected<std::optional<std::int64_t>, SqliteError>
find_owner(VwbConnection& connection, std::string_view username_key, const BackupKey32& owner_key) {
  return connection.first_int64(
      "SELECT id FROM backup_owners WHERE username_key = ?1 AND owner_key = ?2", username_key,
      as_blob(key_bytes(owner_key)));
}

std::expected<std::optional<DeviceRow>, SqliteError>
find_device(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id) {
  auto found = connection.first_row(
      "SELECT id, provided_bytes, online_rate, rate_online, rate_updated_at FROM backup_devices "
      "WHERE owner_id = ?1 AND pc_id = ?2",
      owner_id, as_blob(key_bytes(pc_id)));
  if (!found || !*found) {
    return found ? std::expected<std::optional<DeviceRow>, SqliteError>(std::nullopt)
                 : std::unexpected(std::move(found.error()));
  }
  const Statement& row = ***found;
  auto id = row.read_int64(0);
  auto provided = read_count(row, 1);
  auto rate = row.read_double(2);
  auto online = row.read_int64(3);
  auto updated = row.read_int64(4);
  if (!id || !provided || !rate || !online || !updated) {
    return std::unexpected(!id         ? id.error()
                           : !provided ? provided.error()
                           : !rate     ? rate.error()
                           : !online   ? online.error()
                                       : updated.error());
  }
  return DeviceRow{*id, *provided, *rate, *online == 1, *updated};
}

std::expected<std::optional<ObjectRow>, SqliteError>
find_object(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& object_key) {
  auto found = connection.first_row(
      "SELECT id, object_key, share_hash, pc_id, size_bytes, required_count FROM backup_objects "
      "WHERE owner_id = ?1 AND object_key = ?2",
      owner_id, as_blob(key_bytes(object_key)));
  if (!found || !*found) {
    return found ? std::expected<std::optional<ObjectRow>, SqliteError>(std::nullopt)
                 : std::unexpected(std::move(found.error()));
  }
  auto row = read_object_row(***found);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  return std::move(*row);
}

} // namespace kestrum::vwb_records
