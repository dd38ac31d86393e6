#include "protocol/shares/direct_browse.hpp"

#include <string>

#include <fmt/format.h>

#include "protocol/frames/notice.hpp"

namespace kestrum::protocol {

namespace {

std::uint16_t direct_browse_type(DirectBrowseKind kind) {
  return static_cast<std::uint16_t>(wire(MessageType::DirectBrowseRequest) +
                                    static_cast<std::uint16_t>(kind));
}

} // namespace

DecodeOutcome<DirectBrowseRequest> decode_direct_browse(const Frame& frame) {
  DirectBrowseKind kind = DirectBrowseKind::Request;
  if (frame.is(MessageType::DirectBrowseRequest)) {
    kind = DirectBrowseKind::Request;
  } else if (frame.is(MessageType::DirectBrowseAccept)) {
    kind = DirectBrowseKind::Accept;
  } else if (frame.is(MessageType::DirectBrowseError)) {
    kind = DirectBrowseKind::Error;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  return DirectBrowseRequest{tokens[0].in(payload), payload, kind};
}

std::optional<Linked<DirectBrowseRequest>> decode_linked_direct_browse(const Frame& frame) {
  if (!frame.is(MessageType::DirectBrowseRequest) && !frame.is(MessageType::DirectBrowseAccept)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_token(frame), decode_direct_browse);
}

Frame encode_direct_browse(DirectBrowseKind kind, std::string_view nick,
                           std::optional<DirectBrowseAddress> address) {
  std::string payload;
  // Room for a space, ten address digits, a space and five port digits.
  payload.reserve(nick.size() + 18);
  payload += nick;
  if (address) {
    payload += ' ';
    payload += fmt::format_int(address->address).str();
    payload += ' ';
    payload += fmt::format_int(address->port).str();
  }
  return Frame{direct_browse_type(kind), SharedBytes::freeze(std::move(payload))};
}

Frame encode_direct_browse_pair(DirectBrowseKind kind, std::string_view first,
                                std::string_view second) {
  return encode_sender_text(direct_browse_type(kind), first, second);
}

Frame encode_direct_browse_error(std::string_view nick, std::string_view text) {
  std::string payload;
  payload.reserve(nick.size() + text.size() + 3);
  payload += nick;
  payload += " \"";
  payload += text;
  payload += '"';
  return Frame{wire(MessageType::DirectBrowseError), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
