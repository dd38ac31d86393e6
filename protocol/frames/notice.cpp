#include "protocol/frames/notice.hpp"

#include <fmt/format.h>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

std::expected<SharedBytes, FrameCodecError> encode_error_message(std::string_view text,
                                                                 std::size_t max_payload) {
  return encode_frame(wire(MessageType::ErrorMessage), text, max_payload);
}

std::expected<std::string, FrameCodecError> encode_error_message_value(std::string_view text,
                                                                       std::size_t max_payload) {
  auto encoded = encode_error_message(text, max_payload);
  if (!encoded) {
    return std::unexpected(encoded.error());
  }
  return std::string(encoded->view());
}

Frame encode_sender_text(std::uint16_t message_type, std::string_view first,
                         std::string_view second) {
  return Frame{message_type, SharedBytes::freeze(space_joined(first, second))};
}

Frame encode_wallop(std::string_view sender, std::string_view text) {
  return encode_sender_text(wire(MessageType::Wallop), sender, text);
}

Frame encode_announce(std::string_view sender, std::string_view text) {
  return encode_sender_text(wire(MessageType::Announce), sender, text);
}

std::expected<SharedBytes, FrameCodecError>
encode_link_speed_reply(std::string_view text, std::uint8_t number, std::size_t max_payload) {
  const fmt::format_int digits(number);
  return encode_frame_of_parts(wire(MessageType::LinkSpeedReply),
                               {text, " ", std::string_view(digits.data(), digits.size())},
                               max_payload);
}

} // namespace kestrum::protocol
