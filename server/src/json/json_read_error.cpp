#include "json/json_read_error.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "json/json_text_writer.hpp"

namespace kestrum {
namespace {

using Kind = JsonReadError::Kind;

// The debug name of each kind and, for a syntax kind, its message; indexed by the kind.
struct KindTexts {
  std::string_view name;
  std::string_view syntax; // empty for the content kinds
};

constexpr KindTexts kKindTexts[] = {
    {"EofWhileParsingList", "EOF while parsing a list"},
    {"EofWhileParsingObject", "EOF while parsing an object"},
    {"EofWhileParsingString", "EOF while parsing a string"},
    {"EofWhileParsingValue", "EOF while parsing a value"},
    {"ExpectedColon", "expected `:`"},
    {"ExpectedListCommaOrEnd", "expected `,` or `]`"},
    {"ExpectedObjectCommaOrEnd", "expected `,` or `}`"},
    {"ExpectedIdent", "expected ident"},
    {"ExpectedValue", "expected value"},
    {"InvalidEscape", "invalid escape"},
    {"InvalidNumber", "invalid number"},
    {"NumberOutOfRange", "number out of range"},
    {"InvalidUnicodeCodePoint", "invalid unicode code point"},
    {"ControlCharacterInString",
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {"KeyMustBeAString", "key must be a string"},
    {"LoneLeadingSurrogate", "lone leading surrogate in hex escape"},
    {"TrailingComma", "trailing comma"},
    {"TrailingCharacters", "trailing characters"},
    {"UnexpectedEndOfHexEscape", "unexpected end of hex escape"},
    {"RecursionLimitExceeded", "recursion limit exceeded"},
    {"MissingField", ""},
    {"DuplicateField", ""},
    {"UnknownField", ""},
    {"InvalidType", ""},
    {"InvalidValue", ""},
    {"InvalidLength", ""},
    {"UnknownVariant", ""},
    {"Custom", ""},
};
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(Kind::Custom) + 1);

std::string_view kind_name(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kKindTexts) ? kKindTexts[index].name : "JsonReadError(?)";
}

std::string_view syntax_text(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kKindTexts) ? kKindTexts[index].syntax : "";
}

std::string message_text(const JsonReadError& error) {
  switch (error.kind) {
  case Kind::MissingField:
    return fmt::format("missing field `{}`", error.subject);
  case Kind::DuplicateField:
    return fmt::format("duplicate field `{}`", error.subject);
  case Kind::UnknownField:
    if (error.expected.empty()) {
      return fmt::format("unknown field `{}`, there are no fields", error.subject);
    }
    return fmt::format("unknown field `{}`, expected {}", error.subject, error.expected);
  case Kind::UnknownVariant:
    if (error.expected.empty()) {
      return fmt::format("unknown variant `{}`, there are no variants", error.subject);
    }
    return fmt::format("unknown variant `{}`, expected {}", error.subject, error.expected);
  case Kind::InvalidType:
    return fmt::format("invalid type: {}, expected {}", error.subject, error.expected);
  case Kind::InvalidValue:
    return fmt::format("invalid value: {}, expected {}", error.subject, error.expected);
  case Kind::InvalidLength:
    return fmt::format("invalid length {}, expected {}", error.count, error.expected);
  case Kind::Custom:
    return error.subject;
  default:
    return std::string(syntax_text(error.kind));
  }
}

// Code points that the debug form shows as \u{hex}: the characters a reader could not
// see or could mistake (controls, separators, format characters, private use,
// noncharacters, unassigned planes) and the combining marks that would attach to the
// quote or to the character before them. Sorted, inclusive.
constexpr std::array<std::pair<char32_t, char32_t>, 52> kEscapedRanges{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x20D0, 0x20F0},   {0x3000, 0x3000},   {0x302A, 0x302F},
    {0x3099, 0x309A},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2A6E0, 0x2A6FF},
    {0x2EBE1, 0x2F7FF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F}, {0x323B0, 0x10FFFF},
}};

bool shown_escaped(char32_t code_point) {
  const auto it = std::upper_bound(kEscapedRanges.begin(), kEscapedRanges.end(), code_point,
                                   [](char32_t value, const std::pair<char32_t, char32_t>& range) {
                                     return value < range.first;
                                   });
  return it != kEscapedRanges.begin() && code_point <= std::prev(it)->second;
}

void append_debug_char(std::string& out, char32_t code_point) {
  switch (code_point) {
  case U'\0':
    out += "\\0";
    return;
  case U'\t':
    out += "\\t";
    return;
  case U'\r':
    out += "\\r";
    return;
  case U'\n':
    out += "\\n";
    return;
  case U'\\':
    out += "\\\\";
    return;
  case U'"':
    out += "\\\"";
    return;
  default:
    break;
  }
  if (shown_escaped(code_point)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
  } else {
    encoding::append_utf8(out, code_point);
  }
}

