#pragma once

// The configuration variable commands of the registered session runtime, for the
// requesters the executor admits at each kind's row level (dispatch/level_gate.hpp):
//
//   ConfigVariable (810): the first '=' becomes a space, then the text is cut at Unicode white
//       space. No word: every variable as "name = value"; one word: that variable (its name
//       lower-cased), or "No such variable."; two or more (Elite and above, else "permission
//       denied"): the first word's variable is set to the second (later words ignored); a refused
//       change gets "Invalid value.", a made one tells the operators that follow variable changes
//       "<actor> changed <variable> to <value>" and answers nothing. Without a variable store:
//       nothing.
//   RemoteConfigVariable (8126): "<server> words...": the words, prefixed by the channel of the
//       route (or "1"), go to the linked server called <server> through the ping relay; when none
//       takes them, "<server> is offline." naming the server as typed.
//   RemoteConfigVariableAll (8127): all words, with the same prefix, go to every linked server.
//
// Lines are notices on the route, or 404s that a requester with ERROR notices off does
// not get (the offline text always comes). A requester that is gone ends the event with
// RuntimeFailure and no answer. Otherwise completes with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_config_variable_event;
[[nodiscard]] SessionEventHandler run_remote_config_variable_event;

} // namespace kestrum
