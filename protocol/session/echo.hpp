#pragma once

// The echo message (type 4): the server sends a client's type-4 frame straight back.
//
// Byte grammar: 4 = any bytes; the reply carries the same bytes unchanged.

#include <cstddef>
#include <expected>
#include <optional>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// For a type-4 frame, the same frame encoded under `max_payload` (its wire bytes, or
// the encode_frame error, e.g. PayloadTooLarge when the peer's limit is smaller than
// ours); none for another type.
[[nodiscard]] std::optional<std::expected<SharedBytes, FrameCodecError>>
echo_type4_frame(const Frame& frame, std::size_t max_payload);

} // namespace kestrum::protocol
