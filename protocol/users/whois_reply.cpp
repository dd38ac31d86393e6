/*
 * Writes the three whois-related replies by appending fields to one string in wire order. The 604
 * reply is encoded here against a size limit, while the other two come back as bare frames with no
 * size check at this point.
 */
#include "protocol/users/whois_reply.hpp"

#include <string>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

std::expected<SharedBytes, FrameCodecError> encode_whois_reply_frame(const WhoisReply& reply,
                                                                     std::size_t max_payload) {
  std::string payload;
  // Argument order is the wire order. QuotedField marks the texts that go between quotes, so
  // dropping one changes the format the client reads.
  push_fields(payload, reply.nick, QuotedField{reply.level}, reply.online_seconds,
              QuotedField{reply.channels}, QuotedField{reply.status}, reply.shared, reply.downloads,
              reply.uploads, reply.link_speed, QuotedField{reply.client});
  // Without the extended part the payload ends after ten fields; with it, seven more follow in the
  // same string.
  if (reply.extended) {
    const WhoisExtendedFields& extended = *reply.extended;
    push_fields(payload, extended.first_total, extended.second_total, extended.addresses,
                extended.connecting_ports, extended.data_ports, extended.email, extended.server);
  }
  return encode_frame(wire(MessageType::WhoisReply), payload, max_payload);
}

Frame encode_whowas_reply(std::string_view nick, std::string_view level, std::uint64_t last_seen) {
  std::string payload;
  // For "ann", "User" and 0 the payload is ann "User" 0.
  push_fields(payload, nick, QuotedField{level}, last_seen);
  return Frame{wire(MessageType::WhowasReply), SharedBytes::freeze(std::move(payload))};
}

Frame encode_who_was_reply(std::string_view name, std::uint64_t address, std::string_view server,
                           std::uint64_t time, std::string_view client) {
  std::string payload;
  push_fields(payload, name, address, server, time, QuotedField{client});
  return Frame{wire(MessageType::WhoWas), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
