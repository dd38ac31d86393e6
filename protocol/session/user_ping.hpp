#pragma once

// User pings: a client pings another user (751) and gets a pong back (752); the server
// itself answers a ping addressed to it with a pong from "server". An operator's ping of
// a server's console from a channel carries the channel and the time it was sent, which
// the console's pong hands back, so that the round trip shows in that channel.
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   751/752    = target [ SP rest ]   ; rest: payload_tail_after_tokens(payload, 1)
//   pingall    = pinger " pingall " channel SP sent   ; a 751; sent: unsigned 32-bit
//   server pong = "server"            ; a 752, the six letters in any ASCII case
//
// Decoded fields are views into the frame's payload; builders copy their fields byte for
// byte and return a bare Frame.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct UserPing {
  std::string_view target;              // token 0
  std::optional<std::string_view> rest; // from token 1 on; none with a single token
  std::uint16_t message_type = 0;       // 751 or 752

  friend bool operator==(const UserPing&, const UserPing&) = default;
};

// NotThisType for types other than 751 and 752; Malformed without a token.
[[nodiscard]] DecodeOutcome<UserPing> decode_ping_message(const Frame& frame);

// A 751 or 752 frame: `target`, or `target`, one space and `rest`. None for any other
// type.
[[nodiscard]] std::optional<Frame> encode_ping_message(std::uint16_t message_type,
                                                       std::string_view target,
                                                       std::optional<std::string_view> rest);

// The 751 of a console ping from a channel: `pinger`, " pingall ", `channel`, one space,
// `sent_ms` in decimal. None when the pinger is empty or the time is 0.
[[nodiscard]] std::optional<Frame>
encode_pingall_request(std::string_view pinger, std::string_view channel, std::uint32_t sent_ms);

// True for a 752 whose payload is exactly "server" in any ASCII case.
[[nodiscard]] bool is_server_pong(const Frame& frame) noexcept;

} // namespace kestrum::protocol
