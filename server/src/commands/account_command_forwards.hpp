#pragma once

// The registered session runtime's forwarded operator commands and its fixed refusals.
//
// Each forwarded kind checks that the requester is still there (where marked), hands
// the client frame to its operation (user_command_operations.hpp) with the requester's
// snapshot, and sends the frames the operation answers. A requester that is gone gets
// the empty list and the operation is not called. Without installed operations every
// kind answers the empty list.
//
//   kind                 frames              operation                 snapshot  route
//    4 AlterPassword     753                 alter_user_password       yes       no
//    5 SetUserLevel      606                 set_user_level_command    yes       yes
//    6 UserKill          610                 kill_user                 yes       yes
//    7 UserMuzzle        622, 623, 8108      muzzle_user               yes       yes
//    8 UserNuke          611                 nuke_user                 yes       yes
//   11 Unregister        8124                unregister_user           yes       no
//   16 UserMessage821    821                 redirect_or_cycle_user    no        -
//   17 UserMessage822    822                 (delivery/user_ping.hpp)  no        -
//   18 BanList           the ban-list types  list_bans                 no        yes
//   88 Whois             603                 handle_whois              no        yes
//
// The route is the event's frame note (event_reply.hpp). A redirect with fewer than three
// words, or a cycle with fewer than two, is not handed on: the requester gets "wrong
// number of arguments" (on the route, or a 404 unless its ERROR notices are off).
//
// Fixed refusals, each one 404 built from the runtime's prepared texts:
//   20 InvalidArgumentsNotice      "Invalid arguments", unless the requester is gone or
//                                  has its ERROR notices off;
//   21 InvalidSpeedNotice          "invalid speed" whenever the requester is there;
//   85 WhoisInvalidArguments       as 20, in the encoding the requester's session records.
//
// All complete with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

// Kinds 4 to 8, 11, 18 and 88: the operation is chosen by the event's kind.
[[nodiscard]] SessionEventHandler run_user_command_forward_event;

// Kinds 16 and 17.
[[nodiscard]] SessionEventHandler run_user_redirect_event;

[[nodiscard]] SessionEventHandler run_invalid_arguments_notice_event;

[[nodiscard]] SessionEventHandler run_invalid_speed_notice_event;

[[nodiscard]] SessionEventHandler run_whois_invalid_arguments_event;

} // namespace kestrum
