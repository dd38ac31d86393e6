#pragma once

// LinkFrame: one message between linked servers, a 16-bit message type and its payload,
// without the frame header. It is the protocol library's Frame, so envelopes built by
// the link codecs are link frames as they are, and copying one shares its payload.
//
// A link frame's payload must fit the 16-bit length word of the frame header;
// make_link_frame is the checked way to build one from bytes of unknown length.
// Writing a link frame to a peer (header byte order, the link's payload limit) is a
// separate step.

#include <cstdint>
#include <optional>

#include "protocol/frame.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum {

using LinkFrame = protocol::Frame;

// The link frame of `message_type` around `payload` (shared, not copied); none when
// the payload is longer than a frame header can announce (65535 bytes).
[[nodiscard]] std::optional<LinkFrame> make_link_frame(std::uint16_t message_type,
                                                       protocol::SharedBytes payload);

} // namespace kestrum
