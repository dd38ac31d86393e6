/*
 * Reads and writes 16-byte identifiers as text. Parsing picks one strict reader by the total
 * length, and only when that fails is the text walked again to find which fault to report, so
 * accepted input never pays for the diagnosis. One table of group lengths drives the hyphenated
 * reader, the diagnosis and the hyphenated writer, which keeps them in agreement. The two error
 * functions spell the structured fault as a sentence or in a debug form. The lower-case parser
 * uses the same hyphenated reader but gives no reason for a refusal.
 */
#include "core/uuid.hpp"

#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

using Kind = UuidParseError::Kind;

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Digits per group. They add up to 32 and each is even, so the groups fill whole bytes: 4, 2, 2, 2
// and 6.
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

// The 32 digits of a simple text, or the five groups of a hyphenated one joined; false
// for any other text.
bool read_digits(std::string_view text, Uuid& out) {
  const auto bytes = encoding::parse_hex_bytes<16>(text, encoding::HexCase::Either);
  if (!bytes) {
    return false;
  }
  out.bytes = *bytes;
  return true;
}

bool read_simple(std::string_view text, Uuid& out) {
  return text.size() == 32 && read_digits(text, out);
}

// The five groups of a hyphenated text, their digits as `digits` allows; false for any
// other text.
bool read_hyphenated(std::string_view text, encoding::HexCase digits, Uuid& out) noexcept {
  if (text.size() != 36) {
    return false;
  }
  std::size_t at = 0;
  // Bytes go straight into `out` group by group, so a false return can leave it partly filled; the
  // callers use it only after true.
  auto into = out.bytes.begin();
  for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
    // `at++` steps over the separator, so hyphens are expected at 8, 13, 18 and 23. The size check
    // above keeps these indexes and the substr calls in bounds.
    if (group > 0 && text[at++] != '-') {
      return false;
    }
    if (!encoding::read_hex(text.substr(at, kGroupLengths[group]), digits, into)) {
      return false;
    }
    at += kGroupLengths[group];
    into += static_cast<std::ptrdiff_t>(kGroupLengths[group] / 2);
  }
  return true;
}

// Why `text` is not a UUID: the first fault, as the header lists them.
UuidParseError diagnose(std::string_view text) {
  std::string_view body = text;
  // What the wrapping takes off the front; added to positions in `body` so that the reported index
  // refers to the whole text.
  std::size_t offset = 0;
  bool wrapped = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else {
    wrapped = false;
  }

  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t at = pos;
    // Decodes whole characters, so a multi-byte one is reported complete while its index still
    // counts bytes. `pos` moves past the character, hence the copy in `at`. Bytes that do not
    // decode are reported as U+FFFD.
    const std::optional<char32_t> character = encoding::next_code_point(body, pos);
    if (!character) {
      return UuidParseError{Kind::InvalidCharacter, U'\uFFFD', offset + at + 1, 0, 0};
    }
    if (*character == U'-') {
      // Hyphens past the fourth are counted but not stored; a count other than four ends in
      // GroupCount before the positions are read.
      if (hyphens < hyphen_at.size()) {
        hyphen_at[hyphens] = at;
      }
      // The range test must come before the narrowing cast: U+0141 would otherwise shrink to 0x41,
      // 'A', and pass as a digit.
      ++hyphens;
    } else if (*character > 0x7F || encoding::hex_digit_value(static_cast<char>(*character)) < 0) {
      return UuidParseError{Kind::InvalidCharacter, *character, offset + at + 1, 0, 0};
    }
  }

  // Wrapped text without hyphens goes on to the next check, so 32 digits in braces are reported as
  // a group count of 1.
  if (hyphens == 0 && !wrapped) {
    return UuidParseError{Kind::SimpleLength, 0, 0, text.size(), 0};
  }
  if (hyphens != 4) {
    return UuidParseError{Kind::GroupCount, 0, 0, 0, hyphens + 1};
  }
  std::size_t start = 0;
  // `start` is the first position after the previous hyphen. With hyphens at 8 and 12, group 1 has
  // length 12 - 9 = 3 and is reported as expected 4, found 3.
  for (std::size_t group = 0; group < hyphen_at.size(); ++group) {
    const std::size_t length = hyphen_at[group] - start;
    if (length != kGroupLengths[group]) {
      return UuidParseError{Kind::GroupLength, 0, 0, length, group};
    }
    start = hyphen_at[group] + 1;
  }
  const std::size_t last = body.size() - start;
  if (last != kGroupLengths[4]) {
    return UuidParseError{Kind::GroupLength, 0, 0, last, 4};
  }
  return UuidParseError{};
}

