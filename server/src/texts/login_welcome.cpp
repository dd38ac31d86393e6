#include "texts/login_welcome.hpp"

#include <utility>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;
using protocol::wire;

[[nodiscard]] bool is_usable_name(std::string_view name) noexcept {
  return !name.empty() && name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

} // namespace

std::string welcome_line_payload(std::string_view text, bool utf8) {
  // The lossy encoding is exactly the strict one where that succeeds, and "?" for each
  // character it cannot carry otherwise.
  return protocol::encode_session_text(utf8, text);
}

std::expected<LoginWelcomeFrames, protocol::NoticeEncodeError>
build_login_welcome_frames(std::string_view name_a, std::string_view name_b, bool utf8,
                           std::size_t max_payload) {
  if (!is_usable_name(name_a) || !is_usable_name(name_b)) {
    return std::unexpected(protocol::NoticeEncodeError::invalid_server_name());
  }
  std::string acknowledgement = "anon@";
  acknowledgement += name_b;
  std::string version = "\tversion: ";
  version += server_version_string();
  std::string server = "server: ";
  server += name_a;
  if (name_a != name_b) {
    server += " [";
    server += name_b;
    server += ']';
  }

  LoginWelcomeFrames frames;
  auto ack_frame = protocol::encode_frame(wire(MessageType::LoginAck),
                                          welcome_line_payload(acknowledgement, utf8), max_payload);
  if (!ack_frame) {
    return std::unexpected(protocol::NoticeEncodeError::from(ack_frame.error()));
  }
  frames.acknowledgement = std::move(*ack_frame);
  auto version_bytes = protocol::encode_session_text_strict(utf8, version);
  if (!version_bytes) {
    return std::unexpected(protocol::NoticeEncodeError::from(version_bytes.error()));
  }
  auto version_frame =
      protocol::encode_frame(wire(MessageType::MotdLine), *version_bytes, max_payload);
  if (!version_frame) {
    return std::unexpected(protocol::NoticeEncodeError::from(version_frame.error()));
  }
  frames.version_line = std::move(*version_frame);
  auto server_frame = protocol::encode_frame(wire(MessageType::MotdLine),
                                             welcome_line_payload(server, utf8), max_payload);
  if (!server_frame) {
    return std::unexpected(protocol::NoticeEncodeError::from(server_frame.error()));
  }
  frames.server_line = std::move(*server_frame);
  return frames;
}

std::expected<protocol::SharedBytes, protocol::NoticeEncodeError>
encode_motd_line(std::string_view text, bool utf8, std::size_t max_payload) {
  auto bytes = protocol::encode_session_text_strict(utf8, text);
  if (!bytes) {
    return std::unexpected(protocol::NoticeEncodeError::from(bytes.error()));
  }
  auto frame = protocol::encode_frame(wire(MessageType::MotdLine), *bytes, max_payload);
  if (!frame) {
    return std::unexpected(protocol::NoticeEncodeError::from(frame.error()));
  }
  return std::move(*frame);
}

std::string render_default_channel_motd(ProtocolLanguage language, std::string_view channel_name) {
  using K = ProtocolTextKey;
  const TextArg channel[] = {{"channel_name", channel_name}};
  std::string motd;
  motd += lookup_protocol_text(K::CHANNEL_MOTD_0, language).text();
  motd += '\n';
  motd += render_protocol_text(K::CHANNEL_MOTD_1, language, channel);
  for (const K key : {K::CHANNEL_MOTD_2, K::CHANNEL_MOTD_3, K::CHANNEL_MOTD_4}) {
    motd += '\n';
    motd += lookup_protocol_text(key, language).text();
  }
  motd += '\n';
  motd += render_protocol_text(K::CHANNEL_MOTD_5, language, channel);
  motd += '\n';
  motd += lookup_protocol_text(K::CHANNEL_MOTD_6, language).text();
  return motd;
}

} // namespace kestrum
