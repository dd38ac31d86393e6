#pragma once

// Channel membership lines: the names list request and reply (830 request; 825 entries
// ended by an empty 830) and member lines of any type (406 joined, 407 parted, 408 one
// entry of the list sent to a joiner).
//
// Byte grammar:
//   830 in       = channel *( SP token )       ; token 0 of tokenize_payload
//   member line  = channel SP nick SP count SP speed
//       ; 825 and the caller's type alike; count and speed plain unsigned decimal
//   830 out      = empty
//
// Encoders copy channel and nick unchanged (already in the receiver's text encoding).
// Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelNamesRequest {
  std::string_view channel; // view into the frame's payload

  friend bool operator==(const ChannelNamesRequest&, const ChannelNamesRequest&) = default;
};

// NotThisType unless 830; Malformed when the payload has no token.
[[nodiscard]] DecodeOutcome<ChannelNamesRequest> decode_channel_names_request(const Frame& frame);

// A member line of `message_type`. Fails only as encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_member_line(std::uint16_t message_type, std::string_view channel,
                           std::string_view nick, std::uint64_t shared_count, std::uint8_t speed,
                           std::size_t max_payload);
// One 825 entry of a names list.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_names_entry(std::string_view channel, std::string_view nick,
                           std::uint64_t shared_count, std::uint8_t speed, std::size_t max_payload);
// The empty 830 that ends a names list (fails only for a max_payload over 65535).
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_names_end(std::size_t max_payload);

} // namespace kestrum::protocol
