#include "protocol/session/reboot_request.hpp"

namespace kestrum::protocol {

std::optional<SharedBytes> decode_reboot_request(const Frame& frame) {
  if (!frame.is(MessageType::RebootRequest)) {
    return std::nullopt;
  }
  return frame.payload;
}

} // namespace kestrum::protocol
