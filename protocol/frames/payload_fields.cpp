#include "protocol/frames/payload_fields.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "encoding/hex_digits.hpp"
#include "encoding/space_words.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum::protocol {

namespace {

// How a token ended; the tail reader needs this, the tokenizer does not.
enum class TokenEnd : std::uint8_t {
  Separator,        // a space ended a plain token
  ClosingQuote,     // a quote followed by a space or the payload's end
  EndOfPayload,     // the payload ended inside the token
  LoneOpeningQuote, // the payload's last byte opened a quoted token
};

// Walks the payload with the tokenizer's rules and calls `on_token(range, how)` for each
// token in order; the walk stops early when the callback returns false.
template <typename OnToken>
void walk_tokens(std::string_view payload, OnToken&& on_token) {
  const std::size_t n = payload.size();
  bool at_token_start = true;
  bool in_quotes = false;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Inside a token only a space or a quote can change the state (and inside quotes
    // only a quote), so run over the ordinary bytes in one go.
    if (!at_token_start) {
      if (in_quotes) {
        while (i < n && payload[i] != '"') {
          ++i;
        }
      } else {
        while (i < n && payload[i] != ' ' && payload[i] != '"') {
          ++i;
        }
      }
      if (i == n) {
        break;
      }
    }
    const char c = payload[i];
    if (c == '"') {
      if (in_quotes) {
        if (i + 1 == n || payload[i + 1] == ' ') {
          if (!on_token(TokenRange{start, i}, TokenEnd::ClosingQuote)) {
            return;
          }
          // Skip the quote and the space after it.
          start = i + 2;
          at_token_start = true;
          in_quotes = false;
          i += 2;
          continue;
        }
        // A quote inside a quoted token is an ordinary byte of it.
      } else if (at_token_start) {
        start = i + 1;
        in_quotes = true;
      } else {
        at_token_start = false;
      }
    } else if (c == ' ') {
      if (at_token_start || in_quotes) {
        at_token_start = false;
      } else {
        if (!on_token(TokenRange{start, i}, TokenEnd::Separator)) {
          return;
        }
        start = i + 1;
        at_token_start = true;
      }
    } else {
      at_token_start = false;
    }
    ++i;
  }
  if (!at_token_start) {
    const std::size_t end = in_quotes ? std::max(start, n - 1) : n;
    on_token(TokenRange{start, end}, TokenEnd::EndOfPayload);
  } else if (in_quotes) {
    on_token(TokenRange{start, start}, TokenEnd::LoneOpeningQuote);
  }
}

} // namespace

// --- Tokens ---------------------------------------------------------------------------

void TokenList::push_back(TokenRange token) {
  if (size_ < kInlineTokens) {
    inline_[size_++] = token;
    return;
  }
  if (size_ == kInlineTokens) {
    heap_.reserve(kInlineTokens * 4);
    heap_.assign(inline_.begin(), inline_.end());
  }
  heap_.push_back(token);
  ++size_;
}

TokenList tokenize_payload(std::string_view payload) {
  TokenList tokens;
  walk_tokens(payload, [&](TokenRange range, TokenEnd) {
    tokens.push_back(range);
    return true;
  });
  return tokens;
}

namespace {

// The tail that starts at a token which ended as `how` (payload_tail_after_tokens).
std::optional<TokenRange> tail_from(std::string_view payload, TokenRange range, TokenEnd how) {
  switch (how) {
  case TokenEnd::Separator:
    return TokenRange{range.start, payload.size()};
  case TokenEnd::ClosingQuote:
    if (range.end + 1 == payload.size()) {
      return range;
    }
    // Keep the opening quote: more fields follow the closing one.
    return TokenRange{range.start - 1, payload.size()};
  case TokenEnd::EndOfPayload:
    return range;
  case TokenEnd::LoneOpeningQuote:
    break;
  }
  return std::nullopt;
}

} // namespace

std::optional<TokenRange> payload_tail_after_tokens(std::string_view payload, std::size_t n) {
  if (payload.empty()) {
    return std::nullopt;
  }
  std::optional<TokenRange> tail;
  std::size_t index = 0;
  walk_tokens(payload, [&](TokenRange range, TokenEnd how) {
    if (index++ != n) {
      return true;
    }
    tail = tail_from(payload, range, how);
    return false;
  });
  return tail;
}

