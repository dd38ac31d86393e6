#pragma once

// Runs one kind function of the registered session runtime on an event that carries a
// client frame, and reads back what it answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/one_shot.hpp"
#include "dispatch/event_operation_table.hpp"
#include "protocol/frames/frame.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"

namespace kestrum::testing {

// The frames of the reply (none when the reply was dropped) and the completion.
struct EventReplyRun {
  std::optional<std::vector<DecodedFrame>> frames;
  EventCompletion completion = EventCompletion::RuntimeFailure;
};

using KindFunction = boost::asio::awaitable<EventCompletion> (*)(const SessionRuntime&,
                                                                  HandlerSlotScope*, SessionEvent);

// The operation the executor binds to the event's kind, as a kind function: what the
// runtime runs for an event a session hands over.
inline boost::asio::awaitable<EventCompletion> run_bound_operation(const SessionRuntime& runtime,
                                                                   HandlerSlotScope* slot,
                                                                   SessionEvent event) {
  return start_event_operation(runtime, std::move(event), slot);
}

struct FrameEventInput {
  std::optional<SessionHandle> sender;
  std::uint16_t type = 0;
  std::string payload;
  bool utf8 = true;
  std::optional<std::string> frame_note{};
};

// An event of `kind` carrying the client frame of `input`, from no peer address.
inline SessionEvent frame_event(SessionEventKind kind, const FrameEventInput& input) {
  SessionEvent event(kind, FrameEventContent{protocol::Frame{
                               input.type, protocol::SharedBytes::copy_of(input.payload)}});
  event.session = input.sender;
  event.utf8 = input.utf8;
  event.frame_note = input.frame_note;
  return event;
}

// Gives `event` its reply slot; the receiver reads what the event answers.
inline OneShotReceiver<SessionReplyBlocks> reply_receiver(boost::asio::io_context& io,
                                                          SessionEvent& event) {
  auto [reply, receiver] = make_one_shot<SessionReplyBlocks>(io.get_executor());
  event.reply = std::move(reply);
  return std::move(receiver);
}

// Gives `event` its reply slot, runs `start(event)` (the awaitable of the event's
// completion) to its end, and reads back what the event answered.
template <class Start>
EventReplyRun run_event_reply(boost::asio::io_context& io, SessionEvent event, Start&& start) {
  auto receiver = reply_receiver(io, event);
  EventReplyRun result;
  result.completion = run_coro(io, [&] { return start(std::move(event)); });
  const std::optional<SessionReplyBlocks> sent = run_coro(io, [&] { return receiver.wait(); });
  if (sent) {
    result.frames = decode_frames(*sent);
  }
  return result;
}

inline EventReplyRun run_frame_event(boost::asio::io_context& io, const SessionRuntime& runtime,
                                     KindFunction run, SessionEventKind kind,
                                     const FrameEventInput& input) {
  SessionEvent event = frame_event(kind, input);
  event.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.5"), 4000);
  return run_event_reply(io, std::move(event), [&](SessionEvent taken) {
    return run(runtime, nullptr, std::move(taken));
  });
}

} // namespace kestrum::testing
