#pragma once

// The backup-storage settings, kept in the settings section "vwb_backup".
//
// VwbBackupSettings in JSON: an object with the seven keys below (the key names are
// the JSON keys), written compact with the keys in ascending byte order. The document
// itself requires every key and rejects any other (an administration update body is
// read so); only the section read below supplies defaults.
//
//   enabled                 bool    false  the backup-storage feature is on
//   snapshotDirectory       string  ""     directory for registry snapshots; "" none
//   snapshotIntervalHours   u32     24     hours between snapshots
//   snapshotGenerations     u32     7      snapshots kept
//   serverStorageEnabled    bool    false  the server offers storage of its own
//   serverStorageBytes      u64     0      bytes of that storage
//   serverStorageDirectory  string  ""     directory of that storage; "" none
//
// A stored document may also hold thirteen retired keys (kVwbBackupLegacyKeys): reading
// ignores them, writing removes them. Any other foreign key is ignored on reading and
// kept on writing.
//
// Reading (`read_vwb_backup_settings`) is lenient. No row: the defaults, silently. A
// row: the stored object's values replace the defaults key by key (keys outside the
// seven are ignored), and the merged object is decoded; a text that is not a JSON
// object, a value of the wrong type or range (a negative or fractional number, a
// number beyond the field's width, null for a text), or settings that fail
// `validate_vwb_backup_settings` make the whole document unusable: all seven defaults
// and one line "KESTRUM_VWB_BACKUP_SETTINGS_DEGRADED error_id=invalid-document". Only a
// database failure is an error (Storage).
//
// Writing (`write_vwb_backup_settings`) starts from the stored object (an empty one
// when absent or unusable), removes the retired keys, sets the seven keys and upserts
// the section without a revision check (persistence/settings/side_section_store.hpp).
//
// Both run on the caller's connection inside its transaction. The rest is pure.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_document.hpp"
#include "json/json_words.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kVwbBackupSection = "vwb_backup";

// Keys of an earlier form of the document; writing removes them.
inline constexpr std::array<std::string_view, 13> kVwbBackupLegacyKeys{
    "expiryDays",
    "maxUnansweredDisconnects",
    "clearGraceDays",
    "targetBasisPoints",
    "safetyRepairBelowPercent",
    "safetyTrimToPercent",
    "safetyTrimAbovePercent",
    "maxConnections",
    "decayDays",
    "meshAllowancePercent",
    "proofCycleDays",
    "proofReplyTimeoutSecs",
    "permitLifetimeMinutes",
};

struct VwbBackupSettings {
  bool enabled = false;
  std::string snapshot_directory;
  std::uint32_t snapshot_interval_hours = 24;
  std::uint32_t snapshot_generations = 7;
  bool server_storage_enabled = false;
  std::uint64_t server_storage_bytes = 0;
  std::string server_storage_directory;

  friend bool operator==(const VwbBackupSettings&, const VwbBackupSettings&) = default;
  static const JsonDocumentType<VwbBackupSettings>& json_type();
};

// The state the backup-storage service reports, written only (compact, keys in this
// order; a key whose value is absent is left out, never written as null):
//   state                       "disabled" (switched off), "unavailable" (on, but the
//                               registry database is not open; also the answer without a
//                               backup service), "ready" (the registry database is open)
//   errorId                     why the registry failed to open
//   serverStorageErrorId        why the server's storage area could not be reserved
//   serverStorageReservedBytes  bytes reserved for that area, while a reservation exists
//   serverStorageUsedBytes      bytes of it in use, while a reservation exists
//   serverStorageMaxBytes       the most that could be reserved, when known
// The storage values belong to the "ready" state only.
enum class VwbBackupState : std::uint8_t { Disabled, Unavailable, Ready };

template <>
struct JsonWords<VwbBackupState> {
  static constexpr std::array<std::string_view, 3> words{"disabled", "unavailable", "ready"};
};

struct VwbBackupStatus {
  VwbBackupState state = VwbBackupState::Unavailable;
  std::optional<std::string> error_id;
  std::optional<std::string> server_storage_error_id;
  std::optional<std::uint64_t> server_storage_reserved_bytes;
  std::optional<std::uint64_t> server_storage_used_bytes;
  std::optional<std::uint64_t> server_storage_max_bytes;

  friend bool operator==(const VwbBackupStatus&, const VwbBackupStatus&) = default;
  static const JsonDocumentType<VwbBackupStatus>& json_type();
};

// Why the server storage area that a settings value describes could not be reserved: the
// failure's word and, when the disk figures were known, the most the area could have.
struct VwbStorageRefusal {
  std::string error_id;
  std::optional<std::uint64_t> max_bytes;
  friend bool operator==(const VwbStorageRefusal&, const VwbStorageRefusal&) = default;
};

// The first field that breaks a rule, by its JSON key, or none:
//   "snapshotIntervalHours"   0
//   "snapshotGenerations"     0
//   "snapshotDirectory"       white space (Unicode) at either end, or not empty and not
//                             an absolute path of this platform
//   "serverStorageDirectory"  the same two rules
// No upper bound is checked. Also the check of the backup-storage setter and of the
// administration API's backup settings.
[[nodiscard]] std::optional<std::string_view>
validate_vwb_backup_settings(const VwbBackupSettings& settings);

// The stored settings by the reading rules above.
[[nodiscard]] std::expected<VwbBackupSettings, AccountStoreError>
read_vwb_backup_settings(Connection& connection);

// Stores `settings` with `updater` by the writing rules above.
[[nodiscard]] std::expected<void, AccountStoreError>
write_vwb_backup_settings(Connection& connection, const VwbBackupSettings& settings,
                          std::string_view updater);

} // namespace kestrum
