/*
 * Parses JSON text by recursive descent, moving one byte index forward and handing back the first
 * failure as a JsonReadError. The typed readers and parse_any first skip whitespace with
 * peek_token, then choose by the byte they find. Sequence and Map walk the containers but leave
 * the closing bracket unread, so end_sequence or end_object must follow once they report the end.
 * Strings and object keys are decoded into one shared buffer, so a view of one has to be copied
 * before the next string is read. A caller reading a complete text ends with finish, which refuses
 * anything but whitespace after the value.
 */
#include "json/json_text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

using Kind = JsonReadError::Kind;

bool is_digit(unsigned char byte) noexcept {
  return byte >= '0' && byte <= '9';
}

// Whether a literal that from_chars found out of range is too large (rather than too
// small): its decimal magnitude is the position of its first significant digit relative
// to the point, plus the exponent.
bool overflows(std::string_view literal) {
  // "123e400" gives 3 + 400 = 403, an overflow; "0.001e-400" gives -2 - 400 = -402, an underflow.
  // The sign is enough to decide, because a literal whose magnitude is near zero would not have
  // been out of range in the first place.
  std::int64_t magnitude = 0;
  std::size_t i = literal.front() == '-' ? 1 : 0;
  bool seen_significant = false;
  bool after_point = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    const char c = literal[i];
    if (c == '.') {
      after_point = true;
    } else if (!seen_significant && c == '0') {
      if (after_point) {
        --magnitude;
      }
    } else {
      seen_significant = true;
      if (!after_point) {
        ++magnitude;
      }
    }
  }
  if (i < literal.size()) {
    // Cannot overflow: parse_number returns early for exponents beyond 32 bits, so they do not get
    // this far.
    std::int64_t exponent = 0;
    const char* first = literal.data() + i + 1;
    // from_chars takes a leading minus but no plus, so the plus is stepped over by hand.
    if (*first == '+') {
      ++first;
    }
    std::from_chars(first, literal.data() + literal.size(), exponent);
    magnitude += exponent;
  }
  return magnitude > 0;
}

} // namespace

// --- positions and errors

JsonPosition JsonTextReader::position_of(std::size_t index) const noexcept {
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
  const auto lines =
      std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n');
  return JsonPosition{static_cast<std::uint64_t>(lines) + 1, index - start_of_line};
}

// Counts the byte that is next but not yet taken as if it had been read, so the column names that
// byte. At the end of the text there is no such byte, and the clamp keeps the position on the last
// one.
JsonPosition JsonTextReader::peek_position() const noexcept {
  return position_of(std::min(text_.size(), index_ + 1));
}

// Fills in a position where none is set; an error that already has one keeps the place where it
// arose.
JsonReadError JsonTextReader::positioned(JsonReadError error) const {
  if (!error.position) {
    error.position = position();
  }
  return error;
}

// --- tokens

std::optional<unsigned char> JsonTextReader::peek_token() noexcept {
  // Whitespace is consumed for good, the returned byte is not, so calling this again gives the
  // same answer. At the end of the text the index equals its size.
  while (index_ < text_.size()) {
    const auto byte = static_cast<unsigned char>(text_[index_]);
    if (byte != ' ' && byte != '\n' && byte != '\t' && byte != '\r') {
      return byte;
    }
    ++index_;
  }
  return std::nullopt;
}

// Refuses at 1 without changing the budget, so a budget of 3 allows two nested containers and
// rejects the third. Each successful call needs a leave_nesting once the container's contents are
// read.
bool JsonTextReader::enter_nesting() noexcept {
  if (remaining_depth_ <= 1) {
    return false;
  }
  --remaining_depth_;
  return true;
}

JsonTextReader::Result<void> JsonTextReader::parse_ident(std::string_view rest, Kind at_end,
                                                         Kind mismatch) {
  for (const char expected : rest) {
    if (index_ == text_.size()) {
      return std::unexpected(error_here(at_end));
    }
    if (text_[index_++] != expected) {
      return std::unexpected(error_here(mismatch));
    }
  }
  return {};
}

