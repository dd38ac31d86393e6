#pragma once

// Device online rates moved forward when a device's state changes, by the online-rate
// rule (project_stored_online_rate): the state recorded at the last update is taken to
// have lasted until now. The settled time never goes back (max of now and the stored
// time) and storage_seen_at takes it too; every update stamps the device so the rate
// replicates. In the caller's RecordTransaction; the first SQLite error is returned.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_lookups.hpp"
#include "vwb/records/record_transaction.hpp"

namespace kestrum::vwb_records {

// The device as read, now observed `online_now`.
[[nodiscard]] std::expected<void, SqliteError> update_device_rate(RecordTransaction& transaction,
                                                                  const DeviceRow& device,
                                                                  bool online_now,
                                                                  std::uint32_t rate_period_days);

// Each (owner id, pc_id) device recorded online is brought to now as online and recorded
// offline; the others are skipped. The number updated.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
mark_devices_offline(RecordTransaction& transaction,
                     std::span<const std::pair<std::int64_t, BackupKey16>> devices,
                     std::uint32_t rate_period_days);

} // namespace kestrum::vwb_records
