#pragma once

// The answer to an ignore-list request (320): one 321 frame per ignored name, then a
// 320 frame with the count.
//
// Byte grammar:
//   321 = name      ; the name in the session's text encoding
//   320 = count     ; the number of names, unsigned decimal
//
// The session runtime queues the items in order on the session's bounded reply queue
// (waiting while it is full); this file only builds them, so it does no I/O.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::protocol {

// The items to queue, in order: for each name, the encoded 321 frame of the name
// converted strictly to the session's encoding (`utf8` set = UTF-8, clear = CP932);
// after the last name, the encoded 320 frame with the count. When a name cannot be
// converted or a frame does not fit `max_payload`, the list ends with one empty item
// (none) in that frame's place and no 320 follows: the receiver sees the listing cut
// short rather than a count that disagrees with the names sent.
[[nodiscard]] std::vector<std::optional<SharedBytes>>
build_ignore_list_reply(std::span<const std::string> names, bool utf8, std::size_t max_payload);

} // namespace kestrum::protocol
