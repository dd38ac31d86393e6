#include "protocol/frames/raw_frame_command.hpp"

#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/space_words.hpp"
#include "encoding/unsigned_decimal.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

bool all_digits(std::string_view word) noexcept {
  for (const char byte : word) {
    if (!encoding::is_decimal_digit(byte)) {
      return false;
    }
  }
  return !word.empty();
}

// An optional "+", then digits; 1 to 65535. Leading zeros are allowed.
std::optional<std::uint16_t> type_of(std::string_view word) noexcept {
  const auto value = encoding::parse_unsigned_decimal(word, 65535);
  if (!value || *value == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*value);
}

// The text from token 1 on, or empty when there is none.
std::string_view rest_after_first_token(std::string_view text) {
  const std::optional<TokenRange> rest = payload_tail_after_tokens(text, 1);
  return rest ? rest->in(text) : std::string_view{};
}

} // namespace

std::optional<RawFrameCommand> parse_raw_frame_command(std::string_view text) {
  if (text.size() < 2 || text.front() != '>') {
    return std::nullopt;
  }
  const std::string_view after = text.substr(1);
  const std::string_view word = encoding::first_word(after);
  if (word.empty()) {
    return std::nullopt;
  }
  const std::string_view rest = rest_after_first_token(text);
  if (encoding::ascii_iequals(word, "raw")) {
    // The type is a token like any other field of the line, so it may be quoted.
    const std::optional<HeadAndTail> split = first_token_and_tail(rest);
    if (!split) {
      return std::nullopt;
    }
    const std::optional<std::uint16_t> type = type_of(split->head.in(rest));
    if (!type) {
      return std::nullopt;
    }
    return RawFrameCommand{*type, split->tail ? split->tail->in(rest) : std::string_view{}};
  }
  if (!all_digits(word)) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> type = type_of(word);
  if (!type) {
    return std::nullopt;
  }
  return RawFrameCommand{*type, rest};
}

} // namespace kestrum::protocol
