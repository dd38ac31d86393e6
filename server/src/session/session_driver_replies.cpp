#include "session/session_driver_replies.hpp"

#include "protocol/message_type.hpp"

namespace kestrum {

DriverReply reply_to_215(const protocol::Frame& frame, std::size_t max_payload) {
  if (frame.message_type != static_cast<std::uint16_t>(protocol::MessageType::ResumeRequest)) {
    return std::nullopt;
  }
  return protocol::encode_frame(static_cast<std::uint16_t>(protocol::MessageType::ResumeEnd),
                                std::string_view(), max_payload);
}

DriverReply echo_message_4(const protocol::Frame& frame, std::size_t max_payload) {
  if (frame.message_type != static_cast<std::uint16_t>(protocol::MessageType::Echo)) {
    return std::nullopt;
  }
  return protocol::encode_frame(frame, max_payload);
}

DriverReply reply_to_10123(const protocol::Frame& frame, std::size_t max_payload) {
  if (frame.message_type != static_cast<std::uint16_t>(protocol::MessageType::Message10123)) {
    return std::nullopt;
  }
  return protocol::encode_frame(static_cast<std::uint16_t>(protocol::MessageType::Message10124),
                                "0 0 0 0 0", max_payload);
}

} // namespace kestrum
