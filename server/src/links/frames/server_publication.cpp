#include "links/frames/server_publication.hpp"

#include <utility>
#include <vector>

#include "encoding/ascii_case.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "links/frames/link_frame_writer.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum {

namespace {

using protocol::MessageType;

constexpr std::size_t kPublicationFields = 8;

// Exactly "0" or "1".
std::optional<std::uint8_t> binary_digit(std::string_view text) noexcept {
  if (text == "0") {
    return 0;
  }
  if (text == "1") {
    return 1;
  }
  return std::nullopt;
}

} // namespace

std::optional<LinkFrame> encode_server_publication(const ServerPublication& publication,
                                                   bool utf8, bool extension) {
  LinkPayloadWriter writer(utf8);
  writer.push_text(publication.host);
  writer.push_u64(publication.port);
  writer.push_text(publication.first_text);
  writer.push_i32(publication.server_id);
  writer.push_text(publication.second_text);
  writer.push_i32(publication.parent_id);
  writer.push_u64(publication.available);
  writer.push_text(publication.attached_nick);
  if (extension) {
    writer.push_u64(publication.extension_flag);
  }
  return std::move(writer).into_frame(protocol::wire(MessageType::LinkServerPublication));
}

std::optional<ServerPublication> decode_server_publication(const LinkFrame& frame, bool utf8,
                                                           bool extension) {
  if (!frame.is(MessageType::LinkServerPublication)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  const bool nine = extension && f.size() == kPublicationFields + 1;
  if (f.size() != kPublicationFields && !nine) {
    return std::nullopt;
  }
  ServerPublication publication;
  if (nine) {
    const auto flag = binary_digit(f[kPublicationFields]);
    if (!flag) {
      return std::nullopt;
    }
    publication.extension_flag = *flag;
  }
  const auto port = encoding::parse_unsigned_decimal(f[1], 65535);
  const auto server_id = protocol::parse_strict_decimal(f[3]);
  const auto parent_id = protocol::parse_strict_decimal(f[5]);
  const auto available = binary_digit(f[6]);
  if (f[0].empty() || !port || !server_id || !parent_id || !available) {
    return std::nullopt;
  }
  publication.host = encoding::ascii_lowercase(f[0]);
  publication.port = static_cast<std::uint16_t>(*port);
  publication.first_text = std::move(f[2]);
  publication.server_id = *server_id;
  publication.second_text = std::move(f[4]);
  publication.parent_id = *parent_id;
  publication.available = *available;
  publication.attached_nick = std::move(f[7]);
  return publication;
}

std::optional<LinkFrame> encode_link_name_message(std::string_view name, bool utf8) {
  auto bytes = protocol::encode_session_bytes_strict(name, utf8);
  if (!bytes) {
    return std::nullopt;
  }
  return LinkFrame{protocol::wire(MessageType::LinkNameMessage), std::move(*bytes)};
}

std::optional<std::string> decode_link_name_message(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::LinkNameMessage)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields || fields->size() != 1) {
    return std::nullopt;
  }
  return std::move(fields->front());
}

std::optional<LinkFrame> build_link_message_8029(std::string_view server_name,
                                                 std::string_view text, std::uint8_t flag,
                                                 bool utf8) {
  LinkPayloadWriter writer(utf8);
  writer.push_text(server_name);
  writer.push_text(text);
  writer.push_u64(flag);
  return std::move(writer).into_frame(protocol::wire(MessageType::LinkServerAlias));
}

std::optional<ServerAlias> decode_link_server_alias(const LinkFrame& frame, bool utf8) {
  if (!frame.is(MessageType::LinkServerAlias)) {
    return std::nullopt;
  }
  auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields || fields->empty() || fields->front().empty()) {
    return std::nullopt;
  }
  std::vector<std::string>& f = *fields;
  ServerAlias alias;
  alias.text = f.size() > 1 ? std::move(f[1]) : f[0];
  alias.flag = f.size() > 2 && f[2] == "1";
  alias.server_name = std::move(f[0]);
  return alias;
}

} // namespace kestrum
