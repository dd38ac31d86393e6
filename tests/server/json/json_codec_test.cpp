#include "json/json_codec.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

using testing::BothPathsCase;
using testing::read_from_text;
using testing::read_from_tree;

// Each row names the C++ type it reads; the fixture dispatches on that name.
struct TypedCase {
  std::string type;
  BothPathsCase read;
  friend void PrintTo(const TypedCase& c, std::ostream* out) {
    *out << c.type << " " << c.read.text;
  }
};

std::pair<std::string, std::string> read_both(const TypedCase& c) {
  const std::string& text = c.read.text;
  if (c.type == "u8") {
    return {read_from_text<std::uint8_t>(text), read_from_tree<std::uint8_t>(text)};
  }
  if (c.type == "u16") {
    return {read_from_text<std::uint16_t>(text), read_from_tree<std::uint16_t>(text)};
  }
  if (c.type == "u32") {
    return {read_from_text<std::uint32_t>(text), read_from_tree<std::uint32_t>(text)};
  }
  if (c.type == "u64") {
    return {read_from_text<std::uint64_t>(text), read_from_tree<std::uint64_t>(text)};
  }
  if (c.type == "usize") {
    return {read_from_text<std::uint64_t, JsonUsize>(text),
            read_from_tree<std::uint64_t, JsonUsize>(text)};
  }
  if (c.type == "i64") {
    return {read_from_text<std::int64_t>(text), read_from_tree<std::int64_t>(text)};
  }
  if (c.type == "f64") {
    return {read_from_text<double>(text), read_from_tree<double>(text)};
  }
  if (c.type == "bool") {
    return {read_from_text<bool>(text), read_from_tree<bool>(text)};
  }
  if (c.type == "string") {
    return {read_from_text<std::string>(text), read_from_tree<std::string>(text)};
  }
  if (c.type == "optional") {
    return {read_from_text<std::optional<std::uint8_t>>(text),
            read_from_tree<std::optional<std::uint8_t>>(text)};
  }
  if (c.type == "list") {
    return {read_from_text<std::vector<std::uint16_t>>(text),
            read_from_tree<std::vector<std::uint16_t>>(text)};
  }
  if (c.type == "map") {
    return {read_from_text<std::map<std::string, std::uint8_t>>(text),
            read_from_tree<std::map<std::string, std::uint8_t>>(text)};
  }
  if (c.type == "array2") {
    using NamePair = std::array<std::string, 2>;
    return {read_from_text<NamePair>(text), read_from_tree<NamePair>(text)};
  }
  ADD_FAILURE() << "no reader for " << c.type;
  return {};
}

class JsonCodecTable : public ::testing::TestWithParam<TypedCase> {};

TEST_P(JsonCodecTable, ReadsBothWays) {
  const auto [from_text, from_tree] = read_both(GetParam());
  EXPECT_EQ(from_text, GetParam().read.from_text);
  EXPECT_EQ(from_tree, GetParam().read.tree_outcome());
}

TypedCase row(std::string type, std::string name, std::string text, std::string from_text,
              std::string from_tree = {}) {
  return TypedCase{std::move(type), BothPathsCase{std::move(name), std::move(text),
                                                  std::move(from_text), std::move(from_tree)}};
}