// The next byte must already be known to be n, t or f; any other would be matched as "alse". What
// follows the word is not examined: in "truex" the x stays unread and finish reports it as
// trailing characters.
JsonTextReader::Result<void> JsonTextReader::parse_literal(unsigned char first) {
  eat();
  return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

JsonTextReader::Result<void> JsonTextReader::finish() {
  if (peek_token()) {
    return std::unexpected(error_at_next(Kind::TrailingCharacters));
  }
  return {};
}

// --- strings

JsonTextReader::Result<std::uint16_t> JsonTextReader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return std::unexpected(error_here(Kind::EofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = encoding::hex_digit_value(text_[index_ + i]);
    // A bad digit counts as 0 so the loop can finish with a value in range; `valid` remembers it.
    // For "00e9" the value goes 0, 0, 14, 14 * 16 + 9 = 233.
    valid = valid && digit >= 0;
    value = value * 16 + std::max(digit, 0);
  }
  // All four bytes are taken before the verdict, so a bad digit is reported after them.
  index_ += 4;
  if (!valid) {
    return std::unexpected(error_here(Kind::InvalidEscape));
  }
  return static_cast<std::uint16_t>(value);
}

// Expects the backslash to be consumed already and appends the decoded character to scratch_,
// behind what parse_string_body has collected so far.
JsonTextReader::Result<void> JsonTextReader::parse_escape() {
  if (index_ == text_.size()) {
    return std::unexpected(error_here(Kind::EofWhileParsingString));
  }
  switch (text_[index_++]) {
  case '"':
    scratch_ += '"';
    return {};
  case '\\':
    scratch_ += '\\';
    return {};
  case '/':
    scratch_ += '/';
    return {};
  case 'b':
    scratch_ += '\b';
    return {};
  case 'f':
    scratch_ += '\f';
    return {};
  case 'n':
    scratch_ += '\n';
    return {};
  case 'r':
    scratch_ += '\r';
    return {};
  case 't':
    scratch_ += '\t';
    return {};
  case 'u':
    break;
  default:
    return std::unexpected(error_here(Kind::InvalidEscape));
  }
  auto first = decode_hex_escape();
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  const std::uint16_t high = *first;
  // A low surrogate has no meaning without a high one before it, and encoding it alone would put
  // invalid UTF-8 into the buffer.
  if (high >= 0xDC00 && high <= 0xDFFF) {
    return std::unexpected(error_here(Kind::LoneLeadingSurrogate));
  }
  if (high < 0xD800 || high > 0xDBFF) {
    encoding::append_utf8(scratch_, high);
    return {};
  }
  // A high surrogate: the escape of its low partner must follow at once.
  if (auto marker = parse_ident("\\u", Kind::EofWhileParsingString, Kind::UnexpectedEndOfHexEscape);
      !marker) {
    return marker;
  }
  auto second = decode_hex_escape();
  if (!second) {
    return std::unexpected(std::move(second.error()));
  }
  const std::uint16_t low = *second;
  if (low < 0xDC00 || low > 0xDFFF) {
    return std::unexpected(error_here(Kind::LoneLeadingSurrogate));
  }
  encoding::append_utf8(scratch_, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                                      (static_cast<char32_t>(low) - 0xDC00));
  return {};
}

// Starts just after the opening quote and, on success, ends just after the closing one. The
// returned view points into scratch_, which the next call clears, whether it reads a key or a
// value.
JsonTextReader::Result<std::string_view> JsonTextReader::parse_string_body() {
  scratch_.clear();
  // Start of the plain bytes not yet copied. They are appended in one go when a quote, backslash
  // or control byte stops the scan, and the run restarts after each escape.
  std::size_t run = index_;
  bool non_ascii = false;
  for (;;) {
    while (index_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[index_]);
      if (byte == '"' || byte == '\\' || byte < 0x20) {
        break;
      }
      non_ascii = non_ascii || !encoding::is_ascii(byte);
      ++index_;
    }
    if (index_ == text_.size()) {
      return std::unexpected(error_here(Kind::EofWhileParsingString));
    }
    const auto byte = static_cast<unsigned char>(text_[index_]);
    scratch_.append(text_, run, index_ - run);
    ++index_;
    if (byte == '"') {
      // Pure ASCII input skips the check, since escapes append complete code points and cannot
      // break the encoding. The check covers the whole decoded string, so a failure is reported
      // after the closing quote and not at the bad byte.
      if (non_ascii && !encoding::is_valid_utf8(scratch_)) {
        return std::unexpected(error_here(Kind::InvalidUnicodeCodePoint));
      }
      return std::string_view(scratch_);
    }
    if (byte != '\\') {
      return std::unexpected(error_here(Kind::ControlCharacterInString));
    }
    if (auto escaped = parse_escape(); !escaped) {
      return std::unexpected(std::move(escaped.error()));
    }
    run = index_;
  }
}

// --- numbers

