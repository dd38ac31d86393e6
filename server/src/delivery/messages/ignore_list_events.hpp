#pragma once

// IgnoreList, a user's ignore list (client messages 320, 322, 323, 326), answered as a
// frame stream that has already ended:
//   322 name  add: 322 name (added), 325 name (already listed), 324 name (the list is
//             full: a Leech or User holds at most the runtime's ignore limit, 0 = none;
//             Moderators and above have no limit), and 324 name for a name no user can
//             bear (could_be_user_name, runtime/guild_lookups.hpp)
//   323 name  remove: 323 name (removed), 324 name (not listed)
//   326       clear: 326 with the number of names removed
//   320       list: one 321 per name (newest first, written strictly in the session's
//             encoding), then 320 with the count; a name that cannot be written ends
//             the answer there, without the 320
// Names are kept lower-cased (Unicode); the 322, 323, 324 and 325 answers carry the
// name's bytes exactly as sent. A name that does not decode strictly, a requester that
// is gone or a frame that cannot be built answers an empty stream. Completes with
// Completed. Thread-safe.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_ignore_list_event;

} // namespace kestrum
