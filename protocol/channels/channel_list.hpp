#pragma once

// The channel list of this form: a run of 618 entries ended by one empty 617. (The
// other list form, 828 entries ended by 827, lives with the replies.)
//
// Byte grammar:
//   618 = channel SP count SP topic    ; count plain unsigned decimal; topic unchanged
//   617 = empty
//
// Fields are copied unchanged (already in the receiver's text encoding). Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// One 618 entry. Fails only as encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_plain_channel_list_entry(std::string_view channel, std::uint64_t count,
                                std::string_view topic, std::size_t max_payload);
// The empty 617 that ends the list (fails only for a max_payload over 65535).
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_plain_channel_list_end(std::size_t max_payload);

} // namespace kestrum::protocol
