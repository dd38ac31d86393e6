#pragma once

// What the extension settings query learns of the backup-storage exchange: whether this
// server runs a backup service at all, what that service reports of itself, and the
// exchange's totals when they were read for the query. A plain value.

#include <cstdint>
#include <optional>

namespace kestrum {

struct BackupStorageView {
  // False without a backup service: the backup keys then read "none".
  bool service_present = false;
  bool enabled = false;
  bool server_storage_enabled = false;
  std::uint32_t expiry_days = 90;
  // Read only for queries that ask for them (all three or none).
  std::optional<std::uint64_t> total_capacity;
  std::optional<std::uint64_t> total_used;
  std::optional<std::uint64_t> participants;

  friend bool operator==(const BackupStorageView&, const BackupStorageView&) = default;
};

} // namespace kestrum
