#pragma once

// The registered session runtime's kinds that ask where another user is:
//
//   19 Hotlist      the 207, 208 or 303 frame; its whole payload, decoded strictly in
//                   the session's encoding, is the nick (operation 0 add with
//                   acknowledgement for 207, 1 add silently for 208, 2 remove for 303).
//                   An add of a name that is not usable (hotlist_name_accepted) answers
//                   302 with the payload as sent for 207 and nothing for 208. A usable
//                   one is added to the requester's hotlist (the runtime's hotlist
//                   limit; moderators have none): 207 answers 301 with the payload, and
//                   when the user is online a 209 (payload, space, link speed) follows
//                   for 207 and 208 alike; a name already listed or a full list answers
//                   nothing. A remove answers nothing. A requester that is gone writes
//                   "KESTRUM_HOTLIST_DEGRADED stale-owner".
//   22 UserSpeed    the 600 frame, whose whole payload (decoded lossily) is the nick:
//                   601 (the name as the server holds it, space, link speed) when the
//                   user is online here, behind a link or relayed by the guild; else the
//                   not-online 404 (prefix, nick, suffix), nothing for a requester with
//                   ERROR notices off.
//                   "KESTRUM_USER_SPEED_DEGRADED response-encoding" when the name has no
//                   form in the requester's encoding.
//   23 WhichServer  the 10119 frame, the nick likewise; Moderator and above (others get
//                   PERMISSION_DENIED_BODY): USER_SERVER with this server's name for a
//                   local user, or the name of the linked server whose route the user is
//                   behind (nothing when that route names none); a user online nowhere
//                   gets the not-online notice. Notices follow the event's route; the
//                   answer itself ignores the ERROR mode.
// All complete with Completed; a requester that is gone gets the empty list.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// A user's display name and link speed wherever the server sees it: a local session,
// a user behind a link, a user the guild relays.
struct UserLinkSpeed {
  std::string name;
  std::uint8_t link_speed = 0;
};
[[nodiscard]] std::optional<UserLinkSpeed> user_link_speed(const SessionRuntime& runtime,
                                                           std::string_view nick);

// Whether `name` may be listed in a hotlist: a valid user name (in the process-wide
// name mode) that is not reserved, or, while the guild runtime is present, a name the
// guild accepts.
[[nodiscard]] bool hotlist_name_accepted(const SessionRuntime& runtime, std::string_view name);

// The name of the server a nick is on: this server's for a local user, the linked
// server's for a user behind a link (none when its route names none); `online` false
// when the user is online nowhere.
struct ServerOfUser {
  bool online = false;
  std::optional<std::string> server;
};
[[nodiscard]] ServerOfUser locate_server_of(const SessionRuntime& runtime, std::string_view nick);

[[nodiscard]] SessionEventHandler run_hotlist_event;

[[nodiscard]] SessionEventHandler run_user_speed_event;

[[nodiscard]] SessionEventHandler run_which_server_event;

} // namespace kestrum
