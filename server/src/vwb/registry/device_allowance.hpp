#pragma once

// How much new backup data one owner's device may place. The exchange is fair by
// construction: a device may keep backups in proportion to the room it offers others,
// less what its units already use on other owners' devices, spread over the overhead
// that the current holder candidates need to be reachable with 99 % confidence. A
// shared unit that enough other online users share too counts as backed up without
// fragments (share usage), and shared files held well enough by others add room (share
// capacity).
//
// The directory lookups (share roots, users' online rates) never fail the computation:
// their failure is one "stage=share-roots" or "stage=share-rates" line and counts as no
// holders. Database errors end it. Under the registry lock, on the caller's connection.

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/vwb_connection.hpp"
#include "vwb/registry/holder_candidates.hpp"
#include "vwb/registry/registry_state.hpp"

namespace kestrum {

inline constexpr std::uint64_t kAllowancePercent = 85;

struct VwbAllowanceFigures {
  std::uint64_t share_capacity = 0;
  std::uint64_t share_usage = 0;
  std::uint64_t base_allowance = 0;
  std::uint64_t fragment_backed = 0;
  std::uint64_t overhead_percent = 0;
  friend bool operator==(const VwbAllowanceFigures&, const VwbAllowanceFigures&) = default;

  // Bytes of new unit data the device may still place: the base allowance and the share
  // capacity that share usage leaves, saturating.
  [[nodiscard]] std::uint64_t room() const noexcept;
};

// The figures of (owner, PC) for a requester whose data port is `requester_port`.
[[nodiscard]] std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::uint16_t requester_port);

// The same figures over `candidates`, the requester's holder candidates as
// `collect_holder_candidates` gives them (a caller that needs the list anyway reads it once).
[[nodiscard]] std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::span<const HolderCandidate> candidates);

// What a pass computing many owners' figures reads once instead of once per owner: every
// served device as a holder candidate and the bound owners that have a device.
struct VwbAllowancePass {
  std::vector<HolderCandidate> candidates;
  std::set<std::int64_t> device_owners;
};

[[nodiscard]] std::expected<VwbAllowancePass, VwbRegistryError>
read_allowance_pass(const VwbStateView& state, const VwbRegistryContext& call,
                    VwbConnection& connection);

// The same figures as above, taken from `pass`; `scratch` holds the requester's candidates.
[[nodiscard]] std::expected<VwbAllowanceFigures, VwbRegistryError>
storage_allowance(const VwbStateView& state, const VwbRegistryContext& call,
                  VwbConnection& connection, std::int64_t owner_id, const BackupKey16& pc_id,
                  std::uint16_t requester_port, const VwbAllowancePass& pass,
                  std::vector<HolderCandidate>& scratch);

// Whether the share of `share_hash` is held well enough by others to count as backed
// up: its registered holders (other owners, not decaying) when an object carries it
// already, else the other owners' sessions that share it now; enough means their online
// rates give a reachable count k with 100 x k at least 150. No holders, a directory
// failure or a failed rate lookup ("stage=share-rates") answer false.
[[nodiscard]] std::expected<bool, VwbRegistryError>
share_is_held(const VwbStateView& state, const VwbRegistryContext& call, VwbConnection& connection,
              std::int64_t owner_id, const BackupKey16& pc_id, const BackupKey32& share_hash);

// floor((85 x provided - 100 x consumed) / overhead), 0 when that is not above 0 or the
// overhead is 0, saturating.
[[nodiscard]] std::uint64_t base_allowance(std::uint64_t provided, std::uint64_t consumed,
                                           std::uint64_t overhead_percent) noexcept;

} // namespace kestrum
