/*
 * Carries one share request from the socket to its answer: room check, gate, hand-over, answer
 * lane. run_session_share_path waits for room among the pending answers, asks share_gate_answer,
 * and then either refuses the frame here or turns it into one runtime event, with the submissions
 * queued behind it folded in. Refused and dropped requests both build their end frame with
 * share_terminal_frame and send it as an already finished stream, so it passes through
 * take_share_answer just as a runtime answer does. The untranscoded frame is kept throughout,
 * since a browse's end frame repeats the client's own bytes.
 */
#include "session/session_share_path.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_line.hpp"
#include "documents/force_enter_settings.hpp"
#include "protocol/extension/xkp_hash.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "protocol/shares/share.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/session_frame_stream.hpp"
#include "session/answer_forwarding.hpp"
#include "session/frame_stream_hand_over.hpp"
#include "session/session_hand_off.hpp"
#include "session/session_waits.hpp"
#include "session/share_frame_transcode.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "shares/runtime/share_session.hpp"
#include "texts/notice_frames.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {

using protocol::Frame;

namespace {

// Compile-time constants, because share_terminal_frame uses the request types as case labels.
constexpr std::uint16_t kShareSearch = protocol::wire(protocol::MessageType::Search);
constexpr std::uint16_t kShareBrowse = protocol::wire(protocol::MessageType::Browse);
constexpr std::uint16_t kShareSearchEnd = protocol::wire(protocol::MessageType::SearchEnd);
constexpr std::uint16_t kShareBrowseEnd = protocol::wire(protocol::MessageType::BrowseEnd);
constexpr std::uint16_t kHashRequest = protocol::wire(protocol::MessageType::XkpHashRequest);
constexpr std::uint16_t kHashResult = protocol::wire(protocol::MessageType::XkpHashLine);

void log_share_command_degraded(const OpenNapSession& session, std::string_view refusal,
                                std::uint16_t message_type) {
  session_line_with_word("KESTRUM_SHARE_COMMAND_DEGRADED", session, refusal)
      .field("message_type", message_type)
      .emit();
}

std::string_view refusal_id(ShareGateAnswer answer) noexcept {
  switch (answer) {
  case ShareGateAnswer::StorageUnavailable:
    return "share-storage-unavailable";
  case ShareGateAnswer::RuntimeUnavailable:
    return "runtime-unavailable";
  case ShareGateAnswer::SessionUnavailable:
    return "session-unavailable";
  case ShareGateAnswer::Accept:
    break;
  }
  // Reached for Accept, which run_session_share_path does not pass on to a refusal.
  return "accepted";
}

// Protocol text 272 as one notice on the frame's route (`note`, a 404 without one),
// strictly in the session's encoding; none without settings or when it cannot be encoded.
std::vector<protocol::SharedBytes>
share_unavailable_notice(const OpenNapSession& session, const std::optional<std::string>& note) {
  if (!session.services.settings_control) {
    return {};
  }
  const ProtocolLanguage language =
      protocol_language(session.services.settings_control->current().protocol_locale);
  const std::string text = render_protocol_text(ProtocolTextKey::SHARE_UNAVAILABLE, language, {});
  // The encoder only borrows the route through a pointer, so the optional has to stay alive in
  // this scope until the call returns; a null pointer stands for a frame without a note.
  const std::optional<NoticeTarget> route =
      note ? std::optional(notice_route_of_note(*note)) : std::nullopt;
  return encode_routed_text_frames(static_cast<std::size_t>(session.max_payload()),
                                   route ? &*route : nullptr, text, session.utf8);
}

// The terminal of a refused `frame`, added to `frames`; a search or browse whose end frame
// cannot be encoded writes its line instead.
void add_share_terminal(const OpenNapSession& session, const Frame& frame,
                        std::vector<protocol::SharedBytes>& frames) {
  std::optional<protocol::SharedBytes> terminal =
      share_terminal_frame(frame, static_cast<std::size_t>(session.max_payload()));
  if (terminal) {
    frames.push_back(std::move(*terminal));
    return;
  }
  // A submission has no end frame by design and a find may lack one too, so a missing terminal is
  // logged only for these two types.
  if (frame.message_type == kShareSearch || frame.message_type == kShareBrowse) {
    session_line(frame.message_type == kShareSearch ? "KESTRUM_SHARE_SEARCH_TERMINAL_DEGRADED"
                                                    : "KESTRUM_SHARE_BROWSE_TERMINAL_DEGRADED",
                 session)
        .field("error", "payload-too-large")
        .emit();
  }
}

// Frames the session answers a share request with itself: they take the request's lane,
// behind the answers still coming there (answer_forwarding.hpp).
boost::asio::awaitable<SessionStep> answer_share_request_here(OpenNapSession& session,
                                                              std::uint16_t request_type,
                                                              std::vector<protocol::SharedBytes> frames) {
  // A refused submission whose storage warning was already given leaves nothing to send, so it
  // does not enter a lane at all.
  if (frames.empty()) {
    co_return SessionStep::Continue;
  }
  FrameStreamReceiver answer = FrameStream::finished(session.wake->executor(), std::move(frames));
  co_return co_await take_share_answer(session, request_type, std::move(answer));
}

boost::asio::awaitable<SessionStep> refuse_share_frame(OpenNapSession& session, const Frame& frame,
                                                       ShareGateAnswer answer,
                                                       std::optional<std::string> note) {
  std::vector<protocol::SharedBytes> frames;
  if (answer == ShareGateAnswer::StorageUnavailable) {
    // share_warned limits both the line and the notice to the first storage refusal of the
    // session. Two refused 100 frames in a row give one line and one notice for the first, and
    // nothing for the second. The flag is set even when the notice turns out empty. Other refusals
    // write their line each time.
    if (!session.share_warned) {
      session.share_warned = true;
      log_share_command_degraded(session, refusal_id(answer), frame.message_type);
      frames = share_unavailable_notice(session, note);
    }
  } else {
    log_share_command_degraded(session, refusal_id(answer), frame.message_type);
  }
  // Appended after the notice, so the client reads the explanation before the end frame of its
  // request.
  add_share_terminal(session, frame, frames);
  co_return co_await answer_share_request_here(session, frame.message_type, std::move(frames));
}

// The runtime dropped a share request unanswered: one line, and for one message its end
// frame, as a refused one gets; the session goes on. A batch of submissions went as one
// event, so it writes one line however many frames it held.
boost::asio::awaitable<SessionStep> answer_unanswered_share_request(OpenNapSession& session,
                                                                    const Frame& frame, bool batch) {
  // Only submissions are ever batched, and they have no end frame, so there is nothing to send
  // here.
  if (batch) {
    session_line("KESTRUM_SHARE_ITEM_SKIPPED", session)
        .field("stage", "batch-item")
        .field("cause", "unanswered")
        .emit();
    co_return SessionStep::Continue;
  }
  session_line("KESTRUM_SHARE_ITEM_SKIPPED", session)
      .field("stage", "response")
      .field("cause", "unanswered")
      .field("message_type", frame.message_type)
      .emit();
  std::vector<protocol::SharedBytes> frames;
  add_share_terminal(session, frame, frames);
  co_return co_await answer_share_request_here(session, frame.message_type, std::move(frames));
}

// The submissions that follow `first` without another frame between them (see the file
// comment), each transcoded.
std::vector<Frame> collect_share_batch(OpenNapSession& session, Frame first) {
  std::vector<Frame> batch;
  batch.push_back(std::move(first));
  // Unpacked frames come before the decoder's bytes. With 100 and 200 unpacked and another 100
  // still in the decoder, the batch takes the first 100 and stops at the 200; returning below
  // while frames remain keeps the decoder's 100 from overtaking that 200.
  while (!session.unpacked_frames.empty() &&
         protocol::is_share_submission_type(session.unpacked_frames.front().message_type)) {
    batch.push_back(transcode_share_frame(session.unpacked_frames.front(), session.utf8));
    session.unpacked_frames.pop_front();
  }
  if (!session.unpacked_frames.empty()) {
    return batch;
  }
  for (;;) {
    // The type is looked at before decoding, because a decoded frame has left the buffer and one
    // of another type would have no place in this batch. No type yet, or a frame still incomplete,
    // ends the batch without waiting for more input.
    const std::optional<std::uint16_t> next = session.io.peek_frame_type();
    if (!next || !protocol::is_share_submission_type(*next)) {
      return batch;
    }
    auto decoded = session.io.decoder.decode();
    if (!decoded || !*decoded) {
      return batch;
    }
    // Frames decoded in this loop are entered in the traffic marks here; type and instant are set
    // together, as a type counts only while its instant is set.
    session.output.traffic.last_received_type = (*decoded)->message_type;
    session.output.traffic.last_received_at = std::chrono::steady_clock::now();
    batch.push_back(transcode_share_frame(**decoded, session.utf8));
  }
}

} // namespace

