#pragma once

// Uuid: a 16-byte identifier (account ids and other row keys) and its text forms.
//
// Text forms read (hexadecimal digits in either case):
//   simple      32 digits                                   "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated  groups of 8, 4, 4, 4 and 12 digits joined by "-" (36 characters)
//   braced      the hyphenated form between "{" and "}" (38 characters)
//   urn         "urn:uuid:" (lower case only) and the hyphenated form (45 characters)
// Written: the hyphenated form in lower case, or the simple form in upper case.
//
// A text that is none of these is described by the first fault found, in this order
// (positions count bytes from 1 over the whole text, a prefix or brace included; a
// text starting with "{" and ending with "}", or starting with "urn:uuid:", is judged
// without that wrapping):
//   InvalidCharacter  a character other than a hexadecimal digit or "-"
//   SimpleLength      no "-" and no wrapping, but not 32 characters
//   GroupCount        not five "-"-separated groups
//   GroupLength       a group of another length than 8, 4, 4, 4, 12 (the first such)
//   Other             anything else (a well-formed text of the wrong total shape)
// Pure and thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidParseError {
  enum class Kind : std::uint8_t { InvalidCharacter, SimpleLength, GroupCount, GroupLength, Other };

  Kind kind = Kind::Other;
  char32_t character = 0;   // InvalidCharacter: the character found
  std::uint64_t index = 0;  // InvalidCharacter: its byte position, from 1
  std::uint64_t length = 0; // SimpleLength: the text's length; GroupLength: the group's
  std::uint64_t group = 0;  // GroupCount: the groups found; GroupLength: the group, from 0

  friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

// "invalid character: expected an optional prefix of `urn:uuid:` followed by
// [0-9a-fA-F-], found `x` at 3", "invalid length: expected length 32 for simple format,
// found 31", "invalid group count: expected 5, found 4", "invalid group length in group
// 1: expected 4, found 3", "failed to parse a UUID".
[[nodiscard]] std::string error_text(const UuidParseError& error);
// `InvalidCharacter { character: 'x', index: 3 }`, `GroupCount { count: 4 }`, ...
[[nodiscard]] std::string error_debug(const UuidParseError& error);

[[nodiscard]] std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

// The hyphenated form in lower case only (36 characters, no wrapping): the form of the
// names this system writes and reads back strictly. None for any other text.
[[nodiscard]] std::optional<Uuid> parse_lower_uuid_hyphenated(std::string_view text) noexcept;

// "67e55044-10b1-426f-9247-bb680e5fe0c8".
[[nodiscard]] std::string uuid_hyphenated(const Uuid& uuid);
// The same text of 16 bytes, appended to `out`.
void append_uuid_hyphenated(std::string& out, const std::array<std::uint8_t, 16>& bytes);
// "67E5504410B1426F9247BB680E5FE0C8".
[[nodiscard]] std::string uuid_simple_upper(const Uuid& uuid);

} // namespace kestrum
