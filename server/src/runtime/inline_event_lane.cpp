#include "runtime/inline_event_lane.hpp"

#include <string_view>
#include <variant>

#include "protocol/channel_text.hpp"

namespace kestrum {

bool runs_inline(const SessionEvent& event) {
  switch (event.kind()) {
  case SessionEventKind::PrivateMessage:
    return true;
  case SessionEventKind::ChannelText:
    break;
  default:
    return false;
  }
  const auto* content = std::get_if<FrameEventContent>(&event.content);
  if (content == nullptr) {
    return false;
  }
  const auto decoded = protocol::decode_message_402(content->frame);
  if (!decoded.is_parsed()) {
    return true; // answered at once, without a command or a setting
  }
  const std::string_view text = decoded.value().text;
  return !text.starts_with('>') && text.find("{\\rtf") == std::string_view::npos;
}

} // namespace kestrum