ShareGateAnswer share_gate_answer(const OpenNapSession& session) {
  const ShareSession* state = session.share_session.get();
  const ShareSessionHandle* shares = state != nullptr ? state->shares() : nullptr;
  // Tested before the missing handle, so a session marked as out of storage is reported that way
  // even when it holds no share. The key and the writer's health are examined only when a share
  // exists; without one the answer is RuntimeUnavailable.
  if (state != nullptr && state->storage_unavailable_mark()) {
    return ShareGateAnswer::StorageUnavailable;
  }
  if (shares != nullptr &&
      (!session.share_session_key || shares->runtime().shared.health->failure())) {
    return ShareGateAnswer::StorageUnavailable;
  }
  if (shares == nullptr) {
    return ShareGateAnswer::RuntimeUnavailable;
  }
  if (!session.accepted_login.armed) {
    return ShareGateAnswer::SessionUnavailable;
  }
  return ShareGateAnswer::Accept;
}

std::optional<protocol::SharedBytes> share_terminal_frame(const Frame& frame,
                                                          std::size_t max_payload) {
  switch (frame.message_type) {
  case kShareSearch: {
    auto encoded = protocol::encode_frame(kShareSearchEnd, std::string_view{}, max_payload);
    return encoded ? std::optional(std::move(*encoded)) : std::nullopt;
  }
  case kShareBrowse: {
    // Echoes the request payload, so the caller must pass the frame as received, not its UTF-8
    // transcoding.
    auto encoded = protocol::encode_frame(kShareBrowseEnd, frame.payload.view(), max_payload);
    return encoded ? std::optional(std::move(*encoded)) : std::nullopt;
  }
  case kHashRequest: {
    // A payload that does not parse as a find has no root to put in the end line, so it gets no
    // terminal.
    const auto root = protocol::parse_find_request(frame.payload.view());
    if (!root) {
      return std::nullopt;
    }
    auto encoded =
        protocol::encode_frame(kHashResult, protocol::format_end_line(*root, 0), max_payload);
    return encoded ? std::optional(std::move(*encoded)) : std::nullopt;
  }
  default:
    return std::nullopt;
  }
}

