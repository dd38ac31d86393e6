#include "links/link_frame.hpp"

#include <utility>

namespace kestrum {

std::optional<LinkFrame> make_link_frame(std::uint16_t message_type,
                                         protocol::SharedBytes payload) {
  if (payload.size() > protocol::kWireMaxPayload) {
    return std::nullopt;
  }
  return LinkFrame{message_type, std::move(payload)};
}

} // namespace kestrum