std::string character_text(char32_t character) {
  std::string out;
  encoding::append_utf8(out, character);
  return out;
}

} // namespace

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) {
  Uuid uuid;
  bool read = false;
  // Each form has a length of its own: 32 bare digits, 36 with hyphens, 1 + 36 + 1 = 38 in braces
  // and 9 + 36 = 45 with the prefix. Any other length goes straight to the diagnosis.
  switch (text.size()) {
  case 32:
    read = read_simple(text, uuid);
    break;
  case 36:
    read = read_hyphenated(text, encoding::HexCase::Either, uuid);
    break;
  case 38:
    read = text.front() == '{' && text.back() == '}' &&
           read_hyphenated(text.substr(1, 36), encoding::HexCase::Either, uuid);
    break;
  case 45:
    read = text.starts_with(kUrnPrefix) &&
           read_hyphenated(text.substr(kUrnPrefix.size()), encoding::HexCase::Either, uuid);
    break;
  default:
    break;
  }
  if (read) {
    return uuid;
  }
  return std::unexpected(diagnose(text));
}

std::string error_text(const UuidParseError& error) {
  switch (error.kind) {
  case Kind::InvalidCharacter:
    return fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed "
                       "by [0-9a-fA-F-], found `{}` at {}",
                       character_text(error.character), error.index);
  case Kind::SimpleLength:
    return fmt::format("invalid length: expected length 32 for simple format, found {}",
                       error.length);
  case Kind::GroupCount:
    return fmt::format("invalid group count: expected 5, found {}", error.group);
  case Kind::GroupLength:
    // diagnose sets groups 0 to 4 only; an error built elsewhere with a larger group makes `at`
    // throw std::out_of_range.
    return fmt::format("invalid group length in group {}: expected {}, found {}", error.group,
                       kGroupLengths.at(error.group), error.length);
  case Kind::Other:
    break;
  }
  return "failed to parse a UUID";
}

std::string error_debug(const UuidParseError& error) {
  switch (error.kind) {
  case Kind::InvalidCharacter:
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("InvalidCharacter {{ character: '{}', index: {} }}",
                       character_text(error.character), error.index);
  case Kind::SimpleLength:
    return fmt::format("SimpleLength {{ len: {} }}", error.length);
  case Kind::GroupCount:
    return fmt::format("GroupCount {{ count: {} }}", error.group);
  case Kind::GroupLength:
    return fmt::format("GroupLength {{ group: {}, len: {} }}", error.group, error.length);
  case Kind::Other:
    break;
  }
  return "Other";
}

// Accepting a single letter case leaves one spelling per identifier, so a text read here is
// exactly what append_uuid_hyphenated writes for the result.
std::optional<Uuid> parse_lower_uuid_hyphenated(std::string_view text) noexcept {
  Uuid uuid;
  if (!read_hyphenated(text, encoding::HexCase::Lower, uuid)) {
    return std::nullopt;
  }
  return uuid;
}

void append_uuid_hyphenated(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  // Written into a local buffer and appended once: session keys and records spell
  // identifiers several times a login.
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 36> text{};
  std::size_t at = 0;
  std::size_t byte = 0;
  for (std::size_t group = 0; group < kGroupLengths.size(); ++group) {
    if (group > 0) {
      text[at++] = '-';
    }
    // `byte` runs on across the groups while `i` restarts. The high half goes first, so 0x67
    // becomes "67"; 32 digits and 4 hyphens fill the 36 characters exactly.
    for (std::size_t i = 0; i < kGroupLengths[group] / 2; ++i, ++byte) {
      text[at++] = kDigits[bytes[byte] >> 4];
      text[at++] = kDigits[bytes[byte] & 0x0F];
    }
  }
  out.append(text.data(), text.size());
}

std::string uuid_hyphenated(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  append_uuid_hyphenated(out, uuid.bytes);
  return out;
}

std::string uuid_simple_upper(const Uuid& uuid) {
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : uuid.bytes) {
    // The zero padding keeps the length at 32: byte 0x0A is written "0A", not "A".
    out += fmt::format("{:02X}", byte);
  }
  return out;
}

} // namespace kestrum
