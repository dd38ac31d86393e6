/*
 * Takes a local user's channel command from its event, turns the payload into UTF-8 text and hands
 * it, with the message type and the requester's name, to the broadcast towards linked servers.
 */
#include "channels/channel_command_relay.hpp"

#include <utility>

#include "protocol/frames/session_text.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_command_relay.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

boost::asio::awaitable<void> relay_channel_command_to_links(const SessionRuntime& runtime,
                                                            const SessionEvent& event,
                                                            std::string actor) {
  const protocol::Frame* frame = event_frame(event);
  if (frame == nullptr) {
    co_return;
  }
  const std::uint16_t type = frame->message_type;
  // Lossy decoding yields text for a payload with undecodable bytes too, so such a command is
  // still relayed.
  std::string payload = protocol::decode_session_text_lossy(event.utf8, frame->payload.view());
  co_await broadcast_channel_text_to_links(runtime, type, std::move(actor), std::move(payload));
}

} // namespace kestrum
