#pragma once

// Figures the registry reports outward: the status cell of the server's own storage
// participant and the counts of one owner pass. Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "vwb/records/owner_upkeep.hpp"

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

// What one owner pass did: the upkeep's counts, the staged catalog uploads pruned and the
// owner clears that came due.
struct VwbSweepCounts {
  vwb_records::OwnerUpkeepCounts upkeep;
  std::uint64_t uploads = 0;
  std::uint64_t cleared = 0;
  friend bool operator==(const VwbSweepCounts&, const VwbSweepCounts&) = default;
};

} // namespace kestrum
