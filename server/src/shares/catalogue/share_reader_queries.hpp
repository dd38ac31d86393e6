#pragma once

// The share catalogue's reads outside search and browse, members of ShareStorage
// (share_storage.hpp). Each takes a reader for its own run, runs its statements on the
// reader's connection and gives the reader back; a failure to take the reader is
// returned as it is. Any other failure is recorded in the catalogue's health before it
// is returned (record_share_read_failure), so one failed read disables the catalogue;
// nothing read before the failure is returned. The values read within one call come from
// one connection, without a transaction: a call of several statements can see a round
// the writer committed between two of them.
//
//   link_sync_totals   the visible files and bytes of the whole catalogue, for the
//                      server links' initial sync and the server statistics. Steps
//                      "link-sync-totals"; "link-sync-files" / "link-sync-bytes" for a
//                      negative sum.
//   share_watermark    the highest created_sequence below the word index's backlog
//                      (share_index_backlog; every row without one), 0 without such
//                      rows: searches see only rows up to it, so every row they see is
//                      in the index. "read-share-watermark", "convert-share-watermark".
//   share_size         the size of one named file of one session, none when that
//                      session (that generation) has no such file. "lookup-share-size",
//                      "convert-share-size".
//   generation_counts  the visible totals of many sessions, up to 256 per statement;
//                      sessions without a count row are absent. An empty list takes no
//                      reader (so it succeeds even on a failed or closed catalogue). A
//                      failed chunk fails the call. "prepare-generation-counts",
//                      "query-generation-counts", "read-generation-counts".
//   generation_totals  one session's visible totals, (0, 0) without a count row.
//                      "prepare-generation-totals", "query-generation-totals",
//                      "read-generation-total-count", "read-generation-total-bytes".
//   blocked_counts     uncounted files per session instance, over every generation.
//                      "blocked-counts-prepare", "blocked-counts-row",
//                      "blocked-counts-instance", "blocked-counts-value".
//   vwb_share_roots    the roots of the owners' counted files with the largest size seen
//                      for each (a negative size is read as 0 with the line
//                      "KESTRUM_VWB_BACKUP_DEGRADED stage=share-roots error_id=negative-size
//                      size=<n>"), and the candidate sessions that hold one of them too
//                      (the holders statement runs only with candidates).
//                      "prepare-vwb-roots" and "prepare-vwb-holders" (fallback schema),
//                      "query-vwb-*", "read-vwb-*".
// SQLite failures take the class of classify_sqlite_failure with the fallback transaction
// unless named; a check of the call's own (a negative value, a blob of the wrong length)
// is class transaction. Blocking (SQLite); any thread.

#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage_health.hpp"

namespace kestrum {

// Records the failure's class in `health` (unless a failure is recorded already) and
// returns it as the Storage kind of ShareError.
[[nodiscard]] ShareError record_share_read_failure(ShareStorageHealth& health,
                                                   ShareStepFailure failure) noexcept;

} // namespace kestrum
