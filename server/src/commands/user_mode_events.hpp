#pragma once

// The registered session runtime's cloak and user-mode kinds.
//
//   14 Cloak     the 652 frame; its payload, decoded lossily, is the argument: exactly
//                "1" cloaks, exactly "0" uncloaks, anything else toggles.
//                SessionRegistry::set_cloak_state on every terminal of the user, then:
//                  changed        link message 652 "<name> <1|0>" to the linked
//                                 servers, then finish_cloak_change (cloak_change.hpp),
//                                 whose own notice is the reply;
//                  unchanged      ERRCLOAKED (cloak asked) or ERRUNCLOAK;
//                  not permitted  CLOAK_PERMISSION_DENIED with the server's name;
//                these two as a notice through the route, or a 404 that a requester
//                with ERROR notices off does not get;
//                  gone           "KESTRUM_CLOAK_DEGRADED stale-owner", nothing.
//   15 UserMode  the 10203 frame; its payload, decoded lossily, is the mode text:
//                  "HELP" (any ASCII case)  the user-mode help (USER_MODE_HELP_*, the
//                                           full set for Moderator and above), one frame
//                                           per line, whatever the ERROR mode;
//                  empty                    the modes: with a route every mode the user
//                                           may see, "+" shown or "-" hidden, as one
//                                           notice; without one the names of the shown
//                                           modes as one 10203 frame;
//                  anything else            SessionRegistry::apply_user_mode; a change
//                                           goes to the linked servers (link message
//                                           10203 "<name> <text>") and, for a
//                                           registered user, to the account
//                                           ("KESTRUM_USER_MODE_DEGRADED persistence"
//                                           when that fails). Nothing is replied.
// The route is the event's frame note (event_reply.hpp). A requester that is gone gets
// the empty list. Both complete with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_cloak_event;

[[nodiscard]] SessionEventHandler run_user_mode_event;

} // namespace kestrum
