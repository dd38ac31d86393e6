#include "session/channel_operation_path.hpp"

#include <variant>

#include "protocol/message_type.hpp"

namespace kestrum {

std::optional<SessionEvent> channel_operation_event_of(const protocol::Frame& frame) {
  using protocol::MessageType;
  using Kind = SessionEventKind;
  const auto whole = [&frame](Kind kind) { return SessionEvent(kind, FrameEventContent{frame}); };
  // Each of these decoders takes its frame by the type alone, parsed or malformed, and
  // the runtime decodes the frame again: the type is the whole choice, and every frame
  // of another type (most of them private messages) passes on without being decoded.
  switch (static_cast<MessageType>(frame.message_type)) {
  case MessageType::ChannelLevel:
    return whole(Kind::ChannelLevel);
  case MessageType::ChannelTopic:
    return whole(Kind::ChannelTopic);
  case MessageType::ChannelLimit:
    return whole(Kind::ChannelLimit);
  case MessageType::ChannelKick:
    return whole(Kind::ChannelKick);
  case MessageType::ChannelInvite:
  case MessageType::ChannelInviteCommand:
    return whole(Kind::ChannelInvite);
  case MessageType::ChannelInviteForget:
    return SessionEvent(Kind::ForgetInvitation, std::monostate{});
  default:
    return std::nullopt;
  }
}

} // namespace kestrum
