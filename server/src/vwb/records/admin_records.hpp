#pragma once

// The backup figures of the administration's users listing, for every user the registry
// knows, in one pass: one owner row per username key (the greatest effective last-seen
// time, then id; a connected owner counts as seen now), its tallies summed over all
// servers, the bytes its devices store (present fragments only) and what its decaying
// contributions have lost so far. Three grouped queries and maps keyed by owner id, so
// the cost grows with the registry and not with the users listed.
//
// score = floor((P x (accept + alias + assist - restore - deducted) - decayed) / P), where
// decayed sums earned x min(max(now - start, 0), P) over the owner's decaying fragments,
// holdings and decay rows and P is the decay period (at least 1); computed exactly in
// 128 bits and clamped to 64. Blocking; no transaction; the first SQLite error is
// returned as it is.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>

#include "persistence/accounts/backup_figures.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

namespace vwb_records {

// Exact intermediate arithmetic of the scores.
__extension__ typedef __int128 VwbWide;

[[nodiscard]] std::expected<std::map<std::string, BackupFigures>, SqliteError>
admin_records(VwbConnection& connection, const std::set<std::int64_t>& connected_owners,
              std::int64_t now, std::int64_t decay_period);

// The balance formula above for one owner's totals and decay pairs.
[[nodiscard]] std::int64_t backup_score(VwbWide earned_minus_spent, VwbWide decayed,
                                        std::int64_t decay_period) noexcept;
// earned x min(max(now - start, 0), period), exactly.
[[nodiscard]] VwbWide decay_cost(std::int64_t earned, std::int64_t start, std::int64_t now,
                                  std::int64_t decay_period) noexcept;

} // namespace vwb_records
} // namespace kestrum
