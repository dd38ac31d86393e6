#pragma once

// LinkFrame: one message between linked servers, a 16-bit message type and its payload,
// without the frame header. It is the protocol library's Frame, so envelopes built by
// the link codecs are link frames as they are, and copying one shares its payload.
//
// Wire form of one link frame (the OpenNap frame; the header byte order is a property
// of the link, the payload is never byte-swapped):
//
//   frame  = length type payload
//   length = u16, the number of payload bytes (header not counted)
//   type   = u16 message type
//     little-endian headers: both words least significant byte first (as clients)
//     big-endian headers:    both words most significant byte first
//
// Sync envelope: during a link's initial sync the messages 214, 400, 8010, 8011, 8023,
// 8024, 8025, 8026, 8027, 8029, 8031 and 8032 travel inside an 8003 envelope
// (protocol/links/link_envelope.hpp) whose route is the server id of the server where the
// message originates; every other type goes as it is.
//
// Relayed payloads are held in UTF-8 inside the server; a link whose text flag is clear
// speaks CP932, and the transcoders convert a payload on its way to and from such a link.
// Conversion never fails: undecodable input becomes U+FFFD, a character CP932 lacks
// becomes '?'. A payload of ASCII bytes only is never converted.
//
// Pure and thread-safe; encoded frames own new buffers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

using LinkFrame = protocol::Frame;
// Link code names the message types as the protocol layer does.
using protocol::MessageType;
using protocol::wire;

// The link frame of `message_type` around `payload` (shared, not copied); none when
// the payload is longer than a frame header can announce (65535 bytes).
[[nodiscard]] std::optional<LinkFrame> make_link_frame(std::uint16_t message_type,
                                                       protocol::SharedBytes payload);

// The frame's wire bytes in the link's header byte order. MaxPayloadExceedsWireLimit
// for a `max_payload` above 65535, PayloadTooLarge (length, limit) for a longer payload;
// the checks are the same in both orders and nothing is produced on failure.
[[nodiscard]] std::expected<protocol::SharedBytes, protocol::FrameCodecError>
encode_link_frame(const LinkFrame& frame, std::size_t max_payload, bool big_endian);

// Whether the initial sync sends a message of this type inside an 8003 envelope.
[[nodiscard]] bool is_link_sync_envelope_type(std::uint16_t message_type) noexcept;

// A UTF-8 payload as a link whose text flag is `utf8` must receive it: on a CP932 link
// a payload holding a byte of 0x80 or above is read as UTF-8 (lossy) and written as
// CP932 (lossy); otherwise the frame comes back as it is (its payload shared).
[[nodiscard]] LinkFrame transcode_frame_for_link(const LinkFrame& frame, bool utf8);

// The reverse, for a frame read from a link: on a CP932 link a payload holding a byte of
// 0x80 or above is read as CP932 (lossy) and written as UTF-8; otherwise the frame is
// handed back unchanged.
[[nodiscard]] LinkFrame transcode_frame_from_link(LinkFrame frame, bool utf8);

// Writes "KESTRUM_SERVER_LINK_FRAME_DISCARDED code=<type> error_id=<error_id>", the line
// of a link message dropped without an answer; the caller names the reason in
// kebab-case ("frame-over-max-payload").
void log_link_frame_discarded(std::uint16_t message_type, std::string_view error_id);

// A new frame of `message_type` around `payload`, in its wire bytes (make_link_frame,
// then encode_link_frame); none when either refuses.
[[nodiscard]] std::optional<protocol::SharedBytes>
encode_new_link_frame(std::uint16_t message_type, protocol::SharedBytes payload,
                      std::size_t max_payload, bool big_endian);

} // namespace kestrum
