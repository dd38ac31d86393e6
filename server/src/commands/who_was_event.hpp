#pragma once

// The registered session runtime's who-was query (WhoWas, client message 10121 with a
// user word): where a user is, or was last seen.
//
// The answer is one 10121 "<name> <address> <server> <time> \"<client>\"" (asked through a
// service pseudo-user: the same text as the service's line) built from, in this order of
// looking:
//   a local user       the profile of its preferred terminal: its login time and client
//                      text;
//   a user behind a    the directory entry and its link's route (no route: no answer):
//   link               the entry's login time and client text;
//   a registered       the account: its last-seen time and the client text "n/a".
//   account
// The address is the user's IPv4 address as a number whose lowest byte is the first
// octet (10.0.0.1 is 16777226), shown only to Moderators and above; others see 0. The
// server is this server's name for Moderators and above and its alias for the rest (for
// a linked user: the route's server name, or its alias, the name when the alias is
// empty). A user whose terminals ignore a requester below Moderator is looked up as if
// it were not online: the requester sees the account form or nothing.
//
// Without an answer the requester gets "User is not currently online." through the
// route (the event's frame note), or a 404 that a requester with ERROR notices off does
// not get. A user word the session's encoding cannot read gets "wrong number of
// arguments" by the same rule; a requester that is gone gets the empty list. A failing
// account lookup writes "KESTRUM_WHO_WAS_DEGRADED account-lookup" and counts as no
// account. Completes with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_who_was_event;

} // namespace kestrum