// A content error naming what it is about (`subject`) and what was wanted (`expected`).
JsonReadError content_error(Kind kind, std::string subject, std::string expected) {
  JsonReadError error;
  error.kind = kind;
  error.subject = std::move(subject);
  error.expected = std::move(expected);
  return error;
}

} // namespace

JsonReadError& JsonReadError::under_key(std::string_view key) {
  path.push_back(JsonPathSegment{std::string(key), std::nullopt});
  return *this;
}

JsonReadError& JsonReadError::under_index(std::uint64_t index) {
  path.push_back(JsonPathSegment{std::string(), index});
  return *this;
}

std::string json_path_text(const JsonReadError& error) {
  std::string out;
  for (auto it = error.path.rbegin(); it != error.path.rend(); ++it) {
    if (it->index) {
      out += fmt::format("[{}]", *it->index);
      continue;
    }
    if (!out.empty()) {
      out += '.';
    }
    out += it->key;
  }
  return out;
}

std::string error_text_with_path(const JsonReadError& error) {
  if (error.path.empty()) {
    return error_text(error);
  }
  return fmt::format("{}: {}", json_path_text(error), error_text(error));
}

JsonReadError JsonReadError::syntax(Kind kind, JsonPosition position) {
  JsonReadError error;
  error.kind = kind;
  error.position = position;
  return error;
}

JsonReadError JsonReadError::missing_field(std::string_view key) {
  return content_error(Kind::MissingField, std::string(key), {});
}

JsonReadError JsonReadError::duplicate_field(std::string_view key) {
  return content_error(Kind::DuplicateField, std::string(key), {});
}

JsonReadError JsonReadError::unknown_field(std::string_view key,
                                           std::span<const std::string_view> keys) {
  return content_error(Kind::UnknownField, std::string(key), json_name_list(keys));
}

JsonReadError JsonReadError::unknown_variant(std::string_view word,
                                             std::span<const std::string_view> words) {
  return content_error(Kind::UnknownVariant, std::string(word), json_name_list(words));
}

JsonReadError JsonReadError::invalid_type(std::string found, std::string_view expected) {
  return content_error(Kind::InvalidType, std::move(found), std::string(expected));
}

JsonReadError JsonReadError::invalid_value(std::string found, std::string_view expected) {
  return content_error(Kind::InvalidValue, std::move(found), std::string(expected));
}

JsonReadError JsonReadError::invalid_length(std::uint64_t count, std::string_view expected) {
  JsonReadError error;
  error.kind = Kind::InvalidLength;
  error.count = count;
  error.expected = expected;
  return error;
}

JsonReadError JsonReadError::custom(std::string message) {
  JsonReadError error;
  error.kind = Kind::Custom;
  error.subject = std::move(message);
  return error;
}

std::string error_text(const JsonReadError& error) {
  std::string text = message_text(error);
  if (error.position) {
    text += fmt::format(" at line {} column {}", error.position->line, error.position->column);
  }
  return text;
}

std::string error_text_without_found_string(JsonReadError error) {
  const bool names_found_value = error.kind == Kind::InvalidType || error.kind == Kind::InvalidValue;
  if (names_found_value && error.subject.starts_with("string ")) {
    error.subject = "string";
  }
  return error_text(error);
}

std::string error_debug(const JsonReadError& error) {
  std::string fields;
  const auto add = [&fields](std::string_view name, const std::string& value) {
    fields += fmt::format("{}{}: {:?}", fields.empty() ? "" : ", ", name, value);
  };
  switch (error.kind) {
  case Kind::MissingField:
  case Kind::DuplicateField:
    add("field", error.subject);
    break;
  case Kind::UnknownField:
    add("field", error.subject);
    add("expected", error.expected);
    break;
  case Kind::UnknownVariant:
    add("variant", error.subject);
    add("expected", error.expected);
    break;
  case Kind::InvalidType:
  case Kind::InvalidValue:
    add("found", error.subject);
    add("expected", error.expected);
    break;
  case Kind::InvalidLength:
    fields = fmt::format("count: {}", error.count);
    add("expected", error.expected);
    break;
  case Kind::Custom:
    add("message", error.subject);
    break;
  default:
    break;
  }
  if (error.position) {
    fields += fmt::format("{}line: {}, column: {}", fields.empty() ? "" : ", ",
                          error.position->line, error.position->column);
  }
  if (fields.empty()) {
    return std::string(kind_name(error.kind));
  }
  return fmt::format("{} {{ {} }}", kind_name(error.kind), fields);
}

std::string json_name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
  case 0:
    return {};
  case 1:
    return fmt::format("`{}`", names[0]);
  case 2:
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  default:
    break;
  }
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return list;
}

std::string json_found_null() {
  return "null";
}

std::string json_found_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string json_found_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string json_found_signed(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string json_found_double(double value) {
  return fmt::format("floating point `{}`", format_json_double(value));
}

std::string json_found_string(std::string_view text) {
  std::string out = "string \"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    append_debug_char(out, step.code_point);
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string json_found_sequence() {
  return "sequence";
}

std::string json_found_map() {
  return "map";
}

} // namespace kestrum