JsonTextReader::Result<JsonTextReader::Number> JsonTextReader::parse_number(bool positive,
                                                                            std::size_t start) {
  // `start` is the index of the literal's first byte, the minus included, while index_ already
  // stands past that minus. A lone "-" at the end of the text stops here.
  if (index_ == text_.size()) {
    return std::unexpected(error_here(Kind::EofWhileParsingValue));
  }
  const auto first = static_cast<unsigned char>(text_[index_++]);
  // A leading zero must be the whole integer part: "0", "0.5" and "0e1" go on, "01" is refused at
  // the 1.
  if (first == '0') {
    if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      return std::unexpected(error_at_next(Kind::InvalidNumber));
    }
  } else if (is_digit(first)) {
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      ++index_;
    }
  } else {
    return std::unexpected(error_here(Kind::InvalidNumber));
  }
  const std::size_t integer_end = index_;
  bool is_double = false;
  // Tracks whether the digits before the exponent contain anything but zeros. An oversized
  // exponent needs this: 0e99999999999 is still zero, whereas 1e99999999999 is out of range.
  bool nonzero_digit = std::any_of(text_.begin() + static_cast<std::ptrdiff_t>(start),
                                   text_.begin() + static_cast<std::ptrdiff_t>(integer_end),
                                   [](char c) { return c >= '1' && c <= '9'; });

  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    const std::size_t fraction_start = index_;
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      nonzero_digit = nonzero_digit || text_[index_] != '0';
      ++index_;
    }
    // At least one digit must follow the point: "1." at the end of the text is an end-of-input
    // error, "1.x" an invalid number.
    if (index_ == fraction_start) {
      return std::unexpected(
          error_at_next(index_ < text_.size() ? Kind::InvalidNumber : Kind::EofWhileParsingValue));
    }
    is_double = true;
  }

  Number number;
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    bool positive_exponent = true;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
      positive_exponent = text_[index_] == '+';
      ++index_;
    }
    if (index_ == text_.size()) {
      return std::unexpected(error_here(Kind::EofWhileParsingValue));
    }
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
      return std::unexpected(error_here(Kind::InvalidNumber));
    }
    std::int64_t exponent = text_[index_ - 1] - '0';
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      exponent = exponent * 10 + (text_[index_++] - '0');
      // Tested after every digit, so the 64-bit accumulator stays far from overflow: it reaches at
      // most 2147483647 * 10 + 9.
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the value is zero or tiny.
        if (nonzero_digit && positive_exponent) {
          return std::unexpected(error_here(Kind::NumberOutOfRange));
        }
        // The result is already known to be zero, but the remaining digits must be consumed so
        // that reading resumes after the literal.
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
          ++index_;
        }
        number.kind = JsonValue::Kind::Double;
        number.double_value = positive ? 0.0 : -0.0;
        return number;
      }
    }
    is_double = true;
  }

  const char* literal_begin = text_.data() + start;
  if (!is_double) {
    // The digits without the sign; they may not fit in 64 bits.
    std::uint64_t magnitude = 0;
    const char* digits = literal_begin + (positive ? 0 : 1);
    const auto parsed = std::from_chars(digits, text_.data() + integer_end, magnitude);
    // Integers that fit neither 64-bit form fall through to the double conversion below:
    // 18446744073709551616 becomes a double, and so does -9223372036854775809.
    if (parsed.ec == std::errc()) {
      if (positive) {
        number.kind = JsonValue::Kind::Unsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // Signed therefore holds negative numbers and nothing else, which read_unsigned relies on.
      // "-0" is left to the double path, where its sign survives. 2^63 is treated apart because
      // its cast already yields the minimum, which cannot be negated.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.kind = JsonValue::Kind::Signed;
        number.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  const std::string_view literal(literal_begin, index_ - start);
  double value = 0.0;
  const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports too large and too small alike and leaves the value untouched, so the
  // literal itself must tell them apart: 1e400 is an error, 1e-400 becomes zero with its sign
  // kept.
  if (parsed.ec == std::errc::result_out_of_range) {
    if (overflows(literal)) {
      return std::unexpected(error_here(Kind::NumberOutOfRange));
    }
    value = positive ? 0.0 : -0.0;
  }
  number.kind = JsonValue::Kind::Double;
  number.double_value = value;
  return number;
}

// The caller must have peeked a minus or a digit: the byte is read without an end check, and
// whitespace is not skipped here.
JsonTextReader::Result<JsonTextReader::Number> JsonTextReader::parse_number_token() {
  const std::size_t start = index_;
  if (text_[index_] == '-') {
    ++index_;
    return parse_number(false, start);
  }
  return parse_number(true, start);
}

// --- values

JsonReadError JsonTextReader::invalid_type_here(std::string_view expecting) {
  // Reads the offending scalar completely so that the message can show it. If that scalar is
  // itself malformed, its syntax error is returned instead of the type error. Arrays and objects
  // are merely named, and their opening bracket stays unread.
  const std::optional<unsigned char> next =
      index_ < text_.size() ? std::optional<unsigned char>(text_[index_]) : std::nullopt;
  std::string found;
  switch (next.value_or(0)) {
  case 'n':
  case 't':
  case 'f':
    if (auto literal = parse_literal(*next); !literal) {
      return std::move(literal.error());
    }
    found = *next == 'n' ? json_found_null() : json_found_bool(*next == 't');
    break;
  case '-':
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': {
    auto number = parse_number_token();
    if (!number) {
      return std::move(number.error());
    }
    switch (number->kind) {
    case JsonValue::Kind::Unsigned:
      found = json_found_unsigned(number->unsigned_value);
      break;
    case JsonValue::Kind::Signed:
      found = json_found_signed(number->signed_value);
      break;
    default:
      found = json_found_double(number->double_value);
      break;
    }
    break;
  }
  case '"': {
    eat();
    auto text = parse_string_body();
    if (!text) {
      return std::move(text.error());
    }
    found = json_found_string(*text);
    break;
  }
  case '[':
    found = json_found_sequence();
    break;
  case '{':
    found = json_found_map();
    break;
  default:
    return error_at_next(Kind::ExpectedValue);
  }
  return positioned(JsonReadError::invalid_type(std::move(found), expecting));
}

// With a null `out` the text is checked by the same grammar but no tree is built. Otherwise *out
// is assigned after the value has been read completely, closing bracket included.
JsonTextReader::Result<void> JsonTextReader::parse_any(JsonValue* out) {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
  }
  switch (*next) {
  case 'n':
  case 't':
  case 'f': {
    if (auto literal = parse_literal(*next); !literal) {
      return literal;
    }
    if (out != nullptr) {
      *out = *next == 'n' ? JsonValue() : JsonValue(*next == 't');
    }
    return {};
  }
  case '"': {
    eat();
    auto text = parse_string_body();
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    if (out != nullptr) {
      *out = JsonValue(*text);
    }
    return {};
  }
  case '[': {
    // The depth is taken before the bracket is consumed, so the error points at the bracket that
    // goes too deep.
    if (!enter_nesting()) {
      return std::unexpected(error_at_next(Kind::RecursionLimitExceeded));
    }
    eat();
    JsonValue::Array elements;
    Sequence sequence(*this);
    // The pointer into `elements` is finished with when parse_any returns, before the next
    // emplace_back can move the elements.
    auto read = json_each_element(sequence, [&](std::size_t) {
      return parse_any(out != nullptr ? &elements.emplace_back() : nullptr);
    });
    if (!read) {
      return read;
    }
    leave_nesting();
    if (auto ended = end_sequence(); !ended) {
      return ended;
    }
    if (out != nullptr) {
      *out = JsonValue(std::move(elements));
    }
    return {};
  }
  case '{': {
    if (!enter_nesting()) {
      return std::unexpected(error_at_next(Kind::RecursionLimitExceeded));
    }
    eat();
    JsonValue::Object members;
    Map map(*this);
    auto read = json_each_key(map, [&](std::string_view key) -> Result<void> {
      // The key is a view of scratch_, which a string in the member's value would overwrite: in
      // {"a":"b"} the key has to be copied before "b" is read.
      std::string owned_key(key);
      if (auto colon = map.colon(); !colon) {
        return colon;
      }
      JsonValue member;
      if (auto value = parse_any(out != nullptr ? &member : nullptr); !value) {
        return value;
      }
      if (out != nullptr) {
        // A repeated key keeps its last value.
        members.insert_or_assign(std::move(owned_key), std::move(member));
      }
      return {};
    });
    if (!read) {
      return read;
    }
    leave_nesting();
    if (auto ended = end_object(); !ended) {
      return ended;
    }
    if (out != nullptr) {
      *out = JsonValue(std::move(members));
    }
    return {};
  }
  default:
    break;
  }
  if (*next == '-' || is_digit(*next)) {
    auto number = parse_number_token();
    if (!number) {
      return std::unexpected(std::move(number.error()));
    }
    if (out != nullptr) {
      switch (number->kind) {
      case JsonValue::Kind::Unsigned:
        *out = JsonValue(number->unsigned_value);
        break;
      case JsonValue::Kind::Signed:
        *out = JsonValue(number->signed_value);
        break;
      default:
        *out = JsonValue(number->double_value);
        break;
      }
    }
    return {};
  }
  return std::unexpected(error_at_next(Kind::ExpectedValue));
}

