#include "protocol/users/hotlist.hpp"

#include <string>

namespace kestrum::protocol {

namespace {

std::string signon_payload(std::string_view nick, std::uint8_t link_speed) {
  std::string payload;
  payload.reserve(nick.size() + 4);
  payload += nick;
  payload += ' ';
  payload += std::to_string(link_speed);
  return payload;
}

} // namespace

DecodeOutcome<HotlistMessage> decode_hotlist_message(const Frame& frame) {
  HotlistMessage::Kind kind;
  if (frame.is(MessageType::HotlistAdd)) {
    kind = HotlistMessage::Kind::Add;
  } else if (frame.is(MessageType::HotlistInitialList)) {
    kind = HotlistMessage::Kind::InitialList;
  } else if (frame.is(MessageType::HotlistRemove)) {
    kind = HotlistMessage::Kind::Remove;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (tokenize_payload(payload).empty()) {
    return Malformed{};
  }
  return HotlistMessage{kind, payload};
}

std::expected<SharedBytes, FrameCodecError> encode_hotlist_ack(std::string_view payload,
                                                               std::size_t max_payload) {
  return encode_frame(wire(MessageType::HotlistAck), payload, max_payload);
}

std::expected<SharedBytes, FrameCodecError> encode_hotlist_error(std::string_view payload,
                                                                 std::size_t max_payload) {
  return encode_frame(wire(MessageType::HotlistError), payload, max_payload);
}

Frame build_user_signon(std::string_view nick, std::uint8_t link_speed) {
  return Frame{wire(MessageType::UserSignon),
               SharedBytes::freeze(signon_payload(nick, link_speed))};
}

std::expected<SharedBytes, FrameCodecError>
encode_user_signon(std::string_view nick, std::uint8_t link_speed, std::size_t max_payload) {
  return encode_frame(wire(MessageType::UserSignon), signon_payload(nick, link_speed), max_payload);
}

Frame build_user_signoff(std::string_view nick) {
  return Frame{wire(MessageType::UserSignoff), SharedBytes::copy_of(nick)};
}

} // namespace kestrum::protocol
