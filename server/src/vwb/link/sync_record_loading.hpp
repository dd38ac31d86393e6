#pragma once

// Loading a changed record for the linked servers: one RecordChange reference in, the
// record as it stands now out (named by natural keys only, never by local row ids), or
// none when the row is gone (a tally, catalog or key share whose owner is gone, a decay
// row without a source key, a tombstone no longer stored). Used after a commit to
// publish its change list and by the link dump for every row it walks.
//
// Reads only, on the caller's connection and its statement cache; never writes and never
// touches a change list. A key column of the wrong length, a fragment index outside 0 to
// 255 or a column of the wrong type fails the load with that error. Blocking.

#include <expected>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/record_change.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

[[nodiscard]] std::expected<std::optional<VwbLinkRecord>, SqliteError>
load_sync_record(VwbConnection& connection, const RecordChange& change);

} // namespace kestrum::vwb_records
