#pragma once

// The records of the periodic owner pass: upkeep (what was seen, superseding, settling
// decays that ran their period, expiring what was not seen for too long, purging old
// tombstones) and the clears that came due. Expiries follow time rules every linked
// server applies by itself, so they are plain deletes whose decays are local; settlements,
// clears and merges cannot be derived elsewhere and leave tombstones and changes.
// In the pass's RecordTransaction; the first SQLite error ends the operation.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/record_transaction.hpp"

namespace kestrum::vwb_records {

inline constexpr std::int64_t kOwnerStaleSeconds = 7'776'000;      // 90 days
inline constexpr std::int64_t kSupersededStaleSeconds = 2'592'000; // 30 days

struct OnlineDevice {
  BackupKey16 pc_id{};
  std::int64_t owner_id = 0;
  bool storage = false;
};

// What the registry saw since the previous pass.
struct OwnerUpkeepInput {
  std::vector<std::int64_t> seen_owner_ids;
  std::vector<std::pair<std::int64_t, BackupKey16>> storage_seen;
  std::vector<std::pair<std::int64_t, BackupKey16>> pc_seen;
  std::vector<OnlineDevice> online_devices;
};

struct OwnerUpkeepCounts {
  std::uint64_t settled_decays = 0;
  std::uint64_t holders_expired = 0;
  std::uint64_t devices_expired = 0;
  std::uint64_t fragments_expired = 0;
  std::uint64_t owners_removed = 0;
  std::uint64_t tombstones_purged = 0;
  friend bool operator==(const OwnerUpkeepCounts&, const OwnerUpkeepCounts&) = default;
};

struct ClearedOwner {
  std::int64_t cleared_owner_id = 0;
  std::int64_t survivor_id = 0;
  friend bool operator==(const ClearedOwner&, const ClearedOwner&) = default;
};

// Decays settle only for owners in `seen_owner_ids` (not those of online devices), when
// they started at or before now - decay_period; holdings, devices and absent fragments
// expire when seen (or absent since) before `stale_before`; a superseded owner without a
// pending clear expires when superseded before `superseded_before`, any other when last
// seen before `stale_before`.
[[nodiscard]] std::expected<OwnerUpkeepCounts, SqliteError>
run_owner_upkeep(RecordTransaction& transaction, const OwnerUpkeepInput& input,
                 std::int64_t stale_before, std::int64_t superseded_before,
                 std::int64_t decay_period);

// Carries out each clear due by now whose user has a survivor (the most recently seen
// record without a pending clear): devices move or merge into the survivor's, the cleared
// owner's backups go, its counters, tallies and decay rows pass to the survivor, and it is
// deleted with a tombstone. A due owner without a survivor waits. In id order.
[[nodiscard]] std::expected<std::vector<ClearedOwner>, SqliteError>
run_due_clears(RecordTransaction& transaction);

// Removes every holding whose share hash no object carries any more (running decays handed
// on); local: plain deletes and local decays. The number removed.
[[nodiscard]] std::expected<std::uint64_t, SqliteError>
drop_orphan_holders(RecordTransaction& transaction, bool local_only);

} // namespace kestrum::vwb_records
