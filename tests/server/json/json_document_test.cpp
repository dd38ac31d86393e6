#include "json/json_document.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json_words.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

enum class Mode : std::uint8_t { Exact, Prefix, Contains };

} // namespace

template <>
struct JsonWords<Mode> {
  static constexpr std::array<std::string_view, 3> words{"exact", "prefix", "contains"};
};

namespace {

using testing::BothPathsCase;
using testing::read_from_text;
using testing::read_from_tree;

// A nested tuning document: every key defaulted, unknown keys rejected.
struct Inner {
  std::uint64_t time_secs = 60;
  std::uint64_t interval_secs = 10;

  friend bool operator==(const Inner&, const Inner&) = default;
  static const JsonDocumentType<Inner>& json_type();
};

const JsonDocumentType<Inner>& Inner::json_type() {
  using D = Inner;
  static const JsonDocumentType<D> type(
      "Inner", JsonUnknownKeys::Reject,
      {
          json_field<&D::time_secs>("timeSecs").defaulted(),
          json_field<&D::interval_secs>("intervalSecs").defaulted(),
      });
  return type;
}

// A settings document with one field of each policy.
struct Probe {
  bool enabled = false;                      // required
  std::string name;                          // required, also read as "label"
  std::uint8_t level = 7;                    // defaulted
  std::optional<std::string> note;           // optional without default: null when absent
  std::optional<std::uint32_t> limit = 1000; // defaulted; null makes it none
  std::optional<std::string> hint;           // left out while none
  bool retired_given = false;                // "retired": dropped, presence kept
  Inner inner{.time_secs = 30};              // left out while at this default
  Mode mode = Mode::Exact;

  static const JsonDocumentType<Probe>& json_type();
};

const JsonDocumentType<Probe>& Probe::json_type() {
  using D = Probe;
  static const JsonDocumentType<D> type(
      "Probe", JsonUnknownKeys::Reject,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::name>("name").also("label"),
          json_field<&D::level>("level").defaulted(),
          json_field<&D::note>("note"),
          json_field<&D::limit>("limit").defaulted(),
          json_field<&D::hint>("hint").defaulted().omit_when_absent(),
          json_retired<&D::retired_given>("retired"),
          json_field<&D::inner>("inner").defaulted().omit_when_default(),
          json_field<&D::mode>("mode").defaulted(),
      });
  return type;
}

// A reply of an outside service: unknown keys are skipped.
struct Reply {
  std::uint64_t id = 0;
  std::string text;

  static const JsonDocumentType<Reply>& json_type();
};

const JsonDocumentType<Reply>& Reply::json_type() {
  using D = Reply;
  static const JsonDocumentType<D> type("Reply", JsonUnknownKeys::Skip,
                                        {
                                            json_field<&D::id>("id"),
                                            json_field<&D::text>("text").defaulted(),
                                        });
  return type;
}

struct Single {
  bool only = false;
  static const JsonDocumentType<Single>& json_type();
};

const JsonDocumentType<Single>& Single::json_type() {
  static const JsonDocumentType<Single> type("Single", JsonUnknownKeys::Reject,
                                             {json_field<&Single::only>("only")});
  return type;
}

struct Pair {
  bool first = false;
  bool second = false;
  static const JsonDocumentType<Pair>& json_type();
};

const JsonDocumentType<Pair>& Pair::json_type() {
  static const JsonDocumentType<Pair> type("Pair", JsonUnknownKeys::Reject,
                                           {
                                               json_field<&Pair::first>("first").defaulted(),
                                               json_field<&Pair::second>("second").defaulted(),
                                           });
  return type;
}

constexpr std::string_view kProbeKeys =
    "one of `enabled`, `name`, `label`, `level`, `note`, `limit`, `hint`, `retired`, `inner`, "
    "`mode`";

class ProbeTable : public ::testing::TestWithParam<BothPathsCase> {};
class ReplyTable : public ::testing::TestWithParam<BothPathsCase> {};
class SmallDocumentTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(ProbeTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<Probe>(GetParam().text), GetParam().from_text) << GetParam().text;
  EXPECT_EQ(read_from_tree<Probe>(GetParam().text), GetParam().tree_outcome()) << GetParam().text;
}

