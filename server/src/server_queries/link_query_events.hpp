#pragma once

// The link queries and pings of the registered session runtime, answered through the
// runtime's LinkQueryService and ServerPingRelay (absent: no linked servers):
//
//   LinkedServerList (10112): the linked servers. Plain: one 10112 "<first> 0 <name> <port> 1" per
//       server and an empty 10112. Within 10 seconds of the requester's login <first> is the via
//       host or this server's name and <name> the host; later <first> is the via alias (else the
//       via host, else this server's alias, written as a payload field: quoted when it holds a
//       space, "" when empty) and <name> the alias (the host when empty). A server whose names the
//       code page cannot hold is left out, and "KESTRUM_LINKED_SERVER_LIST_DEGRADED encoding" is
//       written once: one peer's name does not cost the requester the list (an unanswered event
//       would end the requester's session). Through a route: "no linked servers", or the heading,
//       one line per server ("<name>[ (-><via>)]\t   [id=<id>, ]users=<u>/<f>"; Moderators and
//       above see host:port, the via host and the id) and "Total: <n> linked servers." (below
//       Moderator: ".").
//   PingAll (10120): for the requesters the executor admits at its row's level
//       (dispatch/level_gate.hpp): pings every linked server (the operators with ping notices are
//       told); without targets "ping all servers failed: no linked servers" as a 404. The answers
//       arrive later.
//   ServerPing (750): a ping of this server (its name or alias in any ASCII case, or an all-digit
//       word) is echoed as a 750; another server's goes to the relay, and one no linked server
//       takes gets "server ping failed: no such server". No server word: "Invalid arguments".
//
// Refusals and failures are 404s that a requester with ERROR notices off does not get,
// except the ping-all failure. A requester that is gone gets the empty list. Completes
// with Completed unless stated.

#include <cstdint>
#include <string_view>

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_linked_server_list_event;
[[nodiscard]] SessionEventHandler run_ping_all_event;
[[nodiscard]] SessionEventHandler run_server_ping_event;

// Whether a link list asked at `requested_at` by a user who logged in at `login_time`
// (both Unix seconds) is "recent": under 11 seconds after the login.
[[nodiscard]] constexpr bool recent_login(std::uint64_t requested_at,
                                          std::uint64_t login_time) noexcept {
  return (requested_at > login_time ? requested_at - login_time : 0) < 11;
}

// Whether a ping's server word names this server: its name or alias (ASCII case
// ignored) or a word of digits only.
[[nodiscard]] bool names_this_server(std::string_view word, std::string_view server_name,
                                     std::string_view alias) noexcept;

} // namespace kestrum