INSTANTIATE_TEST_SUITE_P(
    Integers, JsonCodecTable,
    ::testing::Values(
        row("u8", "Max", "255", "ok 255"),
        row("u8", "TooLarge", "256",
            "invalid value: integer `256`, expected u8 at line 1 column 3"),
        row("u8", "Negative", "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"),
        row("u8", "WholeDouble", "1.0",
            "invalid type: floating point `1.0`, expected u8 at line 1 column 3"),
        row("u8", "Exponent", "1e2",
            "invalid type: floating point `100.0`, expected u8 at line 1 column 3"),
        row("u8", "NegativeZero", "-0",
            "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"),
        row("u8", "Quoted", R"("1")", "invalid type: string \"1\", expected u8 at line 1 column 3"),
        row("u8", "Boolean", "true",
            "invalid type: boolean `true`, expected u8 at line 1 column 4"),
        row("u8", "Null", "null", "invalid type: null, expected u8 at line 1 column 4"),
        // A container is named before it is read: the position is the byte before it.
        row("u8", "Sequence", " [1]", "invalid type: sequence, expected u8 at line 1 column 1"),
        row("u8", "Map", "{}", "invalid type: map, expected u8 at line 1 column 0"),
        row("u16", "TooLarge", "65536",
            "invalid value: integer `65536`, expected u16 at line 1 column 5"),
        row("u32", "TooLarge", "4294967296",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10"),
        row("u64", "Max", "18446744073709551615", "ok 18446744073709551615"),
        row("u64", "BeyondMax", "18446744073709551616",
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column "
            "20"),
        row("usize", "Negative", "-1",
            "invalid value: integer `-1`, expected usize at line 1 column 2"),
        row("i64", "Min", "-9223372036854775808", "ok -9223372036854775808"),
        row("i64", "Max", "9223372036854775807", "ok 9223372036854775807"),
        row("i64", "AboveMax", "9223372036854775808",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"),
        row("i64", "BelowMin", "-9223372036854775809",
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column "
            "20"),
        row("i64", "Fraction", "0.5",
            "invalid type: floating point `0.5`, expected i64 at line 1 column 3")),
    [](const auto& row_info) { return row_info.param.type + row_info.param.read.name; });

INSTANTIATE_TEST_SUITE_P(
    OtherKinds, JsonCodecTable,
    ::testing::Values(
        row("f64", "Integer", "-5", "ok -5.0"), row("f64", "Double", "2.5e-3", "ok 0.0025"),
        row("f64", "String", R"("x")",
            "invalid type: string \"x\", expected f64 at line 1 column 3"),
        row("bool", "Number", "1",
            "invalid type: integer `1`, expected a boolean at line 1 column 1"),
        row("bool", "EscapedString", R"("a\n\u0001é\u00a0")",
            R"(invalid type: string "a\n\u{1}é\u{a0}", expected a boolean at line 1 column 19)"),
        row("bool", "Misspelt", "fals", "EOF while parsing a value at line 1 column 4",
            "EOF while parsing a value at line 1 column 4"),
        row("string", "Null", "null", "invalid type: null, expected a string at line 1 column 4"),
        row("string", "Escapes", R"("\u0001/é")", "ok \"\\u0001/é\""),
        row("optional", "Null", "null", "ok null"), row("optional", "Value", "5", "ok 5"),
        row("optional", "BadValue", "300",
            "invalid value: integer `300`, expected u8 at line 1 column 3"),
        row("list", "Elements", "[1, 2 ,3]", "ok [1,2,3]"),
        row("list", "Null", "null", "invalid type: null, expected a sequence at line 1 column 4"),
        row("list", "Object", "{}", "invalid type: map, expected a sequence at line 1 column 0"),
        row("list", "NullElement", "[1,null]",
            "invalid type: null, expected u16 at line 1 column 7"),
        row("map", "LastRepeatWins", R"({"b":1,"a":2,"b":3})", R"(ok {"a":2,"b":3})"),
        row("map", "Array", "[]", "invalid type: sequence, expected a map at line 1 column 0"),
        row("array2", "Exact", R"(["a","b"])", R"(ok ["a","b"])"),
        row("array2", "Short", R"(["a"])",
            "invalid length 1, expected an array of length 2 at line 1 column 5"),
        row("array2", "Long", R"(["a","b","c"])", "trailing characters at line 1 column 10",
            "invalid length 3, expected fewer elements in array"),
        row("array2", "Object", "{}",
            "invalid type: map, expected an array of length 2 at line 1 column 0")),
    [](const auto& row_info) { return row_info.param.type + row_info.param.read.name; });

TEST(JsonCodecTest, WritesTreesOfTheSameShapeAsText) {
  const std::map<std::string, std::optional<double>> value{{"b", 0.5}, {"a", std::nullopt}};
  EXPECT_EQ(json_to_text(value), R"({"a":null,"b":0.5})");
  EXPECT_EQ(json_to_value(value).to_json_text(), R"({"a":null,"b":0.5})");
}

} // namespace
} // namespace kestrum
