/*
 * Turns relayed frames into plain values without touching link state, so the handlers can decide
 * on a finished reading. The order of the tests in read_link_relay matters, since the first one
 * that fits settles the step.
 */
#include "links/inbound/relay_reading.hpp"

#include "protocol/links/link_envelope.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

using protocol::MessageType;

LinkRelayReading read_link_relay(const LinkFrame& frame, std::size_t max_payload,
                                 std::optional<std::int32_t> own_id) {
  const auto decoded = protocol::decode_relayed_frame(frame, max_payload);
  if (!decoded.is_parsed()) {
    // The default reading has the step Unreadable and zeros elsewhere, so its other fields carry
    // no meaning.
    return {};
  }
  const protocol::RelayedFrame& relayed = decoded.value();
  // Command is the starting value and remains when no test below applies. The payload is only a
  // view, so the 8007 must outlive the reading.
  LinkRelayReading reading{LinkRelayStep::Command, relayed.first, relayed.second,
                           relayed.inner.message_type, relayed.inner.payload.view()};
  if (protocol::kBackupLinkTypes.holds(reading.inner_type)) {
    reading.step = LinkRelayStep::Backup;
  } else if (reading.inner_type == wire(MessageType::DirectBrowseError) ||
             reading.inner_type == wire(MessageType::ChannelOperatorEmote)) {
    reading.step = LinkRelayStep::NotInTransit;
  } else if (own_id != reading.destination) {
    reading.step = LinkRelayStep::Transit;
  } else if (reading.inner_type == wire(MessageType::LinkWordFrame)) {
    const std::optional<LinkFrame> inner = make_link_frame(
        wire(MessageType::LinkWordFrame), protocol::SharedBytes::copy_of(reading.inner_payload));
    // The recipient is decoded here only to see whether it reads; the text itself is thrown away.
    reading.step = inner && read_user_relay_recipient(*inner, max_payload)
                       ? LinkRelayStep::UserRelay
                       : LinkRelayStep::UserRelayUnreadable;
  }
  return reading;
}

std::optional<std::string> read_user_relay_recipient(const LinkFrame& frame,
                                                     std::size_t max_payload) {
  const auto decoded = protocol::decode_word_frame(frame, max_payload);
  if (!decoded.is_parsed()) {
    return std::nullopt;
  }
  return protocol::decode_session_text(true, decoded.value().word);
}

std::optional<std::string> read_server_quit_host(std::string_view payload) {
  return protocol::decode_session_text(true, payload);
}

} // namespace kestrum
