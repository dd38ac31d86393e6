#pragma once

// The registered session runtime's server-link control kinds.
//
//    9 ServerControl         10100 link, 10101 disconnect, 10110 kill, 10111 remove
//                            (protocol/session/server_control.hpp). In this order:
//                              requester gone           the empty list;
//                              malformed                "wrong number of arguments";
//                              link or disconnect below Admin, kill or remove below
//                              Elite                    "permission denied";
//                              no control handle        link: SERVER_CONTROL_UNAVAILABLE
//                                                       as a 404 whatever the route and
//                                                       the ERROR mode; the others:
//                                                       "No such server.";
//                            then the handle's operation with the host name (decoded
//                            strictly; undecodable bytes give the empty name). A request
//                            carried out is told to the SERVER subscribers among the
//                            operators (SERVER_LINK_REQUESTED, SERVER_DELINK_REQUESTED,
//                            SERVER_KILLED, SERVER_REMOVED) and the requester gets no
//                            reply of its own; a refusal or unknown server is the reply
//                            (SERVER_ALREADY_LINKED, SERVER_NOT_FOUND,
//                            SERVER_CANNOT_DELINK, SERVER_CANNOT_KILL,
//                            SERVER_CANNOT_REMOVE).
//   12 ServerPasswordsReset  8125 (protocol/session/set_server_passwords.hpp): only the console
//                            may reset ("permission denied" for every other level, Elite
//                            included); without the password word "wrong number of
//                            arguments"; without an account store the empty list; else
//                            every stored linked server gets the new password, sealed
//                            (persistence/links/linked_server_passwords.hpp), on the store's
//                            blocking pool, and the reply is SERVER_PASSWORDS_RESET_PREFIX
//                            directly followed by SERVER_PASSWORDS_RESET_SUFFIX, sent
//                            whatever the ERROR mode. A failed store answers the empty
//                            list. Nothing is logged: the password never appears anywhere.
//
// Replies other than the unavailable link go through the event's route (its frame note)
// or, without one, as 404s that a requester with ERROR notices off does not get. Both
// complete with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_server_control_event;

[[nodiscard]] SessionEventHandler run_server_passwords_reset_event;

} // namespace kestrum
