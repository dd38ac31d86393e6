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
// `path` says where in the document the failing value stands: the object keys and
// array positions from the top down to it, gathered while the error travels up through
// the codecs (so stored innermost first). An unknown key's path ends in that key; a
// missing or repeated key and a value of the wrong shape for a whole document carry the
// path of the enclosing object; a syntax error carries the path of the value being read
// when it was met. Codecs of their own shape add nothing unless they say so.
//
// error_text() gives the one display text callers show or log: the message, followed by
// " at line L column C" when there is a position; it never shows the path.
// error_text_with_path() puts "<path>: " in front when the path is not empty, as the
// administration API answers it (a syntax error, is_syntax(), with 400, every other
// kind with 422).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

struct JsonPosition {
  std::uint64_t line = 0;
  // Bytes from the start of the line up to and including the byte where reading
  // stopped; 0 when it stopped right after a line feed (or at the very start).
  std::uint64_t column = 0;

  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// One step of a path: an object key, or a position in an array.
struct JsonPathSegment {
  std::string key;
  std::optional<std::uint64_t> index; // set for an array position; `key` is then empty

  friend bool operator==(const JsonPathSegment&, const JsonPathSegment&) = default;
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
  std::vector<JsonPathSegment> path; // innermost first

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

  // Put the error under one more key or array position, as the value it failed in is
  // itself the value of that key or position.
  JsonReadError& under_key(std::string_view key);
  JsonReadError& under_index(std::uint64_t index);

  // True for the grammar errors of JSON text (EOF ones included).
  [[nodiscard]] bool is_syntax() const noexcept { return kind < Kind::MissingField; }

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

// The display text, e.g. "trailing comma at line 1 column 4",
// "missing field `enabled`", "invalid type: null, expected a string at line 1 column 10".
[[nodiscard]] std::string error_text(const JsonReadError& error);
// The path written as "rules[2].matchMode": keys joined by ".", a position as "[i]"
// right after what it indexes; empty at the top of the document.
[[nodiscard]] std::string json_path_text(const JsonReadError& error);
// "<path>: <error_text>", or error_text alone when the path is empty.
[[nodiscard]] std::string error_text_with_path(const JsonReadError& error);
// error_text for a diagnostic line about a document that may hold secrets: a found
// string of a type or value error is named "string", without its content.
[[nodiscard]] std::string error_text_without_found_string(JsonReadError error);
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
