#pragma once

// PublishChunk inside the share writer's round: a range of a session's spooled entries
// applied entry by entry to the catalogue.
//
// An Add inserts the file, or updates it in place when the session shares that name
// already (same created_sequence; size, media and counted flag replaced, its root
// cleared). The session's share_sessions row is created, with the request's owner key
// and no listing or takeover, by its first Add. A Remove deletes the file; a name the
// session does not share is passed over. A refused Add (the admission pass refused it)
// is passed over. A Clear or AttachRoots entry fails the round ("unexpected-spool-
// detail", transaction).
//
// With a listing on the session row at the start, the listing follows every change: an
// added file adds its entry, a replaced one takes the old entry off first, a removed one
// takes its stored entry off; the listing is written once after the last entry.
//
// Duplicates of one owner: a file is a duplicate when another session of the same owner
// already holds a counted primary copy of that name (primary: counted and not a
// duplicate). A new file that is a duplicate is marked so and, when counted, enters its
// session's duplicate counts. Re-publishing a duplicate moves its session's duplicate
// counts by the change; an updated primary copy leaves its siblings alone. Removing a
// primary copy promotes the owner's best duplicate copy elsewhere (counted first, then
// the lowest session key, then the earliest row), and that session's duplicate counts
// drop. When the owner has no other session no sibling statement runs at all.
//
// Whether an Add replaces a stored name is asked of the catalogue only for names that may
// be stored: the chunk takes the filename keys the writer kept for the session
// (share_name_keys.hpp), or else reads those of the session's rows (at most 8 rows per
// entry of the chunk; a larger share probes every name and keeps none), and an Add whose
// key is neither among them nor among the chunk's own inserts is new without a probe. The
// chunk's inserts join the kept keys; a session's first chunk keeps only its own.
//
// The outcome carries the visible delta and count changes of the duplicate moves, never
// a continuation. Step ids: "probe-share-key" and "peek-remove-one" (the row probes),
// "read-name-keys" (the key scan),
// "insert-session-key", "insert-share", "update-share", "probe-sibling",
// "mark-duplicate", "promote-one", "remove-one" (classified); "convert-share-size",
// "listing-before-size", "listing-remove-size", "unexpected-spool-detail" (transaction);
// and the steps of the statements it calls.

#include <expected>

#include "shares/catalogue/share_error.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

[[nodiscard]] std::expected<ShareRequestOutcome, ShareStepFailure>
apply_publish_chunk(ShareBatchContext& context, const share_command::PublishChunk& chunk);

} // namespace kestrum
