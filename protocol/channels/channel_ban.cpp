/*
 * Turns the ban list requests into one struct and writes the frames of the reply. The message type
 * is looked up first, giving both the kind and whether a user is required, so a frame of another
 * type is turned away before its payload is read.
 */
#include "protocol/channels/channel_ban.hpp"

#include "protocol/frames/ascii_words.hpp"

namespace kestrum::protocol {

namespace {

struct BanShape {
  ChannelBanRequest::Kind kind;
  bool needs_user;
};

std::optional<BanShape> shape_of(std::uint16_t message_type) noexcept {
  using Kind = ChannelBanRequest::Kind;
  switch (message_type) {
  case wire(MessageType::ChannelBanList):
    return BanShape{Kind::List, false};
  case wire(MessageType::ChannelBanAdd):
    return BanShape{Kind::Add, true};
  case wire(MessageType::ChannelBanRemove):
    return BanShape{Kind::Remove, true};
  case wire(MessageType::ChannelBanClear):
    return BanShape{Kind::Clear, false};
  case wire(MessageType::ChannelBanAddress):
    return BanShape{Kind::AddressBan, true};
  default:
    return std::nullopt;
  }
}

} // namespace

DecodeOutcome<ChannelBanRequest> decode_channel_ban_request(const Frame& frame) {
  const auto shape = shape_of(frame.message_type);
  if (!shape) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  std::size_t pos = 0;
  const auto channel = next_ascii_word(payload, pos);
  // Both reads share `pos`, so the second continues where the first stopped. The user is read for
  // every kind: List with "#a bob" carries bob, and with "#a" alone it has no user, which only
  // Add, Remove and AddressBan refuse.
  const auto user = channel ? next_ascii_word(payload, pos) : std::nullopt;
  if (!channel || (shape->needs_user && !user)) {
    return Malformed{};
  }
  ChannelBanRequest request{shape->kind, std::string(*channel), std::nullopt};
  if (user) {
    request.user.emplace(*user);
  }
  return request;
}

std::expected<SharedBytes, FrameCodecError>
encode_channel_ban_list_marker(std::string_view payload, std::size_t max_payload) {
  return encode_frame(wire(MessageType::ChannelBanList), payload, max_payload);
}

std::expected<SharedBytes, FrameCodecError>
encode_channel_ban_entry(std::string_view first, std::string_view second, std::size_t max_payload) {
  return encode_frame_of_parts(wire(MessageType::ChannelBanEntry), {first, " ", second},
                               max_payload);
}

} // namespace kestrum::protocol
