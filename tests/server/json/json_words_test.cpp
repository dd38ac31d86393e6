/*
 * Checks how an enum with a word table is read from JSON and written to it. The parameterised rows
 * read one text into TimeUnit through read_from_text and read_from_tree and compare the outcome,
 * value or error message. The two readers word some failures differently, so a row can carry a
 * second expectation for the tree. Further tests cover the message for a two-word table and the
 * writing of an enumerator as its word.
 */
#include "json/json_words.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

enum class TimeUnit : std::uint8_t { Minutes, Hours, Days };
enum class Combination : std::uint8_t { Or, And };

} // namespace

// The words stand in the order of the enumerators: Days has the value 2, and words[2] is "days".
// The unnamed namespace is closed around both specialisations because a template can only be
// specialised from a namespace that encloses it.
template <>
struct JsonWords<TimeUnit> {
  static constexpr std::array<std::string_view, 3> words{"minutes", "hours", "days"};
};

template <>
struct JsonWords<Combination> {
  static constexpr std::array<std::string_view, 2> words{"or", "and"};
};

namespace {

using testing::BothPathsCase;
using testing::read_from_text;
using testing::read_from_tree;

constexpr std::string_view kUnits = "one of `minutes`, `hours`, `days`";

class JsonWordsTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(JsonWordsTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<TimeUnit>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<TimeUnit>(GetParam().text), GetParam().tree_outcome());
}

// Columns count from 1, and for an unknown word they point at its closing quote: in
// `{"weeks":null}` the brace is at 1 and the quoted word at 2 to 8, hence column 8. A fourth
// string is the tree's own message, which has no position. The row names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, JsonWordsTable,
    ::testing::Values(BothPathsCase{"String", R"("days")", R"(ok "days")"},
                      BothPathsCase{"SingleKeyObject", R"({"days":null})", R"(ok "days")"},
                      BothPathsCase{"SingleKeyObjectSpaced", " { \"hours\" : null } ",
                                    R"(ok "hours")"},
                      BothPathsCase{"CaseCounts", R"("Hours")",
                                    "unknown variant `Hours`, expected " + std::string(kUnits) +
                                        " at line 1 column 7"},
                      BothPathsCase{"NoTrimming", R"(" days")",
                                    "unknown variant ` days`, expected " + std::string(kUnits) +
                                        " at line 1 column 7"},
                      BothPathsCase{"UnknownKey", R"({"weeks":null})",
                                    "unknown variant `weeks`, expected " + std::string(kUnits) +
                                        " at line 1 column 8"},
                      BothPathsCase{"ValueUnderWord", R"({"days":1})",
                                    "invalid type: integer `1`, expected unit at line 1 column 9"},
                      BothPathsCase{"EmptyObject", "{}", "expected value at line 1 column 2",
                                    "invalid value: map, expected map with a single key"},
                      BothPathsCase{"TwoKeys", R"({"days":null,"hours":null})",
                                    "expected value at line 1 column 12",
                                    "invalid value: map, expected map with a single key"},
                      BothPathsCase{"Number", "5", "expected value at line 1 column 1",
                                    "invalid type: integer `5`, expected string or map"},
                      BothPathsCase{"Null", "null", "expected value at line 1 column 1",
                                    "invalid type: null, expected string or map"},
                      BothPathsCase{"Array", R"(["days"])", "expected value at line 1 column 1",
                                    "invalid type: sequence, expected string or map"}),
    [](const auto& row_info) { return row_info.param.name; });

// With its quotes `"xor"` takes five characters, hence column 5.
TEST(JsonWordsTest, TwoWordsAreListedWithOr) {
  EXPECT_EQ(read_from_text<Combination>(R"("xor")"),
            "unknown variant `xor`, expected `or` or `and` at line 1 column 5");
}

TEST(JsonWordsTest, WritesTheWordAsAString) {
  EXPECT_EQ(json_to_text(TimeUnit::Minutes), R"("minutes")");
  EXPECT_EQ(json_to_value(Combination::And), JsonValue("and"));
}

} // namespace
} // namespace kestrum