JsonTextReader::Result<JsonValue> JsonTextReader::read_value() {
  JsonValue value;
  if (auto read = parse_any(&value); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return value;
}

// Skipping is no more lenient than reading: bad UTF-8, a number such as 1e999 or too deep nesting
// inside the skipped value still fails.
JsonTextReader::Result<void> JsonTextReader::skip_value() {
  return parse_any(nullptr);
}

JsonTextReader::Result<bool> JsonTextReader::read_bool() {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
  }
  if (*next == 't' || *next == 'f') {
    if (auto literal = parse_literal(*next); !literal) {
      return std::unexpected(std::move(literal.error()));
    }
    return *next == 't';
  }
  return std::unexpected(invalid_type_here("a boolean"));
}

// Returns an owned copy, so the result stays intact when later strings reuse scratch_.
JsonTextReader::Result<std::string> JsonTextReader::read_string(std::string_view expecting) {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
  }
  if (*next != '"') {
    return std::unexpected(invalid_type_here(expecting));
  }
  eat();
  auto text = parse_string_body();
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::string(*text);
}

JsonTextReader::Result<JsonTextReader::Number>
JsonTextReader::read_number(std::string_view expecting) {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
  }
  if (*next != '-' && !is_digit(*next)) {
    return std::unexpected(invalid_type_here(expecting));
  }
  return parse_number_token();
}