std::optional<HeadAndTail> first_token_and_tail(std::string_view payload) {
  // The common shape, a plain first token and a second that opens without a quote (a nick
  // and a message), in one search for the first space: the walk gives the same ranges,
  // since only a quote opening a token changes how a token or the tail ends.
  if (!payload.empty() && payload.front() != ' ' && payload.front() != '"') {
    const std::size_t space = payload.find(' ');
    if (space == std::string_view::npos) {
      return HeadAndTail{TokenRange{0, payload.size()}, std::nullopt};
    }
    if (space + 1 == payload.size()) {
      return HeadAndTail{TokenRange{0, space}, std::nullopt};
    }
    if (payload[space + 1] != '"') {
      return HeadAndTail{TokenRange{0, space}, TokenRange{space + 1, payload.size()}};
    }
  }
  std::optional<HeadAndTail> split;
  walk_tokens(payload, [&](TokenRange range, TokenEnd how) {
    if (!split) {
      split.emplace(HeadAndTail{range, std::nullopt});
      return true;
    }
    split->tail = tail_from(payload, range, how);
    return false;
  });
  return split;
}

std::optional<FirstTokenSplit> split_first_token(std::string_view payload, std::size_t min_tokens) {
  if (payload.empty()) {
    return std::nullopt;
  }
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < min_tokens || tokens.empty()) {
    return std::nullopt;
  }
  const auto rest = payload_tail_after_tokens(payload, 1);
  if (!rest) {
    return std::nullopt;
  }
  return FirstTokenSplit{tokens[0].in(payload), rest->in(payload)};
}

// --- Number readers -------------------------------------------------------------------

