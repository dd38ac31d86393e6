#include "protocol/links/link_command.hpp"

namespace kestrum::protocol {

std::optional<FirstTokenSplit> decode_link_channel_text(const Frame& frame) {
  if (!frame.is(MessageType::LinkChannelText)) {
    return std::nullopt;
  }
  return split_first_token(frame.payload.view(), 2);
}

std::optional<FirstTokenSplit> decode_link_timed_note(const Frame& frame) {
  if (!frame.is(MessageType::LinkTimedNote)) {
    return std::nullopt;
  }
  return split_first_token(frame.payload.view(), 2);
}

} // namespace kestrum::protocol
