#pragma once

// How a logged-in session forwards the answers of its pending share requests (the
// answer lanes, answer_lanes.hpp) while it goes on with everything else:
//
//   - a new request's stream (take_share_answer): when its lane holds no other stream,
//     what it has now is written at once, so an answer that is already whole (a
//     refusal, an end frame alone, most local answers) reaches the client before the
//     session reads on, as it always did, and never joins the lane; the rest of it, or
//     the whole stream when its lane is busy, joins the lane;
//   - the rest comes through the logged-in wait (session_routing.hpp), which looks at
//     the lanes after the outbox and the pending replies and forwards the ready frames
//     of one lane's front as one block (forward_answer_block);
//   - every block goes after what waits for the client in the local write queue and the
//     outbox: a message that reached the session before the block's frames were taken
//     is written first. So a linked server's refusal of a search, which comes to the
//     user as a message before that server's end of the search, precedes the 202 that
//     end leads to;
//   - a session with kMostPendingAnswers answers pending waits, before it hands over
//     another share request, until one of them has ended (wait_for_answer_room): it
//     writes their frames and its outbox meanwhile and watches the shutdown and the close
//     signal, but reads nothing more from its client.
//
// Results are SessionStep values: Continue, or the close code that ends the session.
// Runs on the session's task and borrows the record.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_frame_stream.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// The most bytes of frames forwarded as one block.
inline constexpr std::size_t kAnswerBlockBytes = 64 * 1024;

[[nodiscard]] boost::asio::awaitable<SessionStep> take_share_answer(OpenNapSession& session,
                                                                    std::uint16_t request_type,
                                                                    FrameStreamReceiver stream);

[[nodiscard]] boost::asio::awaitable<SessionStep> forward_answer_block(OpenNapSession& session,
                                                                       std::string block);

[[nodiscard]] boost::asio::awaitable<SessionStep> wait_for_answer_room(OpenNapSession& session);

} // namespace kestrum
