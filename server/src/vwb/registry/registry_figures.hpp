#pragma once

// Figures the registry reports outward: the status cell of the server's own storage
// participant and the counts of one owner pass. Plain values.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

// The server's own storage participant as it last reported itself.
struct ServerStorageStatusCell {
  bool present = false;
  std::uint64_t used_bytes = 0;
  std::uint64_t additional_reserved_bytes = 0;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> error_id;
  friend bool operator==(const ServerStorageStatusCell&, const ServerStorageStatusCell&) = default;
};

// What one owner pass did.
struct VwbSweepCounts {
  std::uint64_t settled = 0;
  std::uint64_t holders = 0;
  std::uint64_t devices = 0;
  std::uint64_t fragments = 0;
  std::uint64_t owners = 0;
  std::uint64_t uploads = 0;
  std::uint64_t tombstones = 0;
  std::uint64_t cleared = 0;
  friend bool operator==(const VwbSweepCounts&, const VwbSweepCounts&) = default;
};

} // namespace kestrum
