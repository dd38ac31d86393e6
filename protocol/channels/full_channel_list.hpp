#pragma once

// The full channel list: one 828 entry per channel, ended by an empty 827.
//
// Byte grammar:
//
//   828 = name SP members SP private SP min-level SP limit SP topic
//         ; name written unchanged; members u64, private and min-level u8, limit u16,
//         ; all decimal; topic written by quote_field: "" when every byte is at most
//         ; 0x20, between quotes when it holds a space, else unchanged
//   827 = empty
//
// Texts must already be in the recipient's session encoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

struct FullChannelListEntry {
  std::string_view name;
  std::uint64_t members = 0;
  std::uint8_t private_flag = 0;
  std::uint8_t minimum_level = 0;
  std::uint16_t member_limit = 0;
  std::string_view topic;
};

// The encoded 828 frame, or the frame error when it exceeds `max_payload`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_channel_list_entry(const FullChannelListEntry& entry, std::size_t max_payload);

// The empty 827 frame that ends the list (cannot fail).
[[nodiscard]] SharedBytes encode_channel_list_end();

} // namespace kestrum::protocol
