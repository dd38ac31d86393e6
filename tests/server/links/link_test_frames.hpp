#pragma once

// Link frames for the tests of fan-out and of the dialect forms.

#include <string_view>

#include "links/frames/link_frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum::testing {

// A link frame of `type` holding its own copy of `payload`.
inline LinkFrame frame_of(protocol::MessageType type, std::string_view payload) {
  return LinkFrame{protocol::wire(type), protocol::SharedBytes::copy_of(payload)};
}

} // namespace kestrum::testing
