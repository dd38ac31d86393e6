#pragma once

// The global user list of the registered session runtime (GlobalUserList, client message 831),
// for the requesters the executor admits at its row's level (dispatch/level_gate.hpp).
//
// Users are offered in this order: the console user (level Console, address "0.0.0.0",
// client "Console"), the local users of the registry's published directory, the users of
// linked servers (skipped when a local user has the same name, case aside, whether or
// not the local one was listed) and the guild's relayed users (address "0.0.0.0"). A
// user is listed when:
//   - no level was asked for, or its level was (a cloaked user skips this test but is
//     listed only when cloaked users were asked for);
//   - it shares nothing, when only users without shares were asked for;
//   - its address (an IPv4 address as one decimal number, the first octet the lowest
//     byte; 0 for none) matches the address pattern;
//   - its server (lower-cased) matches the server pattern (the request's first word);
//   - its client (lower-cased) matches the client pattern, when one was given.
// Patterns: "*" matches any run of characters.
//
// Each listed user is one 832 "<name> <address>[ <shared>][ <client>][ <server>]" (the
// columns asked for), or a notice through a route; the list ends with an empty 831, or
// ".". A user whose name, client or server the code page cannot hold is left out, and
// "KESTRUM_GLOBAL_USER_LIST_DEGRADED encoding" is written once. A request that does not
// decode, a linked user without a route, or a requester that is gone ends the event
// with RuntimeFailure and no answer (the session then ends with Io). Completes with
// Completed otherwise.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_global_user_list_event;

} // namespace kestrum
