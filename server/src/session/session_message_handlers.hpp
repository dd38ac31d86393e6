#pragma once

// The message handler chain of a logged-in session: `claim_session_message` takes one
// frame that the driver's own paths left, plans it by its row of the client message
// table (session_message_plan.hpp, runtime/client_message_table.hpp) and carries out the
// hand-over to the user's registered session runtime:
//
//   1. Claim. No row claims the frame: none, with no trace (no event, no reply, no
//      line). A malformed 402 or 403: Continue at once.
//   2. Registration gate, as the row says: a session without an armed accepted login
//      (no registry handle) ends with Io (most rows).
//   3. Build the event with a one-shot reply and the common fields: the acting session,
//      the peer address, the text-encoding flag.
//   4. Hand over, raced against the session's signals (session_waits.hpp) as the row's
//      HandOverRace says, in this order: a change of the shutdown watch that leaves it
//      false answers Continue at once and sends nothing (the event is not handed
//      over; a Steady row waits it out); shutting down (or the watch gone) ends with
//      Shutdown; the close signal with Backpressure; a closed event queue with
//      EventQueueClosed; the connection's chores meanwhile with their own reasons (outbox
//      refusal Backpressure, end of stream PeerClosed, a read error Io, too much input
//      Rejected(Framing)).
//   5. Wait for the reply, serving the same chores; here a shutdown change that leaves
//      the flag false is ignored; a reply dropped unanswered ends with Io.
//   6. Send the reply's blocks in order (write_session_frames, one send per block); a
//      failed send ends with its reason and drops the blocks after it.
//   7. Flush, for the rows that say so: write out the local write queue (what arrived
//      in the outbox meanwhile); a failure ends with its reason. Then Continue.
//
// The rows answered by a frame stream instead of a list (the ignore list) have it
// forwarded frame by frame (frame_stream_hand_over.hpp); its end is Continue. A
// channel join or part writes its frames, then releases the notices for the channel's
// other members (exchange_channel_membership_event, session_waits.hpp).
//
// The raw frame command of a 402/403 (see the table) asks the runtime the membership
// question of ChannelMemberName instead, by steps 2 to 5. Its reply names the channel by a
// convention of the reply of frame blocks: an empty list means "not a member" (or no
// such channel, or no answer possible); otherwise the first block holds the channel's
// display name in UTF-8. A name leaves the typed frame in the session's pending raw
// frame (replacing what it held), which the driver takes up as its next frame with the
// name as its frame note; no name drops the text. Either way Continue, nothing sent.
//
// A close code (0 to 17) is the reason the driver ends the session with; the chain
// itself does not run the close sequence (the driver's end is idempotent). Runs on the
// session's task and borrows the record for the whole call.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/frame.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// A claimed frame carried out: its step when it ended in the call (an inline event that
// needed no wait, a frame dropped or refused at once), else the awaitable that carries it
// out, to be awaited at once. Continue: handled, the driver drops the frame and goes on;
// anything else is the close code the driver ends the session with.
using HandlerRun = std::variant<SessionStep, boost::asio::awaitable<SessionStep>>;

// See the file comment. `frame_note` is the origin of a frame that did not come from the
// socket (none for one that did). None when no handler claims the frame (step 1),
// without building anything; the caller then goes on with the frame.
// Steps 1 and 2 happen in the call, and all of an inline event that ends without waiting;
// otherwise the awaitable carries out the rest and keeps nothing of `frame` or
// `frame_note`.
[[nodiscard]] std::optional<HandlerRun>
claim_session_message(OpenNapSession& session, const protocol::Frame& frame,
                      const std::optional<std::string>& frame_note);

} // namespace kestrum
