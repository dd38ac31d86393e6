#pragma once

// Share-family frames of a logged-in session travel on as UTF-8: as soon as one is read
// its payload is replaced by the same text decoded from the session's text encoding, so
// everything downstream (the share gate, the runtime's share commands) sees one
// encoding.
//
//   share family = 100 / 102 / 110 / 200 / 211 / 870 / 10300
//
// Pure and thread-safe.

#include <cstdint>

#include "protocol/frames/frame.hpp"

namespace kestrum {

// Whether `message_type` is one of the seven share-family types above.
[[nodiscard]] bool is_share_family_type(std::uint16_t message_type) noexcept;

// For a share-family frame: a frame of the same type whose payload is a new owned copy,
// the old payload decoded lossily under `utf8` (the session's flag: true UTF-8, false
// CP932; invalid bytes become U+FFFD) and stored as UTF-8. The result does not keep the
// old payload's bytes alive. Any other frame comes back unchanged, sharing its bytes.
[[nodiscard]] protocol::Frame transcode_share_frame(const protocol::Frame& frame, bool utf8);

} // namespace kestrum