const std::string kMinimalProbe =
    R"(ok {"enabled":true,"name":"x","level":7,"note":null,"limit":1000,"mode":"exact"})";

INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ProbeTable,
    ::testing::Values(
        BothPathsCase{"Minimal", R"({"enabled":true,"name":"x"})", kMinimalProbe},
        BothPathsCase{"SurroundingWhitespace", " {\"name\" : \"x\" ,\n\"enabled\":true}\r\n",
                      kMinimalProbe},
        BothPathsCase{"TrailingCharacters", R"({"enabled":true,"name":"x"}x)",
                      "trailing characters at line 1 column 28",
                      "trailing characters at line 1 column 28"},
        // Missing keys: the first in declaration order, placed at the closing brace.
        BothPathsCase{"MissingFirst", R"({"name":"x"})",
                      "missing field `enabled` at line 1 column 12"},
        BothPathsCase{"MissingBoth", "{}", "missing field `enabled` at line 1 column 2"},
        BothPathsCase{"MissingSecond", R"({"enabled":true })",
                      "missing field `name` at line 1 column 17"},
        // Repeated keys: an error in text; the tree kept the last value.
        BothPathsCase{
            "Duplicate", R"({"enabled":true,"enabled":false,"name":"x"})",
            "duplicate field `enabled` at line 1 column 25",
            R"(ok {"enabled":false,"name":"x","level":7,"note":null,"limit":1000,"mode":"exact"})"},
        BothPathsCase{
            "SecondKeyAlone", R"({"label":"b","enabled":true})",
            R"(ok {"enabled":true,"name":"b","level":7,"note":null,"limit":1000,"mode":"exact"})"},
        BothPathsCase{"SecondKeyWithFirst", R"({"name":"a","label":"b","enabled":true})",
                      "duplicate field `name` at line 1 column 19"},
        BothPathsCase{"RetiredTwice", R"({"retired":1,"retired":2})",
                      "duplicate field `retired` at line 1 column 22", "missing field `enabled`"},
        // Unknown keys: text order versus byte order.
        BothPathsCase{"CaseDiffers", R"({"enabled":true,"Name":"x"})",
                      "unknown field `Name`, expected " + std::string(kProbeKeys) +
                          " at line 1 column 22"},
        BothPathsCase{"FirstUnknownInTextOrder", R"({"zeta":1,"alpha":2})",
                      "unknown field `zeta`, expected " + std::string(kProbeKeys) +
                          " at line 1 column 7",
                      "unknown field `alpha`, expected " + std::string(kProbeKeys)},
        // null.
        BothPathsCase{"NullForRequired", R"({"enabled":null,"name":"x"})",
                      "invalid type: null, expected a boolean at line 1 column 15"},
        BothPathsCase{
            "NullForOptionals",
            R"({"enabled":true,"name":"x","note":null,"limit":null,"hint":null})",
            R"(ok {"enabled":true,"name":"x","level":7,"note":null,"limit":null,"mode":"exact"})"},
        BothPathsCase{
            "OptionalsGiven", R"({"enabled":true,"name":"x","note":"n","hint":"h"})",
            R"(ok {"enabled":true,"name":"x","level":7,"note":"n","limit":1000,"hint":"h","mode":"exact"})"},
        // Values.
        BothPathsCase{"TooLarge", R"({"level":256})",
                      "invalid value: integer `256`, expected u8 at line 1 column 12"},
        BothPathsCase{"Negative", R"({"level":-1})",
                      "invalid value: integer `-1`, expected u8 at line 1 column 11"},
        BothPathsCase{"Fraction", R"({"level":1.0})",
                      "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
        BothPathsCase{"QuotedNumber", R"({"level":"7"})",
                      "invalid type: string \"7\", expected u8 at line 1 column 12"},
        BothPathsCase{"ArrayForNumber", R"({"level":[7]})",
                      "invalid type: sequence, expected u8 at line 1 column 9"},
        BothPathsCase{"UnknownWord", R"({"mode":"Exact"})",
                      "unknown variant `Exact`, expected one of `exact`, `prefix`, `contains` at "
                      "line 1 column 15"},
        BothPathsCase{
            "WordAsObject", R"({"enabled":true,"name":"x","mode":{"contains":null}})",
            R"(ok {"enabled":true,"name":"x","level":7,"note":null,"limit":1000,"mode":"contains"})"},
        BothPathsCase{"RetiredTakesAnyValue",
                      R"({"enabled":true,"name":"x","retired":{"a":[1,{"b":null}]}})",
                      kMinimalProbe},
        // Nested documents: read from their own defaults, left out while at the field's.
        BothPathsCase{
            "NestedChanged", R"({"enabled":true,"name":"x","inner":{"timeSecs":61}})",
            R"(ok {"enabled":true,"name":"x","level":7,"note":null,"limit":1000,"inner":{"timeSecs":61,"intervalSecs":10},"mode":"exact"})"},
        BothPathsCase{
            "NestedEmptyTakesItsOwnDefaults", R"({"enabled":true,"name":"x","inner":{}})",
            R"(ok {"enabled":true,"name":"x","level":7,"note":null,"limit":1000,"inner":{"timeSecs":60,"intervalSecs":10},"mode":"exact"})"},
        BothPathsCase{"NestedAtFieldDefault", R"({"enabled":true,"name":"x","inner":[30]})",
                      kMinimalProbe},
        BothPathsCase{"NestedValueError", R"({"inner":{"timeSecs":-1}})",
                      "invalid value: integer `-1`, expected u64 at line 1 column 23"},
        BothPathsCase{"NestedUnknownKey", R"({"inner":{"timeSecs":1,"extra":2}})",
                      "unknown field `extra`, expected `timeSecs` or `intervalSecs` at line 1 "
                      "column 30"},
        BothPathsCase{"NestedWrongType", R"({"inner":"x"})",
                      "invalid type: string \"x\", expected struct Inner at line 1 column 12"},
        // Neither object nor array.
        BothPathsCase{"String", R"("x")",
                      "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
        BothPathsCase{"Null", "null",
                      "invalid type: null, expected struct Probe at line 1 column 4"},
        BothPathsCase{"Number", "5",
                      "invalid type: integer `5`, expected struct Probe at line 1 column 1"}),
    [](const auto& row_info) { return row_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    SequenceForm, ProbeTable,
    ::testing::Values(
        BothPathsCase{"Empty", "[]",
                      "invalid length 0, expected struct Probe with 9 elements at line 1 column 2"},
        BothPathsCase{"OneElement", "[true]",
                      "invalid length 1, expected struct Probe with 9 elements at line 1 column 6"},
        // "level" has a default; "note" has none, so the count is its index, 3.
        BothPathsCase{
            "StopsBeforeOptional", R"([true,"x"])",
            "invalid length 3, expected struct Probe with 9 elements at line 1 column 10"},
        BothPathsCase{
            "RestDefaulted", R"([true,"x",1,null])",
            R"(ok {"enabled":true,"name":"x","level":1,"note":null,"limit":1000,"mode":"exact"})"},
        BothPathsCase{
            "Full", R"([true,"x",1,"n",null,"h",{"any":[1]},[45],"prefix"])",
            R"(ok {"enabled":true,"name":"x","level":1,"note":"n","limit":null,"hint":"h","inner":{"timeSecs":45,"intervalSecs":10},"mode":"prefix"})"},
        BothPathsCase{"TooLong", R"([true,"x",1,"n",null,"h",0,[],"prefix",5])",
                      "trailing characters at line 1 column 40",
                      "invalid length 10, expected fewer elements in array"},
        BothPathsCase{"TooLongByAComma", R"([true,"x",1,"n",null,"h",0,[],"prefix",])",
                      "trailing comma at line 1 column 40", "trailing comma at line 1 column 40"},
        BothPathsCase{"ElementError", R"([true,7])",
                      "invalid type: integer `7`, expected a string at line 1 column 7"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST_P(ReplyTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<Reply>(GetParam().text), GetParam().from_text) << GetParam().text;
  EXPECT_EQ(read_from_tree<Reply>(GetParam().text), GetParam().tree_outcome()) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    SkipsUnknownKeys, ReplyTable,
    ::testing::Values(
        BothPathsCase{"SkipsAnyValue", R"({"id":1,"extra":{"deep":[1,{"x":null}]},"text":"t"})",
                      R"(ok {"id":1,"text":"t"})"},
        BothPathsCase{"SkippedValueMustBeWellFormed", R"({"id":1,"extra":[1,]})",
                      "trailing comma at line 1 column 20", "trailing comma at line 1 column 20"},
        BothPathsCase{"KnownKeyTwice", R"({"id":1,"id":2})",
                      "duplicate field `id` at line 1 column 12", R"(ok {"id":2,"text":""})"},
        BothPathsCase{"Missing", R"({"text":"t"})", "missing field `id` at line 1 column 12"},
        BothPathsCase{
            "EmptySequence", "[]",
            "invalid length 0, expected struct Reply with 2 elements at line 1 column 2"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST_P(SmallDocumentTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<Pair>(GetParam().text), GetParam().from_text) << GetParam().text;
  EXPECT_EQ(read_from_tree<Pair>(GetParam().text), GetParam().tree_outcome()) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    TwoFields, SmallDocumentTable,
    ::testing::Values(
        BothPathsCase{"UnknownListsTwoKeys", R"({"x":1})",
                      "unknown field `x`, expected `first` or `second` at line 1 column 4"},
        BothPathsCase{"AllDefaultsFromEmptyArray", "[]", R"(ok {"first":false,"second":false})"},
        BothPathsCase{"ThreeElements", "[true,false,true]",
                      "trailing characters at line 1 column 13",
                      "invalid length 3, expected fewer elements in array"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(JsonDocumentTest, OneFieldDocumentsNameOneKeyAndOneElement) {
  // Whitespace after the key is consumed before the error is placed.
  EXPECT_EQ(read_from_text<Single>(R"({"x" : 1})"),
            "unknown field `x`, expected `only` at line 1 column 5");
  EXPECT_EQ(read_from_tree<Single>("[]"),
            "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonDocumentTest, RetiredKeyRecordsOnlyANonNullValue) {
  for (const bool through_tree : {false, true}) {
    const auto read = [through_tree](std::string_view text) {
      return through_tree ? json_from_value<Probe>(*JsonValue::from_json_text(text))
                          : json_from_text<Probe>(text);
    };
    auto with_null = read(R"({"enabled":true,"name":"x","retired":null})");
    ASSERT_TRUE(with_null.has_value());
    EXPECT_FALSE(with_null->retired_given);
    auto with_value = read(R"({"enabled":true,"name":"x","retired":0})");
    ASSERT_TRUE(with_value.has_value());
    EXPECT_TRUE(with_value->retired_given);
  }
}

TEST(JsonDocumentTest, DirectTextListsKeysInDeclarationOrderAndTreesInByteOrder) {
  Probe probe;
  probe.enabled = true;
  probe.name = "x";
  EXPECT_EQ(json_to_text(probe),
            R"({"enabled":true,"name":"x","level":7,"note":null,"limit":1000,"mode":"exact"})");
  EXPECT_EQ(json_to_value(probe).to_json_text(),
            R"({"enabled":true,"level":7,"limit":1000,"mode":"exact","name":"x","note":null})");
}

TEST(JsonDocumentTest, ListsAndMapsOfDocumentsCarryTheirErrors) {
  using Rules = std::vector<Inner>;
  EXPECT_EQ(read_from_text<Rules>(R"([{"timeSecs":1},[2,3]])"),
            R"(ok [{"timeSecs":1,"intervalSecs":10},{"timeSecs":2,"intervalSecs":3}])");
  EXPECT_EQ(read_from_text<Rules>(R"([{},{"timeSecs":true}])"),
            "invalid type: boolean `true`, expected u64 at line 1 column 20");
  EXPECT_EQ(read_from_tree<Rules>("null"), "invalid type: null, expected a sequence");
}

TEST(JsonDocumentTest, SkippedValuesObeyTheNestingLimit) {
  // The document itself is the first level; the skipped arrays add 126 or 127 more.
  const std::string prefix = R"({"id":1,"x":)";
  const std::string fits = prefix + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(read_from_text<Reply>(fits), R"(ok {"id":1,"text":""})");
  const std::string too_deep = prefix + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_from_text<Reply>(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  EXPECT_EQ(read_from_tree<Reply>(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
}

} // namespace
} // namespace kestrum
