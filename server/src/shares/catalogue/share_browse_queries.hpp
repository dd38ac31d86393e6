#pragma once

// The share catalogue's reads of one session's share and of an owner's files, members
// of ShareStorage (share_storage.hpp), run like the other reads
// (share_reader_queries.hpp): one reader per call, every failure recorded in the
// catalogue's health, nothing returned of what was read before a failure. All four
// statements go through the connection's statement cache.
//
//   browse_session    the session's visible files in created_sequence order: counted,
//                     not duplicates, and nothing of a detached session (empty owner
//                     key); an unknown session gives an empty list. Only rows after the
//                     cursor `after` (0: from the start), so a caller reads a long browse
//                     page by page. Stepping stops after `limit` rows, so a browse never
//                     reads more than its caller sends. "prepare-browse" (fallback
//                     schema), "query-browse", "read-browse".
//   share_holders     the sessions of an owner that hold a file of that name, counted,
//                     uncounted or duplicate, in row order (duplicates kept).
//                     "prepare-holders" (fallback schema), "query-holders",
//                     "read-holders".
//   holder_root       the root recorded for the owner's file by the session with the
//                     lowest session key among those that have one; none without.
//                     "prepare-holder-root" (fallback schema), "query-holder-root",
//                     "convert-holder-root" (a stored root that is not 32 bytes).
//   find_root_shares  the root search: every counted, non-duplicate file with the name
//                     of a file that has the root, in any session of that file's owner,
//                     when the owner is neither the requester nor detached; after the
//                     cursor in created_sequence order, at most `limit` rows; the next
//                     cursor is the last row's. No watermark. "prepare-find-root"
//                     (fallback schema), "convert-find-cursor" / "convert-find-limit" (a
//                     value above 2^63 - 1), "query-find-root", "read-find-root".
// Blocking (SQLite); any thread.

#include <string_view>

namespace kestrum {

// The session browse (kSelectSessionBrowse) after a cursor, ?3: the same rows in the same
// order from the next page on.
inline constexpr std::string_view kSelectSessionBrowseAfter =
    "SELECT s.created_sequence, s.filename, s.size, s.media_class, s.bitrate, s.frequency, "
    "s.duration FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key "
    "WHERE ss.session_instance=?1 AND ss.session_generation=?2 AND ss.owner_key<>x'' AND "
    "s.counted=1 AND s.duplicate=0 AND s.created_sequence>?3 ORDER BY s.created_sequence";

// ?1 owner key, ?2 filename hash, ?3 file name.
inline constexpr std::string_view kSelectShareHolders =
    "SELECT ss.session_instance, ss.session_generation FROM share_sessions AS ss JOIN shares AS "
    "s ON s.session_key=ss.session_key WHERE ss.owner_key=?1 AND s.filename_hash=?2 AND "
    "s.filename=?3";
inline constexpr std::string_view kSelectHolderRoot =
    "SELECT s.root FROM share_sessions AS ss JOIN shares AS s ON s.session_key=ss.session_key "
    "WHERE ss.owner_key=?1 AND s.filename_hash=?2 AND s.filename=?3 AND s.root IS NOT NULL "
    "ORDER BY ss.session_key LIMIT 1";
// ?1 root, ?2 the requester's owner key, ?3 cursor, ?4 limit. The tenth column is the
// bound root, so every row carries it.
inline constexpr std::string_view kSelectRootShares =
    "SELECT DISTINCT v.created_sequence, vss.session_instance, vss.session_generation, "
    "v.filename, v.size, v.media_class, v.bitrate, v.frequency, v.duration, ?1 FROM shares AS "
    "h JOIN share_sessions AS hss ON hss.session_key=h.session_key JOIN share_sessions AS vss ON "
    "vss.owner_key=hss.owner_key JOIN shares AS v ON v.session_key=vss.session_key AND "
    "v.filename_hash=h.filename_hash AND v.filename=h.filename WHERE h.root=?1 AND "
    "hss.owner_key<>?2 AND hss.owner_key<>x'' AND v.counted=1 AND v.duplicate=0 AND "
    "v.created_sequence>?3 ORDER BY v.created_sequence LIMIT ?4";
static_assert(kSelectRootShares.size() == 560);

} // namespace kestrum
