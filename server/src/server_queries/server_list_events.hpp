#pragma once

// The server version and server list queries of the registered session runtime:
//
//   ServerVersion (801): the version: "--", this server's version, "--" as three 404s; when the
//       request names a linked server (by host or alias, ASCII case ignored) that the link layer
//       reports, "--", "Server <name>", its version, "--" instead, where <name> is the alias for a
//       Leech or User (the host when the alias is empty) and the host for Moderators and above. A
//       name or version the code page cannot hold leaves the answer empty; an empty answer writes
//       "KESTRUM_SERVER_VERSION_DEGRADED response".
//   ServerConsoleList (8109): this server and each linked server with its console user
//       ("<server> <console>"; through a route "<console>  \t<server>"), ended by an 8109 echoing
//       the request ('?' for what the code page cannot hold) or, through a route,
//       "Total: <n> items.".
//   LinkRoutes (8119): "<server>  \t<alias>" for this server and for each link route of the user
//       directory, then "Total: <n> items.".
//
// Lines are notices on the route or 404s. ServerConsoleList and LinkRoutes are for the
// requesters the executor admits at their rows' level (dispatch/level_gate.hpp). A line of
// either that the code page cannot hold is left out (the total counts the lines sent) and
// "KESTRUM_SERVER_CONSOLE_LIST_DEGRADED encoding" or "KESTRUM_LINK_ROUTES_DEGRADED
// encoding" is written once. For either a requester that is gone ends the event with
// RuntimeFailure and no answer (the session then ends with Io); ServerVersion answers it
// the empty list. Without a link layer the lists hold this server alone.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_server_version_event;
[[nodiscard]] SessionEventHandler run_server_console_list_event;
[[nodiscard]] SessionEventHandler run_link_routes_event;

} // namespace kestrum
