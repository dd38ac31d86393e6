#pragma once

// Departed transfer totals. Users behind links carry download and upload counts their
// own server publishes; when such a user leaves (its server reports the departure, or a
// kill from a link removes it), the directory record disappears, so the counts of
// registered users are written into the account store, where they survive the absence.
//
// For each removed record: a suppressed record contributes nothing; otherwise the totals
// the directory keeps for its nick (without the record's own figures) are stored, all in
// one record_transfer_counts, which keeps the larger of the stored and the given
// counters for the registered account of each nick and leaves other nicks alone. A store
// failure writes "KESTRUM_SERVER_LINK_DEGRADED departed-transfer-totals error=<text>"; it
// does not stop the departures, only their counts are lost.
//
// Blocks on the store (SQLite): call from the blocking pool. Thread-safe.

#include <span>
#include <vector>

#include "delivery/directory/network_user_directory.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

void settle_departed_transfer_totals(const Database& db, const NetworkUserDirectory& directory,
                                     std::span<const NetworkUserView> removed);

// The settled totals of the removed records, in order (suppressed ones and those without
// totals left out), for the link-removal path to store in one go; `include_own` merges
// each record's own figures in.
[[nodiscard]] std::vector<SettledTransferTotals>
collect_departed_transfer_totals(const NetworkUserDirectory& directory,
                                 std::span<const NetworkUserView> removed, bool include_own);

} // namespace kestrum
