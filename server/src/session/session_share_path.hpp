#pragma once

// The share path of a logged-in session: what the driver does with a share-family frame
// (100, 102, 110, 870, 10300, 200, 211) or a 9274 find the extension handler passed on.
//
// The share gate, in order:
//   1. the session's share state says the share storage is out of service, or it holds a
//      share whose writer has failed, or the session has no share-session key: the
//      unavailable-storage path: the first time in the session's life,
//        "KESTRUM_SHARE_COMMAND_DEGRADED user=.. ip=.. share-storage-unavailable
//         message_type=<type>"
//      and protocol text 272 (in the settings' protocol language, written strictly for
//      the session) as a 404, or in the channel the frame was typed in as a 403 from
//      "Server" (its `note`); then, every time, the terminal (below);
//   2. no share (the service has no share runtime): "KESTRUM_SHARE_COMMAND_DEGRADED ..
//      runtime-unavailable message_type=<type>", then the terminal;
//   3. no armed accepted login: the same line with "session-unavailable", then the
//      terminal;
//   4. otherwise the command is handed over.
//
// The terminal of a refused frame: 200 gets an empty 202; 211 gets 213 carrying the
// bytes the client sent (its encoding, not the UTF-8 transcoding); a 9274 find gets one
// 9275 "end <root hex> 0"; submissions get nothing. A frame that cannot be encoded writes
// "KESTRUM_SHARE_SEARCH_TERMINAL_DEGRADED" or "KESTRUM_SHARE_BROWSE_TERMINAL_DEGRADED"
// with the codec error and sends nothing.
//
// Hand-over: a submission collects a batch: the frame, then every submission at the
// front of the session's unpacked frames and, once those are used up, every whole
// submission frame at the front of the decoder's buffer, stopping at the first frame of
// another type or the first incomplete one; each is transcoded to UTF-8. The batch
// raises the share state's counters (the addition counter when it holds a 100, 870 or
// 10300) and carries the hold; a browse of one's own nick first waits for the batches
// handed over before it. The batch (or the one query) goes to the runtime as one kind-78
// event whose answer is a frame stream (frame_stream_hand_over.hpp); the stream joins
// the answer lane of the request's kind and is written to the client as it comes, while
// the session goes on with its other frames (answer_forwarding.hpp): a search that other
// servers answer too holds back only its own results and its 202. What the session
// answers itself (a refusal's notice and terminal, below) takes the same lane, behind
// the answers still coming there. A session with kMostPendingAnswers answers pending
// first waits until one has ended. A request the runtime drops unanswered writes
// "KESTRUM_SHARE_ITEM_SKIPPED user=.. ip=.. stage=response cause=unanswered
// message_type=<type>" and gets the terminal of a refused frame, or, for a batch of
// submissions, "KESTRUM_SHARE_ITEM_SKIPPED user=.. ip=.. stage=batch-item cause=unanswered"
// (one line for the batch); the session goes on.
//
// Runs on the session's task; borrows the record.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/frame.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// Why the gate refused a frame, or none when it takes it.
enum class ShareGateAnswer : std::uint8_t {
  Accept,
  StorageUnavailable,
  RuntimeUnavailable,
  SessionUnavailable,
};

// The gate's decision for the session as it stands (no side effect).
[[nodiscard]] ShareGateAnswer share_gate_answer(const OpenNapSession& session);

// The terminal frame of a refused share request (see the file comment), or none for a
// submission or a 9274 that is not a find. `frame` is the frame as the client sent it.
[[nodiscard]] std::optional<protocol::SharedBytes>
share_terminal_frame(const protocol::Frame& frame, std::size_t max_payload);

// The whole share path for one frame; SessionStep::Continue or a close code. `note` is the
// frame's origin when it did not come from the socket (the channel a raw frame was typed
// in): the event carries it, so the runtime's texts answer there.
[[nodiscard]] boost::asio::awaitable<SessionStep>
run_session_share_path(OpenNapSession& session, const protocol::Frame& frame,
                       std::optional<std::string> note);

} // namespace kestrum
