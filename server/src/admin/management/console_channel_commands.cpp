/*
 * Runs one channel command as a session event of the console user and gathers the frames it
 * answers with. The text is encoded for the console, wrapped in a frame, and run to its end; the
 * replies are then both delivered to the console and returned. A caller can pass the returned
 * frames to the refusal search to learn whether the command was turned down.
 */
#include "admin/management/console_channel_commands.hpp"

#include <utility>

#include "dispatch/event_operation_table.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/client_message_table.hpp"
#include "runtime/session_event.hpp"
#include "service/console_frame_events.hpp"

namespace kestrum {
namespace {

// The client message a console channel command runs as (its row gives the event).
protocol::MessageType message_of(ConsoleChannelCommand command) {
  using protocol::MessageType;
  switch (command) {
  case ConsoleChannelCommand::Create:
    return MessageType::ChannelCreate;
  case ConsoleChannelCommand::Topic:
    return MessageType::ChannelTopic;
  case ConsoleChannelCommand::Limit:
    return MessageType::ChannelLimit;
  case ConsoleChannelCommand::Level:
    return MessageType::ChannelLevel;
  case ConsoleChannelCommand::Modes:
    return MessageType::ChannelModeChange;
  case ConsoleChannelCommand::Drop:
    // Drop leaves the switch for the final return, which also gives the function a result on every
    // path.
    break;
  }
  return MessageType::ChannelDrop;
}

} // namespace

boost::asio::awaitable<std::optional<std::vector<protocol::SharedBytes>>>
run_console_channel_command(ConsoleCommandContext context, ConsoleChannelCommand kind,
                            std::string text) {
  // This one flag sets both how the text is encoded and how the event is marked, so the two cannot
  // disagree.
  const bool utf8 = context.console.identity.text_encoding == 1;
  const std::uint16_t type = protocol::wire(message_of(kind));
  SessionEvent event(
      client_message_kind(type),
      FrameEventContent{protocol::Frame{
          type, protocol::SharedBytes::freeze(protocol::encode_session_text(utf8, text))}});
  event.session = context.console.handle;
  event.utf8 = utf8;
  // The sending half travels inside the event, and this coroutine keeps the receiving half to read
  // after the event has run.
  auto [sender, receiver] = make_one_shot<SessionReplyBlocks>();
  event.reply = std::move(sender);
  const EventCompletion completion =
      co_await run_event_operation(context.runtime, std::move(event), nullptr);
  if (completion == EventCompletion::RuntimeFailure) {
    co_return std::nullopt;
  }
  // The event has ended: its answer, if any, has been sent.
  std::optional<SessionReplyBlocks> frames;
  (void)receiver.try_take(frames);
  // A command that answered nothing gives an empty list, which callers can tell apart from the
  // empty optional of a runtime failure.
  std::vector<protocol::SharedBytes> replies = frames ? std::move(*frames) : SessionReplyBlocks{};
  // The list is passed as a copy because it is also the return value.
  deliver_console_replies(context, replies, "channel");
  co_return replies;
}

std::optional<std::string> first_channel_refusal(std::span<const protocol::SharedBytes> frames,
                                                 bool utf8) {
  for (const protocol::SharedBytes& frame : frames) {
    const std::optional<ConsoleFrameView> view = read_console_frame(frame.view());
    if (!view || view->message_type != protocol::wire(protocol::MessageType::ErrorMessage)) {
      // Frames that do not read and frames of other types are skipped. An error frame whose text
      // does not decode is passed over too, and the search goes on to the next.
      continue;
    }
    if (std::optional<std::string> text = protocol::decode_session_text(utf8, view->payload)) {
      return text;
    }
  }
  return std::nullopt;
}

} // namespace kestrum
