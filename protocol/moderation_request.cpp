#include "protocol/moderation_request.hpp"

namespace kestrum::protocol {

DecodeOutcome<Message753> decode_message_753(const Frame& frame) {
  return decode_leading_tokens<Message753, 2>(frame, MessageType::AlterPassword);
}

std::optional<Linked<Message753>> decode_linked_message_753(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_message_753);
}

} // namespace kestrum::protocol
