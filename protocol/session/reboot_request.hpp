#pragma once

// The reboot request (8128), sent by the console user.
//
// Byte grammar: 8128 = any bytes   ; passed on unparsed; the consumer reads what it needs

#include <optional>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// The whole payload (sharing the frame's bytes) for an 8128 frame; none for another type.
[[nodiscard]] std::optional<SharedBytes> decode_reboot_request(const Frame& frame);

} // namespace kestrum::protocol
