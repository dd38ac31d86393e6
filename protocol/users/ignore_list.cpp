#include "protocol/users/ignore_list.hpp"

namespace kestrum::protocol {

DecodeOutcome<IgnoreMessage> decode_ignore_message(const Frame& frame) {
  using Kind = IgnoreMessage::Kind;
  if (frame.is(MessageType::IgnoreList)) {
    return IgnoreMessage{Kind::List, {}};
  }
  if (frame.is(MessageType::IgnoreClear)) {
    return IgnoreMessage{Kind::Clear, {}};
  }
  Kind kind;
  if (frame.is(MessageType::IgnoreAdd)) {
    kind = Kind::Add;
  } else if (frame.is(MessageType::IgnoreRemove)) {
    kind = Kind::Remove;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (tokenize_payload(payload).empty()) {
    return Malformed{};
  }
  return IgnoreMessage{kind, payload};
}

} // namespace kestrum::protocol
