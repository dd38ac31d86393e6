#pragma once

// The walk of the whole backup registry for a newly linked server: the ledger, then every
// owner, device, object, fragment, share holding, owner tally, decay entry with a source
// key, catalog and key share, and last every tombstone, each table in row id order. One
// record per call; the cursor (stage, last row id) is all the walk keeps between calls,
// so no transaction spans the dump: rows that change meanwhile are seen or missed by
// where the cursor stands, and later changes reach the peer by the ordinary publication.
//
// A row deleted between its probe and its load is skipped, as is a tombstone of a kind
// that is not replicated; a row that vanishes while its rowid is read again, and any
// other SQLite error, ends the walk with that error. Blocking, on the caller's
// connection; one cursor for one dump on one thread.

#include <cstdint>
#include <expected>
#include <optional>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/link/link_record.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum {

struct VwbLinkDumpCursor {
  std::uint32_t stage = 0;
  std::int64_t last_key = 0;
};

namespace vwb_records {

// The next record of the walk; none at its end (and at every call after it).
[[nodiscard]] std::expected<std::optional<VwbLinkRecord>, SqliteError>
next_link_dump_record(VwbConnection& connection, VwbLinkDumpCursor& cursor);

} // namespace vwb_records
} // namespace kestrum
