#include "protocol/session/echo.hpp"

namespace kestrum::protocol {

std::optional<std::expected<SharedBytes, FrameCodecError>>
echo_type4_frame(const Frame& frame, std::size_t max_payload) {
  if (!frame.is(MessageType::Echo)) {
    return std::nullopt;
  }
  return encode_frame(frame, max_payload);
}

} // namespace kestrum::protocol
