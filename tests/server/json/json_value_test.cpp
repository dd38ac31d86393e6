/*
 * Checks the JSON tree type from both ends: which texts parse into a JsonValue and where the
 * others fail, and how a tree is written back. Most of the grammar is held in one table whose rows
 * reduce a parse to a single string through outcome(). The remaining tests cover what that string
 * can't show well, such as the kind a number is stored as, the nesting limit, the order of keys,
 * and equality after a round trip.
 */
#include "json/json_value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The "ok " prefix keeps a written tree from being mistaken for an error text, so one expected
// string is enough for either result.
std::string outcome(std::string_view text) {
  auto value = JsonValue::from_json_text(text);
  return value ? "ok " + value->to_json_text() : error_text(value.error());
}

struct GrammarCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores, as GoogleTest requires.
  std::string_view name;
  std::string_view text;
  std::string_view expected; // "ok " + the tree written again, or the error text
};

class JsonGrammarTest : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(JsonGrammarTest, ReadsOrFailsAtThePosition) {
  // The input is added to the failure message because the expected string alone does not show
  // which text was parsed.
  EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << GetParam().text;
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, JsonGrammarTest,
    ::testing::Values(
        // Accepted texts and whitespace.
        GrammarCase{"Literals", R"([true,false,null])", "ok [true,false,null]"},
        GrammarCase{"Whitespace", " \t\r\n {\"a\" :\n[ 1 , 2 ] } \n\t", "ok {\"a\":[1,2]}"},
        GrammarCase{"Escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")",
                    "ok \"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\""},
        GrammarCase{"SurrogatePair", R"("\uD83D\uDE00")", "ok \"\xF0\x9F\x98\x80\""},
        // End of text.
        GrammarCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        GrammarCase{"OnlySpaces", "   ", "EOF while parsing a value at line 1 column 3"},
        GrammarCase{"OpenList", "[1", "EOF while parsing a list at line 1 column 2"},
        GrammarCase{"OpenListAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
        GrammarCase{"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
        GrammarCase{"KeyWithoutColon", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        GrammarCase{"ColonWithoutValue", R"({"a":)",
                    "EOF while parsing a value at line 1 column 5"},
        GrammarCase{"OpenString", R"("abc)", "EOF while parsing a string at line 1 column 4"},
        GrammarCase{"ShortHexEscape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        GrammarCase{"LiteralCutShort", "tru", "EOF while parsing a value at line 1 column 3"},
        GrammarCase{"MinusAlone", "-", "EOF while parsing a value at line 1 column 1"},
        GrammarCase{"PointAtEnd", "1.", "EOF while parsing a value at line 1 column 2"},
        GrammarCase{"ExponentAtEnd", "1e+", "EOF while parsing a value at line 1 column 3"},
        // Separators.
        GrammarCase{"TrailingCommaList", "[1,]", "trailing comma at line 1 column 4"},
        GrammarCase{"TrailingCommaObject", R"({"a":1,})", "trailing comma at line 1 column 8"},
        GrammarCase{"MissingListComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        GrammarCase{"MissingObjectComma", R"({"a":1 "b":2})",
                    "expected `,` or `}` at line 1 column 8"},
        GrammarCase{"MissingColon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        GrammarCase{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        GrammarCase{"LaterKeyNotString", R"({"a":1,2:3})",
                    "key must be a string at line 1 column 8"},
        GrammarCase{"TrailingCharacters", "[1] x", "trailing characters at line 1 column 5"},
        GrammarCase{"SecondValue", "1 2", "trailing characters at line 1 column 3"},
        GrammarCase{"TrailingOnLaterLine", "[1]\n\n x", "trailing characters at line 3 column 2"},
        // Values.
        GrammarCase{"MisspeltLiteral", "trux", "expected ident at line 1 column 4"},
        GrammarCase{"CapitalLiteral", "True", "expected value at line 1 column 1"},
        GrammarCase{"FormFeedIsNotWhitespace", "\f1", "expected value at line 1 column 1"},
        GrammarCase{"SingleQuotes", "'a'", "expected value at line 1 column 1"},
        GrammarCase{"ValueOnLaterLine", "[\n  1,\n  x\n]", "expected value at line 3 column 3"},
        // Numbers.
        GrammarCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        GrammarCase{"NegativeLeadingZero", "-01", "invalid number at line 1 column 3"},
        GrammarCase{"LeadingPlus", "+1", "expected value at line 1 column 1"},
        GrammarCase{"LeadingPoint", ".5", "expected value at line 1 column 1"},
        GrammarCase{"MinusLetter", "-x", "invalid number at line 1 column 2"},
        GrammarCase{"PointLetter", "1.a", "invalid number at line 1 column 3"},
        GrammarCase{"ExponentLetter", "1ex", "invalid number at line 1 column 3"},
        GrammarCase{"Overflow", "1e400", "number out of range at line 1 column 5"},
        GrammarCase{"NegativeOverflow", "-1e400", "number out of range at line 1 column 6"},
        GrammarCase{"Underflow", "[1e-400,-1e-400]", "ok [0.0,-0.0]"},
        GrammarCase{"ZeroWithHugeExponent", "0e99999999999", "ok 0.0"},
        // Strings.
        GrammarCase{"ControlCharacter", "\"a\x01b\"",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
        GrammarCase{"RawLineFeed", "\"a\nb\"",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                    "column 0"},
        GrammarCase{"LoneLowSurrogate", R"("\uDC00")",
                    "lone leading surrogate in hex escape at line 1 column 7"},
        GrammarCase{"HighSurrogateAlone", R"("\uD800")",
                    "unexpected end of hex escape at line 1 column 8"},
        GrammarCase{"HighSurrogateThenOtherEscape", R"("\uD800\n")",
                    "unexpected end of hex escape at line 1 column 9"},
        GrammarCase{"HighSurrogateThenNonSurrogate", R"("\uD800\u0041")",
                    "lone leading surrogate in hex escape at line 1 column 13"},
        GrammarCase{"BadEscapeLetter", R"("\x")", "invalid escape at line 1 column 3"},
        GrammarCase{"BadHexDigit", R"("\u12G4")", "invalid escape at line 1 column 7"},
        GrammarCase{"InvalidUtf8", "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        GrammarCase{"EncodedSurrogateUtf8", "[\"\xED\xA0\x80\"]",
                    "invalid unicode code point at line 1 column 6"}),
    [](const auto& row_info) { return std::string(row_info.param.name); });

TEST(JsonValueTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 open levels are the deepest accepted nesting, so this and the next text stand on either
  // side of the limit.
  const std::string arrays127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(JsonValue::from_json_text(arrays127).has_value());
  const std::string arrays128 = std::string(128, '[') + std::string(128, ']');
  // The error comes at the 128th opening bracket, before any closing one is read.
  EXPECT_EQ(outcome(arrays128), "recursion limit exceeded at line 1 column 128");

  // Objects count towards the same limit as arrays. The text is never closed, but that does not
  // matter: each step `{"a":` is five bytes, so the 128th brace is byte 127 * 5 + 1 = 636, and
  // parsing stops there, short of the end at 640.
  std::string objects128;
  for (int i = 0; i < 128; ++i) {
    objects128 += R"({"a":)";
  }
  // The 128th brace is the 128th five-byte step.
  EXPECT_EQ(outcome(objects128), "recursion limit exceeded at line 1 column 636");
}

// A whole number is stored as unsigned when it is not negative and as signed when it is, as long
// as it fits in 64 bits; beyond that, or with a point or an exponent, it becomes a double.
TEST(JsonValueTest, NumbersKeepTheKindTheyWereReadAs) {
  struct Case {
    std::string_view text;
    JsonValue expected;
  };
  // The pairs sit on both sides of each limit. 18446744073709551615 is the largest unsigned value
  // and one more turns into a double; -9223372036854775808 is the smallest signed value and one
  // less does the same. "-0" is a double because an integer has no negative zero, and "1E2" is one
  // although its value is whole.
  const Case cases[] = {
      {"0", JsonValue(std::uint64_t{0})},
      {"18446744073709551615", JsonValue(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", JsonValue(18446744073709551616.0)},
      {"-1", JsonValue(std::int64_t{-1})},
      {"-9223372036854775808", JsonValue(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", JsonValue(-9223372036854775809.0)},
      {"-0", JsonValue(-0.0)},
      {"1.0", JsonValue(1.0)},
      {"1E2", JsonValue(100.0)},
      {"2.5e-3", JsonValue(0.0025)},
  };
  for (const Case& c : cases) {
    auto value = JsonValue::from_json_text(c.text);
    // Stops the test here on a failed parse, since the lines below dereference the result.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
    // The kind is compared on its own because values of different kinds can be numerically equal:
    // -9223372036854775809.0 rounds to the same number as the smallest signed integer.
    EXPECT_EQ(value->kind(), c.expected.kind()) << c.text;
  }
  // -0.0 == 0.0 holds for doubles, so the comparison in the loop can't show that the sign
  // survived; signbit can. The parsed temporary lives until the end of this statement, long enough
  // for the value to be read.
  EXPECT_TRUE(std::signbit(*JsonValue::from_json_text("-0")->if_double()));
}

TEST(JsonValueTest, RepeatedKeyKeepsItsLastValue) {
  // The two values of "a" differ in kind, so the result shows that the later one replaces the
  // first and is not merged with it. A repeated key is no error when reading into a tree.
  auto value = JsonValue::from_json_text(R"({"a":1,"b":true,"a":[2]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->to_json_text(), R"({"a":[2],"b":true})");
}

TEST(JsonValueTest, WritesObjectKeysInByteOrder) {
  // Inserted out of order on purpose: b, A, é, a must come out as A (0x41), a (0x61), b (0x62), é
  // (0xC3). Upper case therefore comes before all lower case.
  JsonValue::Object object;
  object.emplace("b", 1);
  object.emplace("A", 2);
  // The first byte, 0xC3, must compare as unsigned; as a signed char it would be negative and sort
  // before "A".
  object.emplace("\xC3\xA9", 3); // "é" sorts after every ASCII key
  object.emplace("a", JsonValue::Array{JsonValue(), JsonValue(-1.5), JsonValue(std::int64_t{-7})});
  EXPECT_EQ(JsonValue(object).to_json_text(),
            "{\"A\":2,\"a\":[null,-1.5,-7],\"b\":1,\"\xC3\xA9\":3}");
}

TEST(JsonValueTest, NonFiniteDoublesAreWrittenAsNull) {
  // JSON has no notation for NaN or infinity. The 0.0 beside them shows that finite doubles keep
  // their point and that the array keeps its length.
  const JsonValue value(JsonValue::Array{JsonValue(std::numeric_limits<double>::quiet_NaN()),
                                         JsonValue(-std::numeric_limits<double>::infinity()),
                                         JsonValue(0.0)});
  EXPECT_EQ(value.to_json_text(), "[null,null,0.0]");
}

TEST(JsonValueTest, WrittenTextReadsBackToTheSameTree) {
  // Chosen from values that are easy to lose on the way: the smallest positive double, the largest
  // unsigned integer, a negative integer, a control character, and a null inside a nested object.
  const std::string_view text =
      R"({"n":[0,-3,1.5e300,5e-324,18446744073709551615],"s":"\u0001\"\\/","t":{"x":null}})";
  auto value = JsonValue::from_json_text(text);
  ASSERT_TRUE(value.has_value());
  auto again = JsonValue::from_json_text(value->to_json_text());
  ASSERT_TRUE(again.has_value());
  // The trees are compared, not the texts, because the written text may be spelt differently from
  // the input and still mean the same.
  EXPECT_EQ(*again, *value);
}

// These phrases are what follows "invalid type: " and "invalid value: " in error messages, so they
// must match the wording used when reading straight from text.
TEST(JsonValueTest, FoundValuesAreNamedByKind) {
  EXPECT_EQ(json_found_value(JsonValue()), "null");
  EXPECT_EQ(json_found_value(JsonValue(false)), "boolean `false`");
  EXPECT_EQ(json_found_value(JsonValue(7)), "integer `7`");
  EXPECT_EQ(json_found_value(JsonValue(-7)), "integer `-7`");
  // The number appears as the writer would put it, with an exponent from 1e16 on.
  EXPECT_EQ(json_found_value(JsonValue(1e16)), "floating point `1e16`");
  EXPECT_EQ(json_found_value(JsonValue("a\"b")), R"(string "a\"b")");
  // Containers are named by kind alone, which keeps the message short however much they hold.
  EXPECT_EQ(json_found_value(JsonValue(JsonValue::Array{})), "sequence");
  EXPECT_EQ(json_found_value(JsonValue(JsonValue::Object{})), "map");
}

} // namespace
} // namespace kestrum
