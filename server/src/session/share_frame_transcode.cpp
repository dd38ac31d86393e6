#include "session/share_frame_transcode.hpp"

#include <string>

#include "protocol/session_text.hpp"

namespace kestrum {

bool is_share_family_type(std::uint16_t message_type) noexcept {
  switch (message_type) {
  case 100:
  case 102:
  case 110:
  case 200:
  case 211:
  case 870:
  case 10300:
    return true;
  default:
    return false;
  }
}

protocol::Frame transcode_share_frame(const protocol::Frame& frame, bool utf8) {
  if (!is_share_family_type(frame.message_type)) {
    return frame;
  }
  std::string text = protocol::decode_session_text_lossy(utf8, frame.payload.view());
  return protocol::Frame{frame.message_type, protocol::SharedBytes::freeze(std::move(text))};
}

} // namespace kestrum
