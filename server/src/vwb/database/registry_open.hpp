#pragma once

// Opening "vwb-backup.sqlite" for this process: what the backup service runs once, the
// first time the feature is switched on.
//
// On one connection: the schema version is read (`PRAGMA user_version`); a version
// above kVwbSchemaVersion or below 0 fails with UnknownVersion before anything is
// written. Each missing step then runs in its own BEGIN IMMEDIATE transaction that also
// sets the version, so a failed step leaves the file at the last step committed and the
// next open resumes there; before step 7 drops the legacy tables, rows left in them are
// reported as "KESTRUM_VWB_BACKUP_LEGACY_ROWS_DROPPED server_fragments=<n>
// peer_storage=<n>". Then, each in its own statement: the ledger row with a fresh
// 16-byte ledger key and 32-byte mark key from `random` (a failing source is Random;
// an existing row is kept), the server-storage row, its 16-byte server key where none is
// set yet (never changed once set), and the removal of every catalog upload (uploads cut
// off by a restart are not resumed): "KESTRUM_VWB_BACKUP_STAGED_CLEARED rows=<n>" when
// there were any. That connection is closed, and the device rates are closed
// (rate_closing.hpp) on a new one with the last-alive time and the time constant of the
// main database (read as main_database_rates.hpp says, tolerating its failure);
// "KESTRUM_VWB_BACKUP_RATES_CLOSED rows=<n>" when devices were online.
//
// Blocking. The first error ends the open; what was committed before it stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/database/vwb_registry_error.hpp"

namespace kestrum {

// Fills the bytes with cryptographically secure random values; false when it cannot.
using VwbRandomFill = std::function<bool(std::span<std::uint8_t>)>;

struct VwbRegistryOpenInputs {
  VwbBackupDatabase registry;
  std::filesystem::path main_database_path;
  std::int64_t now = 0;
  VwbRandomFill random; // empty: the system source
};

[[nodiscard]] std::expected<void, VwbRegistryError>
open_vwb_registry(const VwbRegistryOpenInputs& inputs);

} // namespace kestrum
