#pragma once

// The friend list command of the registered session runtime (Friend, client message
// 8115 or ">admin friends"), for the requesters the executor admits at its row's level
// (dispatch/level_gate.hpp). The list is the login authority's:
//
//   list          the heading, each friend's name (an online friend's followed by four
//                 spaces, two tabs and its time online, format_online_duration), and
//                 "."; a name the code page cannot hold is left out. A failed read
//                 writes "KESTRUM_FRIEND_DEGRADED list" and lists none.
//   add, remove   the named registered account is marked or unmarked; when that changed
//                 the list, the operators that follow friend notices are told. The
//                 requester gets no confirmation. An unknown nick gets "Registered user
//                 <nick> was not found." even with ERROR notices off. Failures write
//                 "KESTRUM_FRIEND_DEGRADED account-lookup" or "... mutation".
//   anything else nothing, or for an unknown word the usage (through a route) or "wrong
//                 number of arguments".
//
// Lines are notices on the route or 404s. A requester that is gone gets the empty list.
// Completes with Completed.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] SessionEventHandler run_friend_event;

// Tells the operators that follow friend notices that `actor` made `target` a friend
// (`added`) or no longer one; false when a recipient could not be given the notice.
bool notify_friend_change(const SessionRuntime& runtime, std::string_view actor,
                          std::string_view target, bool added);

// A time online: "m:ss" under an hour, else "h:mm:ss" with the hours taken modulo 24
// (whole days are not shown).
[[nodiscard]] std::string format_online_duration(std::uint64_t seconds);

} // namespace kestrum
