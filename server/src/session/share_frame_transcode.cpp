#include "session/share_frame_transcode.hpp"

#include <string>

#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::MessageType;

bool is_share_family_type(std::uint16_t message_type) noexcept {
  switch (message_type) {
  case wire(MessageType::Share):
  case wire(MessageType::Unshare):
  case wire(MessageType::UnshareAll):
  case wire(MessageType::Search):
  case wire(MessageType::Browse):
  case wire(MessageType::ShareBatch):
  case wire(MessageType::ShareGeneric):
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
