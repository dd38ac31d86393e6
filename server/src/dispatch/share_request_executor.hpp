#pragma once

// The share request executor: runs one kind-78 event (ShareCommandContent, a batch of
// share submissions or one search or browse) and answers it with a frame stream that the
// session writes to the client as the frames come.
//
// Submissions, each frame of the batch in order (the answers of all of them in one
// stream, no end frame):
//   - no share runtime: "KESTRUM_SHARE_COMMAND_DEGRADED runtime-unavailable
//     message_type=<type>", nothing answered;
//   - an addition (100, 870, 10300) while sharing is paused: protocol text 271 as 404;
//     removals (102, 110) still apply;
//   - decoding failures: 100 and a malformed 10300 get the invalid-arguments text (266)
//     unless the session is quiet; a 10300 naming "mp3" gets text 274 (nothing when
//     quiet); another 10300 failure logs "generic-media-type", a 102 failure
//     "invalid-remove-filename", an 870 failure "invalid-batch-tuple"; an 870 with refused
//     groups logs "share-tuples-skipped encoding=<n> numeric=<n> token=<n>" and shares
//     the rest;
//   - new files pass the filename block list when it is on: blocked ones are dropped,
//     unless the requester's class may share them (the blocked-file allowance of users,
//     below Admin, or of mods+, in the live share limits): then they go first, as one
//     uncounted batch (kept out of counts, searches and browses), before the clean ones;
//   - the changes go to the session's share spool (AddOne, AddMany, Remove, Clear), only
//     when the event carries the session's share state and its share belongs to the
//     requesting session; otherwise, or when spooling fails, "temporary-store" is logged,
//     unless the requesting session has left the registry meanwhile (a client that shares
//     and disconnects at once: its list ended with it, and nothing is logged).
//     The batch's hold is handed to the spool with its last change. A batch with an
//     addition holds the session's share settle mark (links/session_hooks.hpp) while it
//     runs, which moves a force-enter settle deadline at its start and at its end.
// Queries (200, 211), in order: a user who still owes the login consent: a search gets
//   the empty 202, a browse nothing; Leech: a search gets the empty 202, a browse 213 echoing
//   the nick; a search of a session whose shares are still registering gets text 273 and
//   202; a search of a user below Moderator who fails the force-enter membership gate gets
//   text 66 and 202; no share runtime: the end frame alone; a browse while sharing is
//   paused: text 271 and 213; decoding failures of a search: 266 (not when quiet) or 270,
//   then 202, any other the 202 alone; a browse that does not decode gets 266 (not when
//   quiet); the rest starts (search_browse_start.hpp).
//   A search of a session the registry does not know, a membership gate that cannot be
//   read, a refusal text that cannot be encoded or a share requirement that cannot be
//   evaluated ends the request as ActorClosed: "KESTRUM_SHARE_ITEM_SKIPPED user=<nick>
//   ip=<address> stage=handler cause=ActorClosed message_type=<type>", and the request's
//   end frame alone (202, or 213 echoing the nick). Admitted queries then meet the share
//   requirement of the points settings (login/after_login/share_requirement.hpp; a browse of one's
//   own files is exempt): refused, its text 280 to 282 (operation text 277 or 278) and
//   the end frame. The runtime's interceptor (runtime/share_request_interceptor.hpp) is
//   offered the request before the plain start and may take it.
// A 9274 find starts the hash find (start_hash_find); a payload that is not a find gets
// nothing. A one-message request whose answer cannot be handed over (the session left)
// writes "KESTRUM_SHARE_ITEM_SKIPPED user=<nick> ip=<address> stage=response cause=refused
// message_type=<type>".
//
// Runs on the event's task under the user's handler slot; holds no lock across a wait.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_share_command_event;

} // namespace kestrum
