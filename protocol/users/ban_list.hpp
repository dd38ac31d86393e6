#pragma once

// The ban listing sent to operators: one 616 line per ban, then an empty 615.
//
// Byte grammar (SP = 0x20, DQ = 0x22):
//   616 = user-mask SP address-mask SP DQ reason DQ SP banned-at SP seconds
//         ; banned-at: unsigned 64-bit decimal; seconds: signed decimal, "-" when negative
//   615 = empty
//
// Texts are written byte for byte in the session's encoding (a quote inside the reason
// is not escaped). Encoders return the frame's wire bytes under the connection's limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// A signed 128-bit integer: the ban's remaining seconds are a difference of two 64-bit
// times, which a 64-bit number cannot always hold.
__extension__ typedef __int128 BanSeconds;

// A 616 frame; PayloadTooLarge or MaxPayloadExceedsWireLimit as encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_ban_list_entry(std::string_view user_mask, std::string_view address_mask,
                      std::string_view reason, std::uint64_t banned_at, BanSeconds seconds,
                      std::size_t max_payload);

// The empty 615 frame sent after the last entry (fits every limit, so it cannot fail).
[[nodiscard]] SharedBytes encode_ban_list_end();

} // namespace kestrum::protocol
