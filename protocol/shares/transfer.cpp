#include "protocol/shares/transfer.hpp"

#include <string>

#include <fmt/format.h>

#include "encoding/space_words.hpp"
#include "protocol/frames/session_text.hpp"

namespace kestrum::protocol {

namespace {

// The builders' three writing steps.
void append_field(std::string& out, std::string_view bytes) {
  out += bytes;
  out += ' ';
}

void append_quoted_field(std::string& out, std::string_view bytes) {
  out += '"';
  out += bytes;
  out += "\" ";
}

void append_quoted_last(std::string& out, std::string_view bytes) {
  out += '"';
  out += bytes;
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  const fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

std::optional<TransferKind> transfer_kind_of(std::uint16_t message_type) noexcept {
  switch (message_type) {
  case wire(MessageType::DownloadRequest):
    return TransferKind::Download;
  case wire(MessageType::AlternateDownloadRequest):
    return TransferKind::DownloadFirewall;
  case wire(MessageType::UploadAccept):
    return TransferKind::UploadAccepted;
  case wire(MessageType::UploadRefused):
    return TransferKind::UploadFailed;
  default:
    return std::nullopt;
  }
}

bool is_transcoded_type(std::uint16_t message_type) noexcept {
  switch (message_type) {
  case wire(MessageType::DownloadAck):
  case wire(MessageType::TransferError):
  case wire(MessageType::AlternateDownloadAck):
  case wire(MessageType::UploadRequest):
  case wire(MessageType::UploadRefused):
  case wire(MessageType::DirectBrowseError):
    return true;
  default:
    return false;
  }
}

} // namespace

std::uint16_t transfer_request_type(TransferKind kind) noexcept {
  switch (kind) {
  case TransferKind::Download:
    return wire(MessageType::DownloadRequest);
  case TransferKind::DownloadFirewall:
    return wire(MessageType::AlternateDownloadRequest);
  case TransferKind::UploadAccepted:
    return wire(MessageType::UploadAccept);
  case TransferKind::UploadFailed:
    return wire(MessageType::UploadRefused);
  }
  return wire(MessageType::DownloadRequest);
}

DecodeOutcome<TransferRequest> decode_transfer_request(const Frame& frame) {
  const auto kind = transfer_kind_of(frame.message_type);
  if (!kind) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  const auto rest = payload_tail_after_tokens(payload, 1);
  if (!rest) {
    return Malformed{};
  }
  return TransferRequest{
      .kind = *kind,
      .nick = tokens[0].in(payload),
      .filename = tokens[1].in(payload),
      .payload = payload,
      .rest = rest->in(payload),
  };
}

std::optional<Linked<TransferRequest>> decode_linked_transfer_request(const Frame& frame) {
  if (!transfer_kind_of(frame.message_type)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_token(frame), decode_transfer_request);
}

Frame build_transfer_offer(std::uint16_t message_type, const TransferOffer& offer) {
  std::string payload;
  payload.reserve(offer.nick.size() + offer.filename.size() + offer.checksum.size() + 26);
  append_field(payload, offer.nick);
  append_number(payload, offer.ip);
  payload += ' ';
  append_number(payload, offer.port);
  payload += ' ';
  append_quoted_field(payload, offer.filename);
  append_field(payload, offer.checksum);
  append_number(payload, offer.link_speed);
  return Frame{message_type, SharedBytes::freeze(std::move(payload))};
}

Frame build_download_ack(const TransferOffer& offer) {
  return build_transfer_offer(wire(MessageType::DownloadAck), offer);
}

Frame build_alternate_download_ack(const TransferOffer& offer) {
  return build_transfer_offer(wire(MessageType::AlternateDownloadAck), offer);
}

Frame build_transfer_error(std::string_view nick, std::string_view filename) {
  std::string payload;
  payload.reserve(nick.size() + filename.size() + 3);
  append_field(payload, nick);
  append_quoted_last(payload, filename);
  return Frame{wire(MessageType::TransferError), SharedBytes::freeze(std::move(payload))};
}

std::optional<TransferFailure> parse_transfer_failure_payload(std::string_view payload) {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty()) {
    return std::nullopt;
  }
  const std::string_view quoted = parts->rest;
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return std::nullopt;
  }
  return TransferFailure{parts->word, quoted.substr(1, quoted.size() - 2)};
}

Frame build_upload_request(std::string_view nick, std::string_view filename,
                           std::uint8_t link_speed) {
  std::string payload;
  payload.reserve(nick.size() + filename.size() + 7);
  append_field(payload, nick);
  append_quoted_field(payload, filename);
  append_number(payload, link_speed);
  return Frame{wire(MessageType::UploadRequest), SharedBytes::freeze(std::move(payload))};
}

Frame encode_upload_refused(std::optional<std::string_view> nick, std::string_view text) {
  if (!nick) {
    return Frame{wire(MessageType::UploadRefused), SharedBytes::copy_of(text)};
  }
  std::string payload;
  payload.reserve(nick->size() + text.size() + 3);
  append_field(payload, *nick);
  append_quoted_last(payload, text);
  return Frame{wire(MessageType::UploadRefused), SharedBytes::freeze(std::move(payload))};
}

Frame build_transfer_request(TransferKind kind, std::string_view nick, std::string_view rest) {
  std::string payload;
  payload.reserve(nick.size() + 1 + rest.size());
  append_field(payload, nick);
  payload += rest;
  return Frame{transfer_request_type(kind), SharedBytes::freeze(std::move(payload))};
}

std::optional<Frame> transcode_transfer_frame(const Frame& frame, bool source_utf8,
                                              bool target_utf8) {
  if (!is_transcoded_type(frame.message_type)) {
    return std::nullopt;
  }
  return transcode_frame(frame, source_utf8, target_utf8);
}

std::optional<Frame> transcode_frame(const Frame& frame, bool source_utf8, bool target_utf8) {
  if (source_utf8 == target_utf8) {
    return frame;
  }
  const auto text = decode_session_text(source_utf8, frame.payload.view());
  if (!text) {
    return std::nullopt;
  }
  auto bytes = encode_session_bytes_strict(*text, target_utf8);
  if (!bytes) {
    return std::nullopt;
  }
  return Frame{frame.message_type, std::move(*bytes)};
}

} // namespace kestrum::protocol