std::optional<std::int32_t> parse_strict_decimal(std::string_view field) noexcept {
  // Ten digits hold every accepted value; longer fields cannot be in range.
  if (field.empty() || field.size() > 10 || (field.size() > 1 && field[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : field) {
    if (!encoding::is_decimal_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::uint16_t> parse_u16_digits(std::string_view field) noexcept {
  if (field.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : field) {
    if (!encoding::is_decimal_digit(c)) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> check_nonzero_u16(std::int64_t value) noexcept {
  if (value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int32_t> check_positive_i32(std::int64_t value) noexcept {
  if (value < 1 || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<SignedMagnitude> read_signed_magnitude(std::string_view field,
                                                     std::uint64_t max_magnitude) noexcept {
  SignedMagnitude read;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    read.negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (!field.empty() && (field[0] == '$' || field[0] == 'x' || field[0] == 'X')) {
    read.hexadecimal = true;
    field.remove_prefix(1);
  } else if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    read.hexadecimal = true;
    field.remove_prefix(2);
  }
  if (field.empty()) {
    return std::nullopt;
  }
  // Reading stops as soon as the value passes the maximum, whatever follows: a magnitude
  // of at most max / base grows to at most max + 15, which 64 bits hold.
  const std::uint64_t base = read.hexadecimal ? 16 : 10;
  const std::uint64_t last_to_grow = read.hexadecimal ? max_magnitude / 16 : max_magnitude / 10;
  for (const char c : field) {
    const int digit = read.hexadecimal ? encoding::hex_digit_value(c)
                                       : (encoding::is_decimal_digit(c) ? c - '0' : -1);
    if (digit < 0 || read.magnitude > last_to_grow) {
      return std::nullopt;
    }
    read.magnitude = read.magnitude * base + static_cast<std::uint64_t>(digit);
    if (read.magnitude > max_magnitude) {
      return std::nullopt;
    }
  }
  return read;
}

std::optional<std::uint16_t> parse_port_number(std::string_view field) noexcept {
  const auto read = read_signed_magnitude(field, 65535);
  if (!read || (read->negative && read->magnitude != 0)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(read->magnitude);
}

std::optional<LinkSenderSplit> split_link_sender(std::string_view payload) noexcept {
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty()) {
    return std::nullopt;
  }
  return LinkSenderSplit{parts->word, parts->rest};
}

namespace {

// The sign and magnitude of a field in the grammar of parse_int32: the magnitude below
// 2^32, and at most 2^31 with a minus; none when the field does not read.
std::optional<SignedMagnitude> read_link_magnitude(std::string_view field) noexcept {
  const auto read = read_signed_magnitude(field, 0xFFFFFFFF);
  if (read && read->negative && read->magnitude > std::uint64_t{1} << 31) {
    return std::nullopt;
  }
  return read;
}

} // namespace

std::optional<std::int32_t> parse_int32(std::string_view field) noexcept {
  const auto read = read_link_magnitude(field);
  if (!read) {
    return std::nullopt;
  }
  if (read->negative) {
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(read->magnitude));
  }
  if (read->hexadecimal) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read->magnitude));
  }
  if (read->magnitude > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(read->magnitude);
}

std::optional<std::int64_t> parse_link_number(std::string_view field) noexcept {
  const auto read = read_link_magnitude(field);
  if (!read) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<std::int64_t>(read->magnitude);
  return read->negative ? -magnitude : magnitude;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view field, std::int64_t min,
                                                 std::int64_t max) noexcept {
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) {
    return std::nullopt;
  }
  // The magnitude of the smallest 64-bit value is the largest one read.
  constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (const char c : field) {
    if (!encoding::is_decimal_digit(c)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kLargestMagnitude - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  std::int64_t value = 0;
  if (negative) {
    value = magnitude == kLargestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude == kLargestMagnitude) {
    return std::nullopt;
  } else {
    value = static_cast<std::int64_t>(magnitude);
  }
  if (value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<PortOrSpeed> parse_port_or_speed(std::uint16_t message_type,
                                               std::string_view value_field) noexcept {
  const bool port = message_type == wire(MessageType::DataPortRequest);
  const bool speed = message_type == wire(MessageType::LinkSpeedRequest);
  if (!port && !speed) {
    return std::nullopt;
  }
  const auto value = parse_port_number(value_field);
  if (!value) {
    return std::nullopt;
  }
  if (port) {
    return PortOrSpeed{PortOrSpeed::Kind::Port, *value};
  }
  if (*value > 10) {
    return std::nullopt;
  }
  return PortOrSpeed{PortOrSpeed::Kind::LinkSpeed, *value};
}

// --- Field writers --------------------------------------------------------------------

void quote_field_into(std::string& out, std::string_view field) {
  const bool blank = std::all_of(field.begin(), field.end(),
                                 [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
  if (blank) {
    out += "\"\"";
  } else if (field.find(' ') == std::string_view::npos) {
    out += field;
  } else {
    out += '"';
    out += field;
    out += '"';
  }
}

std::string quote_field(std::string_view field) {
  std::string out;
  quote_field_into(out, field);
  return out;
}

void push_decimal_field(std::string& payload, std::uint64_t value) {
  if (!payload.empty()) {
    payload += ' ';
  }
  const fmt::format_int digits(value);
  payload.append(digits.data(), digits.size());
}

void push_plain_field(std::string& payload, std::string_view field) {
  if (!payload.empty()) {
    payload += ' ';
  }
  payload += field;
}

void push_quoted_field(std::string& payload, std::string_view field) {
  if (!payload.empty()) {
    payload += ' ';
  }
  payload += '"';
  payload += field;
  payload += '"';
}

std::string space_joined(std::string_view first, std::string_view second) {
  std::string payload;
  payload.reserve(first.size() + 1 + second.size());
  payload += first;
  payload += ' ';
  payload += second;
  return payload;
}

LinkTextForm link_text_form(std::string_view encoded) noexcept {
  const bool blank = std::all_of(encoded.begin(), encoded.end(), [](char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
  });
  if (blank) {
    return LinkTextForm::Blank;
  }
  if (encoded.find("\" ") != std::string_view::npos) {
    return LinkTextForm::Unwritable;
  }
  if (encoded.front() == '"' || encoded.find(' ') != std::string_view::npos) {
    return LinkTextForm::Quoted;
  }
  return LinkTextForm::Plain;
}

bool append_link_text_field(std::string& payload, std::string_view encoded) {
  switch (link_text_form(encoded)) {
  case LinkTextForm::Blank:
    payload += "\"\"";
    return true;
  case LinkTextForm::Unwritable:
    return false;
  case LinkTextForm::Quoted:
    payload += '"';
    payload += encoded;
    payload += '"';
    return true;
  case LinkTextForm::Plain:
    payload += encoded;
    return true;
  }
  return false;
}

} // namespace kestrum::protocol
