/*
 * Pins down the wording of JSON read errors, which other tests and callers compare as whole
 * strings. Errors are built through the factory functions of JsonReadError and then rendered in
 * several ways: the plain text, the text with a found string withheld, and a debug form. The
 * helpers that quote found strings and join lists of names are checked on their own, since their
 * output becomes part of those messages.
 */
#include "json/json_read_error.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using JsonErrorKind = JsonReadError::Kind;

TEST(JsonReadErrorTest, TextsCarryThePositionOnlyWhenThereIsOne) {
  // Shared by the unknown field and unknown variant rows; two names give the "`a` or `b`" wording.
  const std::string_view keys[] = {"a", "b"};
  struct Case {
    JsonReadError error;
    std::string_view text;
  };
  // Content errors are made without a position, which is filled in afterwards; syntax errors take
  // theirs at construction.
  JsonReadError positioned = JsonReadError::missing_field("enabled");
  // Column 0 is a real position and is still printed, so a zero must not be taken to mean that no
  // position is set.
  positioned.position = JsonPosition{2, 0};
  const Case cases[] = {
      {JsonReadError::syntax(JsonErrorKind::TrailingComma, {1, 4}),
       "trailing comma at line 1 column 4"},
      {positioned, "missing field `enabled` at line 2 column 0"},
      {JsonReadError::duplicate_field("a"), "duplicate field `a`"},
      {JsonReadError::unknown_field("x", keys), "unknown field `x`, expected `a` or `b`"},
      {JsonReadError::unknown_field("x", {}), "unknown field `x`, there are no fields"},
      {JsonReadError::unknown_variant("Exact", keys),
       "unknown variant `Exact`, expected `a` or `b`"},
      {JsonReadError::invalid_type(json_found_null(), "a string"),
       "invalid type: null, expected a string"},
      {JsonReadError::invalid_value(json_found_signed(-1), "usize"),
       "invalid value: integer `-1`, expected usize"},
      {JsonReadError::invalid_length(0, "struct X with 1 element"),
       "invalid length 0, expected struct X with 1 element"},
      {JsonReadError::custom("invalid IPv4 address syntax"), "invalid IPv4 address syntax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
  }
}

TEST(JsonReadErrorTest, TheTextWithoutAFoundStringKeepsEverythingElse) {
  struct Case {
    JsonReadError error;
    std::string_view text;
  };
  JsonReadError positioned = JsonReadError::invalid_type(json_found_string("sealed"), "i64");
  positioned.position = JsonPosition{1, 9};
  // The last two rows contain the word "string" in a field name and in a custom message, so
  // cutting by searching the finished text would damage them.
  const Case cases[] = {
      {JsonReadError::invalid_type(json_found_string("key"), "u8"),
       "invalid type: string, expected u8"},
      {JsonReadError::invalid_value(json_found_string("a@b.c"), "an address"),
       "invalid value: string, expected an address"},
      {positioned, "invalid type: string, expected i64 at line 1 column 9"},
      // Only a found string is withheld, and only where the subject is a found value.
      {JsonReadError::invalid_type(json_found_signed(7), "a string"),
       "invalid type: integer `7`, expected a string"},
      {JsonReadError::missing_field("string key"), "missing field `string key`"},
      {JsonReadError::custom("string too long"), "string too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text_without_found_string(c.error), c.text) << c.text;
  }
}

TEST(JsonReadErrorTest, SyntaxKindsAreToldApartFromContentKinds) {
  // The recursion limit counts as a syntax error too, although the text itself may be well formed.
  EXPECT_TRUE(JsonReadError::syntax(JsonErrorKind::EofWhileParsingValue, {1, 0}).is_syntax());
  EXPECT_TRUE(JsonReadError::syntax(JsonErrorKind::RecursionLimitExceeded, {1, 128}).is_syntax());
  EXPECT_FALSE(JsonReadError::missing_field("a").is_syntax());
  EXPECT_FALSE(JsonReadError::custom("x").is_syntax());
}

TEST(JsonReadErrorTest, DebugFormNamesKindAndFields) {
  EXPECT_EQ(error_debug(JsonReadError::syntax(JsonErrorKind::TrailingComma, {1, 4})),
            "TrailingComma { line: 1, column: 4 }");
  // Text fields are quoted in the debug form while numbers stand bare.
  EXPECT_EQ(error_debug(JsonReadError::invalid_length(3, "struct X with 5 elements")),
            R"(InvalidLength { count: 3, expected: "struct X with 5 elements" })");
  EXPECT_EQ(error_debug(JsonReadError::missing_field("a")), R"(MissingField { field: "a" })");
}

TEST(JsonReadErrorTest, FoundStringsUseDebugEscapes) {
  EXPECT_EQ(json_found_string("a\"b\\c"), R"(string "a\"b\\c")");
  // The explicit length of 6 is needed because the text starts with a NUL; taken as a plain C
  // string it would be empty.
  EXPECT_EQ(json_found_string(std::string_view("\0\t\r\n\x01\x7f", 6)),
            R"(string "\0\t\r\n\u{1}\u{7f}")");
  // Printable non-ASCII stays; invisible and combining characters are escaped.
  EXPECT_EQ(json_found_string("\xC3\xA9\xE3\x81\x82"), "string \"\xC3\xA9\xE3\x81\x82\"");
  // These bytes encode U+00A0, U+3000, U+200B and U+FF9E: two spaces, a zero-width space and a
  // halfwidth voiced sound mark. Each is escaped by code point, not byte by byte.
  EXPECT_EQ(json_found_string("\xC2\xA0\xE3\x80\x80\xE2\x80\x8B\xEF\xBE\x9E"),
            R"(string "\u{a0}\u{3000}\u{200b}\u{ff9e}")");
  // Only the double quote delimits the string, so a single quote needs no escape.
  EXPECT_EQ(json_found_string("'/"), R"(string "'/")");
}

TEST(JsonReadErrorTest, NameListsFollowTheirLength) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(json_name_list(one), "`a`");
  EXPECT_EQ(json_name_list(two), "`a` or `b`");
  // From three names on, the wording changes to "one of" with commas and no "or".
  EXPECT_EQ(json_name_list(three), "one of `a`, `b`, `c`");
}

} // namespace
} // namespace kestrum
