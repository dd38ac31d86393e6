#pragma once

// The registered session runtime's account commands of the login service
// (login_account_commands.hpp).
//
//    3 PasswordChange   701, the requester's own new password: change_user_password,
//                       then, by its result:
//                         ChangeUnavailable   the empty list;
//                         ChangeRefused       "Invalid arguments" when the user is told
//                                             (its ERROR notices are on), in the
//                                             channel a '>raw 701' was typed in, else
//                                             as a 404; nothing when not told;
//                         ChangeStored        "password changed": without a route when
//                                             the user is told, with a route as a notice
//                                             through it (hidden when the user is not
//                                             told);
//                       after the reply, and only for ChangeStored, the change goes to the
//                       linked servers (UserCommandOperations::propagate_password_change).
//   10 RegisterAccount  10200: register_user_account, requester first checked.
//   13 Ghost            8120: requester first checked; a payload of a single word (a
//                       name without its password) answers "wrong number of arguments"
//                       through the route (a 404 that an ERROR-off requester does not
//                       get without one) and the command is not called; an empty 8120 and
//                       a name with a password go to LoginAccountCommands::ghost.
//
// A requester that is gone gets the empty list. No password ever reaches a log line. All
// complete with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_password_change_event;

[[nodiscard]] SessionEventHandler run_register_account_event;

[[nodiscard]] SessionEventHandler run_ghost_event;

} // namespace kestrum