// Coroutine that borrows `session` and `frame` across its suspensions: both must stay alive until
// it finishes. `note` is taken by value and moved into either the refusal or the event.
boost::asio::awaitable<SessionStep> run_session_share_path(OpenNapSession& session,
                                                           const Frame& frame,
                                                           std::optional<std::string> note) {
  // Waiting comes before the gate, so the gate judges the session as it stands after the wait, not
  // before it.
  if (session.answers.pending() >= kMostPendingAnswers) {
    const SessionStep room = co_await wait_for_answer_room(session);
    if (room != SessionStep::Continue) {
      co_return room;
    }
  }
  const ShareGateAnswer answer = share_gate_answer(session);
  if (answer != ShareGateAnswer::Accept) {
    co_return co_await refuse_share_frame(session, frame, answer, std::move(note));
  }
  ShareCommandContent content;
  content.share_state = session.share_session;
  if (protocol::is_share_submission_type(frame.message_type)) {
    content.frames = collect_share_batch(session, transcode_share_frame(frame, session.utf8));
    // One addition is enough to mark the whole batch: 102 followed by 100 counts as an addition,
    // 102 followed by 110 does not.
    bool addition = false;
    for (const Frame& item : content.frames) {
      addition = addition || protocol::is_share_addition_type(item.message_type);
    }
    // Raised before the hand-over and owned by the event's content, so a later browse of one's own
    // nick can already see this batch as outstanding.
    content.batch_hold = std::make_shared<ShareBatchHold>(
        ShareBatchHold::raise(session.share_session, addition));
  } else {
    const SessionStep held = co_await wait_for_own_share_batches(session, frame);
    if (held != SessionStep::Continue) {
      co_return held;
    }
    // A find travels as the client sent it; the share family as UTF-8.
    content.frames.push_back(frame.message_type == kHashRequest
                                 ? frame
                                 : transcode_share_frame(frame, session.utf8));
  }
  // Must be read before `content` is moved into the event on the next line. A lone submission is
  // no batch: if dropped, its line carries its message type.
  const bool batch = content.frames.size() > 1;
  SessionEvent event(SessionEventKind::ShareCommand, std::move(content));
  event.frame_note = std::move(note);
  std::expected<HandedOverStream, FrameStreamUnanswered> handed =
      co_await hand_over_for_stream(session, std::move(event));
  if (!handed) {
    co_return co_await answer_unanswered_share_request(session, frame, batch);
  }
  // No stream means the hand-over ended early and only its step counts. ShutdownUnchanged ends
  // nothing, so it is turned into Continue; other steps go to the caller unchanged.
  if (!handed->stream) {
    co_return handed->step == SessionStep::ShutdownUnchanged ? SessionStep::Continue : handed->step;
  }
  // The answer comes through the request's lane; the session goes on meanwhile.
  FrameStreamReceiver stream = std::move(*handed->stream);
  co_return co_await take_share_answer(session, frame.message_type, std::move(stream));
}

} // namespace kestrum