// With a max of 65535, 70000 and -1 are invalid values, while 1.0 is an invalid type although it
// is whole. An integer too large for 64 bits arrives as a double and is an invalid type too.
JsonTextReader::Result<std::uint64_t> JsonTextReader::read_unsigned(std::uint64_t max,
                                                                    std::string_view expecting) {
  auto number = read_number(expecting);
  if (!number) {
    return std::unexpected(std::move(number.error()));
  }
  switch (number->kind) {
  case JsonValue::Kind::Unsigned:
    if (number->unsigned_value <= max) {
      return number->unsigned_value;
    }
    return std::unexpected(positioned(
        JsonReadError::invalid_value(json_found_unsigned(number->unsigned_value), expecting)));
  case JsonValue::Kind::Signed:
    return std::unexpected(positioned(
        JsonReadError::invalid_value(json_found_signed(number->signed_value), expecting)));
  default:
    return std::unexpected(positioned(
        JsonReadError::invalid_type(json_found_double(number->double_value), expecting)));
  }
}

JsonTextReader::Result<std::int64_t> JsonTextReader::read_signed(std::string_view expecting) {
  auto number = read_number(expecting);
  if (!number) {
    return std::unexpected(std::move(number.error()));
  }
  switch (number->kind) {
  case JsonValue::Kind::Unsigned:
    // Non-negative integers arrive as Unsigned, so the upper bound is tested here:
    // 9223372036854775807 passes, 9223372036854775808 is an invalid value.
    if (number->unsigned_value <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number->unsigned_value);
    }
    return std::unexpected(positioned(
        JsonReadError::invalid_value(json_found_unsigned(number->unsigned_value), expecting)));
  case JsonValue::Kind::Signed:
    return number->signed_value;
  default:
    return std::unexpected(positioned(
        JsonReadError::invalid_type(json_found_double(number->double_value), expecting)));
  }
}

// Integers are accepted too, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
JsonTextReader::Result<double> JsonTextReader::read_double(std::string_view expecting) {
  auto number = read_number(expecting);
  if (!number) {
    return std::unexpected(std::move(number.error()));
  }
  switch (number->kind) {
  case JsonValue::Kind::Unsigned:
    return static_cast<double>(number->unsigned_value);
  case JsonValue::Kind::Signed:
    return static_cast<double>(number->signed_value);
  default:
    return number->double_value;
  }
}

// False means that at most whitespace was consumed, so the caller can go on to read the actual
// value. The end of the text also gives false, leaving that error to the next read. Once an n is
// seen, anything but "null" is an error.
JsonTextReader::Result<bool> JsonTextReader::read_null() {
  if (peek_token() != 'n') {
    return false;
  }
  if (auto literal = parse_literal('n'); !literal) {
    return std::unexpected(std::move(literal.error()));
  }
  return true;
}

