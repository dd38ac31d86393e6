/*
 * Builds the payloads of messages 604, 605 and 10121 one field at a time, with a separate push
 * call for plain, quoted and decimal fields. The code here adds no separators itself, so spacing
 * rests with those calls. encode_message_604 goes on to encode its frame under a size limit; the
 * others return bare frames.
 */
#include "protocol/whois_reply.hpp"

#include <string>

#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

std::expected<SharedBytes, FrameCodecError> encode_message_604(const WhoisReply& reply,
                                                               std::size_t max_payload) {
  std::string payload;
  // The calls run in wire order, and a reader can tell fields apart only by position, so a new or
  // moved call shifts the meaning of those after it.
  push_plain_field(payload, reply.nick);
  push_quoted_field(payload, reply.level);
  push_decimal_field(payload, reply.online_seconds);
  push_quoted_field(payload, reply.channels);
  push_quoted_field(payload, reply.status);
  push_decimal_field(payload, reply.shared);
  push_decimal_field(payload, reply.downloads);
  push_decimal_field(payload, reply.uploads);
  push_decimal_field(payload, reply.link_speed);
  push_quoted_field(payload, reply.client);
  // These seven fields are written together or not at all, so the payload has 10 or 17 fields and
  // none in between. An empty optional leaves the string as it is.
  if (reply.extended) {
    const WhoisExtendedFields& extended = *reply.extended;
    push_decimal_field(payload, extended.first_total);
    push_decimal_field(payload, extended.second_total);
    push_plain_field(payload, extended.addresses);
    push_plain_field(payload, extended.connecting_ports);
    push_plain_field(payload, extended.data_ports);
    push_plain_field(payload, extended.email);
    push_plain_field(payload, extended.server);
  }
  // The size is judged here, once the payload is complete; an error returns in place of the bytes.
  return encode_frame(wire(MessageType::WhoisReply), payload, max_payload);
}

Frame encode_message_605(std::string_view nick, std::string_view level, std::uint64_t last_seen) {
  std::string payload;
  push_plain_field(payload, nick);
  push_quoted_field(payload, level);
  push_decimal_field(payload, last_seen);
  // The string is moved into the frame, so `payload` must not be used after this.
  return Frame{wire(MessageType::WhowasReply), SharedBytes::freeze(std::move(payload))};
}

Frame encode_message_10121(std::string_view name, std::uint64_t address, std::string_view server,
                           std::uint64_t time, std::string_view client) {
  std::string payload;
  push_plain_field(payload, name);
  push_decimal_field(payload, address);
  push_plain_field(payload, server);
  push_decimal_field(payload, time);
  push_quoted_field(payload, client);
  return Frame{wire(MessageType::Message10121), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
