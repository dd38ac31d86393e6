#include "session/channel_operation_path.hpp"

#include <variant>

#include "protocol/channel_kick_invite.hpp"
#include "protocol/channel_settings.hpp"
#include "protocol/message_type.hpp"

namespace kestrum {

std::optional<SessionEvent> channel_operation_event_of(const protocol::Frame& frame) {
  using Kind = SessionEventKind;
  const auto taken = [](const auto& decoded) { return !decoded.is_not_this_type(); };
  const auto whole = [&frame](Kind kind) { return SessionEvent(kind, FrameEventContent{frame}); };
  if (taken(protocol::decode_channel_level(frame))) {
    return whole(Kind::ChannelLevel);
  }
  if (taken(protocol::decode_topic(frame))) {
    return whole(Kind::ChannelTopic);
  }
  if (taken(protocol::decode_channel_limit(frame))) {
    return whole(Kind::ChannelLimit);
  }
  if (taken(protocol::decode_kick(frame))) {
    return whole(Kind::ChannelKick);
  }
  if (taken(protocol::decode_channel_invite(frame))) {
    return whole(Kind::ChannelInvite);
  }
  if (frame.message_type == protocol::wire(protocol::MessageType::ChannelInviteForget)) {
    return SessionEvent(Kind::ForgetInvitation, std::monostate{});
  }
  return std::nullopt;
}

} // namespace kestrum