// --- containers

JsonTextReader::Result<unsigned char> JsonTextReader::after_comma(unsigned char close) {
  // The next byte must be the comma. The byte after it is returned but left unread, so the element
  // or key can still be read from its start.
  eat();
  const std::optional<unsigned char> after = peek_token();
  if (!after) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingValue));
  }
  if (*after == close) {
    return std::unexpected(error_at_next(Kind::TrailingComma));
  }
  return *after;
}

// True means the reader stands before an element, which must be read before the next call. The
// first call expects no comma and does not judge the byte it finds: in "[,1]" it answers true and
// reading the element fails. "[1,]" is caught here as a trailing comma.
JsonTextReader::Result<bool> JsonTextReader::Sequence::has_next() {
  JsonTextReader& in = *reader_;
  const std::optional<unsigned char> next = in.peek_token();
  if (!next) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingList));
  }
  if (*next == ']') {
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (*next != ',') {
    return std::unexpected(in.error_at_next(Kind::ExpectedListCommaOrEnd));
  }
  auto after = in.after_comma(']');
  if (!after) {
    return std::unexpected(std::move(after.error()));
  }
  return true;
}

// After a key, the caller has to call colon and then read or skip the value before asking for the
// next key. No key means that the closing brace is next, still unread.
JsonTextReader::Result<std::optional<std::string_view>> JsonTextReader::Map::next_key() {
  JsonTextReader& in = *reader_;
  const std::optional<unsigned char> next = in.peek_token();
  if (!next) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingObject));
  }
  if (*next == '}') {
    return std::nullopt;
  }
  if (first_) {
    first_ = false;
    if (*next != '"') {
      return std::unexpected(in.error_at_next(Kind::KeyMustBeAString));
    }
  } else if (*next == ',') {
    auto after = in.after_comma('}');
    if (!after) {
      return std::unexpected(std::move(after.error()));
    }
    if (*after != '"') {
      return std::unexpected(in.error_at_next(Kind::KeyMustBeAString));
    }
  } else {
    return std::unexpected(in.error_at_next(Kind::ExpectedObjectCommaOrEnd));
  }
  in.eat();
  auto key = in.parse_string_body();
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return std::optional<std::string_view>(*key);
}

// Reads no string, so the view returned by next_key is still intact afterwards.
JsonTextReader::Result<void> JsonTextReader::Map::colon() {
  JsonTextReader& in = *reader_;
  const std::optional<unsigned char> next = in.peek_token();
  if (!next) {
    return std::unexpected(in.error_at_next(Kind::EofWhileParsingObject));
  }
  if (*next != ':') {
    return std::unexpected(in.error_at_next(Kind::ExpectedColon));
  }
  in.eat();
  return {};
}

// A caller wanting a fixed number of elements may stop early and come here directly. After two
// elements of "[1,2,3]" the comma is consumed and the 3 is reported as trailing characters; for
// "[1,2,]" the error is the trailing comma.
JsonTextReader::Result<void> JsonTextReader::end_sequence() {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingList));
  }
  if (*next == ']') {
    eat();
    return {};
  }
  if (*next == ',') {
    // More elements than the reader wanted.
    eat();
    if (peek_token() == ']') {
      return std::unexpected(error_at_next(Kind::TrailingComma));
    }
  }
  return std::unexpected(error_at_next(Kind::TrailingCharacters));
}

JsonTextReader::Result<void> JsonTextReader::end_object() {
  const std::optional<unsigned char> next = peek_token();
  if (!next) {
    return std::unexpected(error_at_next(Kind::EofWhileParsingObject));
  }
  if (*next == '}') {
    eat();
    return {};
  }
  // Unlike in end_sequence, the comma is not consumed and what follows it plays no part in the
  // error.
  if (*next == ',') {
    return std::unexpected(error_at_next(Kind::TrailingComma));
  }
  return std::unexpected(error_at_next(Kind::TrailingCharacters));
}

// Defined here, beside the reader it runs, so the value type does not depend on it.
std::expected<JsonValue, JsonReadError> JsonValue::from_json_text(std::string_view text) {
  JsonTextReader reader(text);
  auto value = reader.read_value();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // The text "1 2" yields 1 above and fails here; without this step it would be accepted as 1.
  if (auto end = reader.finish(); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return std::move(*value);
}

} // namespace kestrum
