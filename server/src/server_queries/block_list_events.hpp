#pragma once

// The block list commands of the registered session runtime, for the requesters the
// executor admits at each kind's row level (the others get "permission denied" there:
// dispatch/level_gate.hpp):
//
//   AllowedList (8122): the (always empty) list of servers remote administrators may link to: only
//       its end, an 8122 echoing the request ('?' for what the code page cannot hold), or "."
//       through a route.
//   ClientBlocklist (8123): the pattern of each enabled client block rule of the stored settings,
//       then an 8123 echoing the request, or through a route "Total: <n> items." ("." for none). A
//       pattern the code page cannot hold is skipped with "KESTRUM_CLIENT_BLOCKLIST_DEGRADED
//       list-row".
//   FilenameBlocklist (8105-8107): on the filename block list (absent: nothing, and
//       "KESTRUM_FILENAME_BLOCKLIST_DEGRADED command runtime-unavailable"). 8105 adds a rule, 8106
//       removes one; neither confirms anything (an empty rule gets "wrong number of arguments"); a
//       one-character rule writes "KESTRUM_FILENAME_BLOCKLIST_REJECTED add single-character-rule",
//       a failed save "KESTRUM_FILENAME_BLOCKLIST_DEGRADED add|remove error=<text>". 8107 lists one
//       8107 "<rule> " per rule and an empty 8107, or through a route "block: <rule>" per rule and
//       "Total: <n> items.".
//
// A requester that is gone gets the empty list. Completes
// with Completed. Edits run on the blocking-work pool.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_allowed_list_event;
[[nodiscard]] SessionEventHandler run_client_blocklist_event;
[[nodiscard]] SessionEventHandler run_filename_blocklist_event;

} // namespace kestrum
