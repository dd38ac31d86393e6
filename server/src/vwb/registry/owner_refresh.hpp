#pragma once

// Owner refresh: brings the registry database and the session table's indexes in line
// with the live sessions of some owners, inside the caller's transaction, on the
// caller's copy of the table. Three transitions are written: an owner coming online or
// going offline (last seen now), a PC of the owner appearing or disappearing (its share
// holdings seen now), and a device gaining or losing the session that serves its
// storage (the newest session of the owner on that PC that offers bytes).
//
// A device that gains a serving session is told the roots it is expected to hold
// (9352: "part" frames of up to floor((limit - 4) / 65) roots each, at least one, then
// "end <count>") and gets its next proof time; a device that loses it keeps the block
// of a challenge left open, and with `count_disconnects` a challenge left open by a
// session that is gone counts as an unanswered disconnect (the third marks the fragment
// absent). The first failing statement ends the refresh.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vwb/context/vwb_registry_context.hpp"
#include "vwb/database/vwb_registry_error.hpp"
#include "vwb/records/record_transaction.hpp"
#include "vwb/registry/registry_state.hpp"
#include "vwb/registry/status_reports.hpp"

namespace kestrum {

struct VwbOwnerRefresh {
  std::vector<VwbSessionFrames> pushes;
  std::vector<std::int64_t> deleted_devices;
};

[[nodiscard]] std::expected<VwbOwnerRefresh, VwbRegistryError>
refresh_vwb_owner(RecordTransaction& transaction, VwbSessionTable& table,
                  const VwbStateView& state, const VwbRegistryContext& call,
                  std::span<const std::int64_t> owner_ids,
                  const std::optional<SessionHandle>& named, bool count_disconnects);

// The session of the owner on the PC that offers bytes, with the highest generation.
[[nodiscard]] std::optional<SessionHandle>
find_newest_device_session(const VwbSessionTable& table, std::int64_t owner_id,
                           const BackupKey16& pc_id);

// now + max(30, floor(rate x 604800 / fragments)) (rate clamped to 0..1, saturating);
// none without fragments.
[[nodiscard]] std::optional<std::int64_t> next_proof_due(double online_rate,
                                                         std::uint64_t fragments,
                                                         std::int64_t now) noexcept;

// The 9352 frames of `roots` (sorted) for a session whose payload limit is `limit`.
[[nodiscard]] std::vector<protocol::Frame> inventory_push_frames(std::span<const BackupKey32> roots,
                                                                 std::uint64_t limit);

// Drops the pending placements held by the deleted devices (their withdrawn notices
// queued).
void drop_placements_of_devices(VwbRegistryTables& state, std::span<const std::int64_t> devices);

// Extra work of the caller in the refresh's transaction, on the copy, after the refresh.
using VwbRefreshStep = std::function<std::expected<void, VwbRegistryError>(
    RecordTransaction& transaction, const VwbSessionTable& copy)>;

// Copy, then commit: refreshes `owner_ids` on `copy` in one transaction of its own
// (then `step`, when given), commits, publishes the changed records, installs the copy,
// drops the placements held by deleted devices and queues the other sessions' pushes.
// Returns the refresh, whose pushes for `named` are the caller's to send; on a failure
// nothing of the copy is kept.
[[nodiscard]] std::expected<VwbOwnerRefresh, VwbRegistryError>
commit_owner_refresh(VwbRegistryTables& state, const VwbRegistryContext& call,
                     VwbSessionTable copy, std::span<const std::int64_t> owner_ids,
                     const std::optional<SessionHandle>& named, bool count_disconnects,
                     const VwbRefreshStep& step = {});

} // namespace kestrum
