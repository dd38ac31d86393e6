#pragma once

// The hotlist: the users a client watches, and the server's notices about them.
//
// Byte grammar:
//   207 add, 208 initial list entry, 303 remove (client to server) = nick
//       ; the whole payload is the user name as sent; it must hold at least one token
//   301 ack, 302 error (server to client)                         = the given bytes
//   209 user signon  (server to client) = nick SP speed            ; speed: u8 decimal
//   210 user signoff (server to client) = nick
//
// Decoded payloads are views into the frame.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct HotlistMessage {
  enum class Kind : std::uint8_t { Add, InitialList, Remove };
  Kind kind = Kind::Add;
  std::string_view payload; // the user name as sent, not tokenized further

  friend bool operator==(const HotlistMessage&, const HotlistMessage&) = default;
};

// NotThisType for types other than 207, 208 and 303; Malformed when the payload holds no
// token.
[[nodiscard]] DecodeOutcome<HotlistMessage> decode_hotlist_message(const Frame& frame);

// 301 / 302 frames whose payload is a copy of `payload`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_hotlist_ack(std::string_view payload, std::size_t max_payload);
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_hotlist_error(std::string_view payload, std::size_t max_payload);

// The 209 notice that a watched user signed on: nick, one space, the link speed.
[[nodiscard]] Frame build_user_signon(std::string_view nick, std::uint8_t link_speed);
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_user_signon(std::string_view nick, std::uint8_t link_speed, std::size_t max_payload);
// The 210 notice that a watched user signed off: a copy of the nick.
[[nodiscard]] Frame build_user_signoff(std::string_view nick);

} // namespace kestrum::protocol
