#include "protocol/links/link_envelope.hpp"

#include <string>

#include <fmt/format.h>

#include "encoding/hex_digits.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum::protocol {

namespace {

// The decimal form of a message type as the 8003 type field must be written: no sign,
// no leading zero.
[[nodiscard]] std::optional<std::uint16_t> parse_canonical_type(std::string_view field) noexcept {
  if (field.size() > 1 && field[0] == '0') {
    return std::nullopt;
  }
  return parse_u16_digits(field);
}

// Frame of `type` whose payload is `head` (already holding the leading numbers and
// their separators) followed by the inner payload, or TooLarge. The size is known
// before anything is built, so a refused envelope allocates nothing.
[[nodiscard]] std::expected<Frame, LinkEncodeError> finish_envelope(MessageType type,
                                                                    std::string_view head,
                                                                    std::string_view inner_payload,
                                                                    std::size_t max_len) {
  if (head.size() > max_len || inner_payload.size() > max_len - head.size()) {
    return std::unexpected(LinkEncodeError::TooLarge);
  }
  std::string payload;
  payload.reserve(head.size() + inner_payload.size());
  payload += head;
  payload += inner_payload;
  return Frame{wire(type), SharedBytes::freeze(std::move(payload))};
}

// The inner frame whose payload is `inner_payload`, a view into `envelope`'s payload.
[[nodiscard]] Frame inner_frame(const Frame& envelope, std::uint16_t type,
                                std::string_view inner_payload) {
  return Frame{type, envelope.payload.slice_of(inner_payload)};
}

// A field of one to `max_digits` decimal digits without a leading zero; `max_digits` is
// small enough that the value cannot overflow.
[[nodiscard]] std::optional<std::int64_t> parse_short_decimal(std::string_view field,
                                                              std::size_t max_digits) noexcept {
  if (field.empty() || field.size() > max_digits || (field.size() > 1 && field[0] == '0')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : field) {
    if (!encoding::is_decimal_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// The outcome a decoder answers before reading the payload: NotThisType for another type,
// TooLarge for a payload longer than `max_len`; none when the payload is to be read.
template <class T>
[[nodiscard]] std::optional<LinkDecodeOutcome<T>>
refuse_envelope(const Frame& frame, MessageType type, std::size_t max_len) {
  if (!frame.is(type)) {
    return LinkDecodeOutcome<T>(NotThisType{});
  }
  if (frame.payload.view().size() > max_len) {
    return LinkDecodeOutcome<T>(LinkDecodeFailure::TooLarge);
  }
  return std::nullopt;
}

} // namespace

std::string_view error_text(LinkDecodeFailure failure) noexcept {
  switch (failure) {
  case LinkDecodeFailure::TooLarge:
    return "link payload is longer than the link's limit";
  case LinkDecodeFailure::Malformed:
    return "link envelope is malformed";
  case LinkDecodeFailure::EmptyText:
    return "link notice text is empty";
  }
  return "unknown link decode failure";
}

std::string_view error_debug(LinkDecodeFailure failure) noexcept {
  switch (failure) {
  case LinkDecodeFailure::TooLarge:
    return "TooLarge";
  case LinkDecodeFailure::Malformed:
    return "Malformed";
  case LinkDecodeFailure::EmptyText:
    return "EmptyText";
  }
  return "Unknown";
}

std::string_view error_text(LinkEncodeError error) noexcept {
  switch (error) {
  case LinkEncodeError::TooLarge:
    return "link payload would be longer than the link's limit";
  case LinkEncodeError::InvalidWord:
    return "link word is empty or holds a space";
  }
  return "unknown link encode error";
}

std::string_view error_debug(LinkEncodeError error) noexcept {
  switch (error) {
  case LinkEncodeError::TooLarge:
    return "TooLarge";
  case LinkEncodeError::InvalidWord:
    return "InvalidWord";
  }
  return "Unknown";
}

// --- 8003 -----------------------------------------------------------------------------

LinkDecodeOutcome<RoutedFrame> decode_routed_frame(const Frame& frame, std::size_t max_len) {
  if (auto refused = refuse_envelope<RoutedFrame>(frame, MessageType::LinkRoutedFrame, max_len)) {
    return std::move(*refused);
  }
  const std::string_view payload = frame.payload.view();
  const auto type_split = encoding::split_first_word(payload);
  if (!type_split || type_split->rest.empty()) {
    return LinkDecodeFailure::Malformed;
  }
  const auto route_split = encoding::split_first_word(type_split->rest);
  if (!route_split) {
    return LinkDecodeFailure::Malformed;
  }
  const auto type = parse_canonical_type(type_split->word);
  const auto route = parse_strict_decimal(route_split->word);
  if (!type || !route) {
    return LinkDecodeFailure::Malformed;
  }
  return RoutedFrame{
      .inner = inner_frame(frame, *type, route_split->rest),
      .route = *route,
      .envelope = frame,
  };
}

std::expected<Frame, LinkEncodeError>
encode_link_message_8003(std::int32_t route, const Frame& inner, std::size_t max_len) {
  const auto head = fmt::format("{} {} ", inner.message_type, route);
  return finish_envelope(MessageType::LinkRoutedFrame, head, inner.payload.view(), max_len);
}

std::size_t room_in_routed_frame(std::uint16_t inner_type, std::int32_t route,
                                 std::size_t max_len) noexcept {
  const std::size_t numbers =
      fmt::format_int(inner_type).size() + fmt::format_int(route).size() + 2;
  return max_len > numbers ? max_len - numbers : 0;
}

std::optional<std::int32_t> probe_8003_route(const Frame& frame, std::size_t max_len) noexcept {
  if (!frame.is(MessageType::LinkRoutedFrame)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  if (payload.empty() || payload.size() > max_len) {
    return std::nullopt;
  }
  const auto split = encoding::split_first_word(payload);
  if (!split) {
    return std::nullopt;
  }
  // Ten digits hold every accepted value.
  const auto value = parse_short_decimal(split->word, 10);
  if (!value || *value < 65536 || *value > 2147483647) {
    return std::nullopt;
  }
  const std::string_view rest = split->rest;
  return parse_strict_decimal(encoding::first_word(rest));
}

// --- 8007 -----------------------------------------------------------------------------

LinkDecodeOutcome<RelayedFrame> decode_relayed_frame(const Frame& frame, std::size_t max_len) {
  if (auto refused = refuse_envelope<RelayedFrame>(frame, MessageType::LinkRelayedFrame, max_len)) {
    return std::move(*refused);
  }
  const std::string_view payload = frame.payload.view();
  const auto first_split = encoding::split_first_word(payload);
  if (!first_split || first_split->rest.empty()) {
    return LinkDecodeFailure::Malformed;
  }
  const auto second_split = encoding::split_first_word(first_split->rest);
  if (!second_split || second_split->rest.empty()) {
    return LinkDecodeFailure::Malformed;
  }
  const auto type_split = encoding::split_first_word(second_split->rest);
  if (!type_split) {
    return LinkDecodeFailure::Malformed;
  }
  const auto first = parse_strict_decimal(first_split->word);
  const auto second = parse_strict_decimal(second_split->word);
  const auto type = parse_u16_digits(type_split->word);
  if (!first || !second || !type) {
    return LinkDecodeFailure::Malformed;
  }
  return RelayedFrame{
      .inner = inner_frame(frame, *type, type_split->rest),
      .first = *first,
      .second = *second,
  };
}

std::expected<Frame, LinkEncodeError> encode_relayed_frame(std::int32_t first, std::int32_t second,
                                                           const Frame& inner,
                                                           std::size_t max_len) {
  const auto head = fmt::format("{} {} {} ", first, second, inner.message_type);
  return finish_envelope(MessageType::LinkRelayedFrame, head, inner.payload.view(), max_len);
}

// --- 8100 -----------------------------------------------------------------------------

LinkDecodeOutcome<WordFrame> decode_word_frame(const Frame& frame, std::size_t max_len) {
  if (auto refused = refuse_envelope<WordFrame>(frame, MessageType::LinkWordFrame, max_len)) {
    return std::move(*refused);
  }
  const std::string_view payload = frame.payload.view();
  const auto type_split = encoding::split_first_word(payload);
  if (!type_split || type_split->rest.empty()) {
    return LinkDecodeFailure::Malformed;
  }
  const auto word_split = encoding::split_first_word(type_split->rest);
  if (!word_split || word_split->word.empty()) {
    return LinkDecodeFailure::Malformed;
  }
  const auto type = parse_u16_digits(type_split->word);
  if (!type) {
    return LinkDecodeFailure::Malformed;
  }
  return WordFrame{
      .word = word_split->word,
      .inner = inner_frame(frame, *type, word_split->rest),
  };
}

std::expected<Frame, LinkEncodeError> encode_word_frame(std::string_view word, const Frame& inner,
                                                        std::size_t max_len) {
  if (word.empty() || word.find(' ') != std::string_view::npos) {
    return std::unexpected(LinkEncodeError::InvalidWord);
  }
  std::string head = fmt::format("{} ", inner.message_type);
  head += word;
  head += ' ';
  return finish_envelope(MessageType::LinkWordFrame, head, inner.payload.view(), max_len);
}

// --- 8015 -----------------------------------------------------------------------------

std::expected<Frame, LinkEncodeError> encode_link_notice(std::uint8_t code, std::string_view text,
                                                         std::size_t max_len) {
  const auto head = fmt::format("404 {} ", static_cast<unsigned>(code));
  return finish_envelope(MessageType::LinkNotice, head, text, max_len);
}

LinkDecodeOutcome<RoutedLinkNotice> decode_routed_link_notice(const Frame& frame,
                                                              std::size_t max_len) {
  auto routed = decode_routed_frame(frame, max_len);
  if (routed.is_not_this_type()) {
    return NotThisType{};
  }
  if (routed.is_malformed()) {
    return routed.failure();
  }
  RoutedFrame& envelope = routed.value();
  const std::string_view inner = envelope.inner.payload.view();
  constexpr std::string_view kNoticePrefix = "404 ";
  if (!envelope.inner.is(MessageType::LinkNotice) || !inner.starts_with(kNoticePrefix)) {
    return LinkDecodeFailure::Malformed;
  }
  const auto code_split = encoding::split_first_word(inner.substr(kNoticePrefix.size()));
  if (!code_split) {
    return LinkDecodeFailure::Malformed;
  }
  // Codes run from 0 to 22, so two digits hold every accepted one.
  const auto code = parse_short_decimal(code_split->word, 2);
  if (!code || *code > 22) {
    return LinkDecodeFailure::Malformed;
  }
  if (code_split->rest.empty()) {
    return LinkDecodeFailure::EmptyText;
  }
  const std::string_view text = code_split->rest;
  return RoutedLinkNotice{
      .routed = std::move(envelope),
      .code = static_cast<std::uint8_t>(*code),
      .text = text,
  };
}

} // namespace kestrum::protocol
