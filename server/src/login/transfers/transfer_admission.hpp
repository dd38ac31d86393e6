#pragma once

// P2pDelivery: a well-formed transfer request (203, 500, 608 or 609) of a
// logged-in user, admitted and handed to the transfer relay (delivery/transfers/transfer_request.hpp).
//
//   1. A download (203, 500) while the user's initial shares are still being registered
//      (the tracked-session set): 609 echoing the request's payload, then 404 with text
//      273. A 203 must then meet the share requirement of the browse queue
//      (share_requirement.hpp): a refusal for too little size, or for both, is one 404
//      ("Download denied: ..."); one for too few files is one 404 too, unless the user has
//      switched the ERROR user mode off (then nothing). A 500 does not pass the gate.
//   2. Whether the user's account is on the friend list (the points exemption).
//   3. The relay; a flood verdict it leaves is enforced (transfer_flood_enforcement.hpp,
//      reason "download flood") and the demotion notice, if any, follows the relay's
//      frames.
// The event is abandoned (its reply dropped, which ends the session with Io, as for any
// event left unanswered) when a reply of step 1 cannot be built, when the share gate
// could not be evaluated, and when the relay gives no reply. Completes with Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_p2p_delivery_event;

} // namespace kestrum
