#pragma once

// The read-only queries over objects and fragments: paging an owner's objects, a PC's
// objects and fragment roots, an object's present fragments, its fragments' effective
// online rates and per-owner counts, roots a device reports, a device's fragments and
// stored bytes, bytes stored on other owners, and the usage totals. Sizes and counts below
// 0 read as 0; a key of another length fails the read (pc_fragment_roots skips it). Any
// SQLite error ends the query; no partial list is returned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

struct PcObject {
  std::uint64_t size_bytes = 0;
  std::optional<BackupKey32> share_hash;
  bool has_fragments = false;
  friend bool operator==(const PcObject&, const PcObject&) = default;
};

struct PresentFragment {
  std::int64_t id = 0;
  std::uint8_t fragment_index = 0;
  BackupKey32 merkle_root{};
  std::uint64_t size_bytes = 0;
  std::int64_t holder_owner_id = 0;
  BackupKey16 holder_pc_id{};
  friend bool operator==(const PresentFragment&, const PresentFragment&) = default;
};

struct FragmentRate {
  std::uint8_t fragment_index = 0;
  bool absent = false;
  double online_rate = 0; // the holder device's rate brought to the given time
  BackupKey32 owner_key{};
  friend bool operator==(const FragmentRate&, const FragmentRate&) = default;
};

struct DeviceFragment {
  std::int64_t id = 0;
  BackupKey32 merkle_root{};
  std::uint64_t size_bytes = 0;
  bool absent = false;
  friend bool operator==(const DeviceFragment&, const DeviceFragment&) = default;
};

struct UsageTotals {
  std::uint64_t provided_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t owner_names = 0; // distinct username keys
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

[[nodiscard]] std::expected<std::vector<PcObject>, SqliteError>
pc_objects(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);
// Up to `limit` objects with keys after `after` (from the smallest without one), by key.
[[nodiscard]] std::expected<std::vector<ObjectRow>, SqliteError>
list_objects(VwbConnection& connection, std::int64_t owner_id,
             const std::optional<BackupKey16>& after, std::uint64_t limit);
// The given roots the device holds, in input order (repeats kept).
[[nodiscard]] std::expected<std::vector<BackupKey32>, SqliteError>
roots_on_device(VwbConnection& connection, std::int64_t device_id,
                std::span<const BackupKey32> roots);
[[nodiscard]] std::expected<std::vector<PresentFragment>, SqliteError>
present_fragments(VwbConnection& connection, std::int64_t object_id);
[[nodiscard]] std::expected<std::vector<FragmentRate>, SqliteError>
fragment_rates(VwbConnection& connection, std::int64_t object_id, std::int64_t now,
               std::uint32_t window_days);
[[nodiscard]] std::expected<std::unordered_map<std::int64_t, std::uint64_t>, SqliteError>
fragment_owner_counts(VwbConnection& connection, std::int64_t object_id);
// Bytes of the PC's objects on devices of other owners, absent fragments included.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
bytes_on_other_owners(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);
[[nodiscard]] std::expected<std::vector<BackupKey32>, SqliteError>
pc_fragment_roots(VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id);
[[nodiscard]] std::expected<std::vector<DeviceFragment>, SqliteError>
device_fragments(VwbConnection& connection, std::int64_t device_id);
// The sum as read (signed).
[[nodiscard]] std::expected<std::int64_t, SqliteError>
device_stored_bytes(VwbConnection& connection, std::int64_t device_id);
[[nodiscard]] std::expected<UsageTotals, SqliteError> usage_totals(VwbConnection& connection);

} // namespace kestrum::vwb_records
