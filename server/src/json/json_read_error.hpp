#pragma once

// JsonReadError: why reading JSON text, a JSON value tree or a document failed.
//
// A struct with a `kind` plus the fields of the kinds that carry any:
//   syntax kinds (EofWhileParsingList .. RecursionLimitExceeded)
//                   nothing but the position; only reading JSON text raises them.
//   MissingField, DuplicateField
//                   `subject`: the key, as declared by the document.
//   UnknownField    `subject`: the key as given; `expected`: the document's keys as a
//                   list (see json_name_list), empty when the document has none.
//   UnknownVariant  `subject`: the word as given; `expected`: the words as a list.
//   InvalidType, InvalidValue
//                   `subject`: the found value (see the json_found_* helpers);
//                   `expected`: what the reader expected, e.g. "a boolean", "u16".
//   InvalidLength   `count` and `expected`, e.g. "struct X with 5 elements".
//   Custom          `subject`: the whole message, e.g. "invalid IPv4 address syntax".
// `position` is set for every error met in JSON text (line from 1, column in bytes from
// 1) and never for an error met in a value tree.
//
// error_text() gives the one display text callers show or log: the message, followed by
// " at line L column C" when there is a position. The administration API answers a
// syntax error (is_syntax()) with 400 and every other kind with 422.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrum {

struct JsonPosition {
  std::uint64_t line = 0;
  // Bytes from the start of the line up to and including the byte where reading
  // stopped; 0 when it stopped right after a line feed (or at the very start).
  std::uint64_t column = 0;

  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

struct JsonReadError {
  enum class Kind : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterInString,
    KeyMustBeAString,
    LoneLeadingSurrogate,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
    // Content errors, raised on both paths.
    MissingField,
    DuplicateField,
    UnknownField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    Custom,
  };

  Kind kind = Kind::Custom;
  std::string subject;
  std::string expected;
  std::uint64_t count = 0;
  std::optional<JsonPosition> position;

  [[nodiscard]] static JsonReadError syntax(Kind kind, JsonPosition position);
  [[nodiscard]] static JsonReadError missing_field(std::string_view key);
  [[nodiscard]] static JsonReadError duplicate_field(std::string_view key);
  [[nodiscard]] static JsonReadError unknown_field(std::string_view key,
                                                   std::span<const std::string_view> keys);
  [[nodiscard]] static JsonReadError unknown_variant(std::string_view word,
                                                     std::span<const std::string_view> words);
  [[nodiscard]] static JsonReadError invalid_type(std::string found, std::string_view expected);
  [[nodiscard]] static JsonReadError invalid_value(std::string found, std::string_view expected);
  [[nodiscard]] static JsonReadError invalid_length(std::uint64_t count, std::string_view expected);
  [[nodiscard]] static JsonReadError custom(std::string message);

  // True for the grammar errors of JSON text (EOF ones included).
  [[nodiscard]] bool is_syntax() const noexcept { return kind < Kind::MissingField; }

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// The display text, e.g. "trailing comma at line 1 column 4",
// "missing field `enabled`", "invalid type: null, expected a string at line 1 column 10".
[[nodiscard]] std::string error_text(const JsonReadError& error);
// Debug form: the kind name with its fields, e.g.
// `MissingField { field: "enabled", line: 1, column: 2 }`, `TrailingComma { line: 1, column: 4 }`.
[[nodiscard]] std::string error_debug(const JsonReadError& error);

// A list of keys or words as the errors show it: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`"; empty for no names.
[[nodiscard]] std::string json_name_list(std::span<const std::string_view> names);

// How a found value is named in type and value errors.
[[nodiscard]] std::string json_found_null();
[[nodiscard]] std::string json_found_bool(bool value);
[[nodiscard]] std::string json_found_unsigned(std::uint64_t value);
[[nodiscard]] std::string json_found_signed(std::int64_t value);
// The number written as the JSON writer writes doubles ("floating point `1.0`").
[[nodiscard]] std::string json_found_double(double value);
// The text in double quotes with debug escapes ("string \"a\\nb\""): \0 \t \r \n \\ \"
// by name; control characters, separators other than the space, format characters,
// private-use characters, noncharacters and the common combining marks (the kana sound
// marks among them) as \u{hex}. Other characters are shown as they are.
[[nodiscard]] std::string json_found_string(std::string_view text);
[[nodiscard]] std::string json_found_sequence();
[[nodiscard]] std::string json_found_map();

} // namespace kestrum
