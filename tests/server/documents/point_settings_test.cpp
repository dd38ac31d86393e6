#include "documents/point_settings.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

using testing::BothPathsCase;

using testing::read_from_text;
using testing::read_from_tree;

// The default document with one member's text replaced.
std::string with(std::string_view from, std::string_view to) {
  std::string text(kDefaultPointSettingsDocument);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

const std::string kDefaultOk = "ok " + std::string(kDefaultPointSettingsDocument);
const std::string kSettingsKeys =
    "one of `enabled`, `initialGrant`, `channelMessageCredit`, `acceptedSearchCost`, "
    "`transferRequesterCost`, `transferSharerReward`, `userTransferModPlusOnly`, "
    "`negativeLimit`, `searchBlock`, `browseQueueBlock`";

TEST(PointSettingsTest, DefaultDocumentReadsAndWritesBackByteForByte) {
  EXPECT_EQ(kDefaultPointSettingsDocument.size(), 454U);
  const PointSettings defaults = default_point_settings();
  EXPECT_EQ(defaults.to_json_text(), kDefaultPointSettingsDocument);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.initial_grant, 10);
  EXPECT_EQ(defaults.channel_message_credit, 7);
  EXPECT_EQ(defaults.search_block.share_size.value, 10U);
  EXPECT_EQ(defaults.browse_queue_block.share_size.value, 20U);
  EXPECT_EQ(defaults.browse_queue_block.combination, PointBlockCombination::Or);
  EXPECT_TRUE(validate_point_settings(defaults));
}

class PointSettingsReadTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(PointSettingsReadTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<PointSettings>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<PointSettings>(GetParam().text), GetParam().tree_outcome());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, PointSettingsReadTable,
    ::testing::Values(
        BothPathsCase{"Default", std::string(kDefaultPointSettingsDocument), kDefaultOk},
        BothPathsCase{"MissingNegativeLimit", with(R"("negativeLimit":0,)", ""),
                      "missing field `negativeLimit` at line 1 column 436"},
        BothPathsCase{"WholeValueAsFraction", with(R"("value":1000)", R"("value":10.0)"),
                      "invalid type: floating point `10.0`, expected u64 at line 1 column 242"},
        BothPathsCase{"WholeAmountAsExponent",
                      with(R"("initialGrant":10)", R"("initialGrant":1e1)"),
                      "invalid type: floating point `10.0`, expected i64 at line 1 column 34"},
        BothPathsCase{"NegativeThreshold", with(R"("value":1000)", R"("value":-1)"),
                      "invalid value: integer `-1`, expected u64 at line 1 column 240"},
        BothPathsCase{"NegativeAmountReads", with(R"("initialGrant":10)", R"("initialGrant":-1)"),
                      "ok " + with(R"("initialGrant":10)", R"("initialGrant":-1)")},
        BothPathsCase{"LargestAmounts",
                      with(R"("initialGrant":10)", R"("initialGrant":-9223372036854775808)"),
                      "ok " +
                          with(R"("initialGrant":10)", R"("initialGrant":-9223372036854775808)")},
        BothPathsCase{"AmountBeyondI64",
                      with(R"("initialGrant":10)", R"("initialGrant":9223372036854775808)"),
                      "invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                      "column 50"},
        BothPathsCase{"UnitInCapitals", with(R"("unit":"gb")", R"("unit":"GB")"),
                      "unknown variant `GB`, expected `mb` or `gb` at line 1 column 295"},
        BothPathsCase{"CombinationInCapitals",
                      with(R"("combination":"or")", R"("combination":"OR")"),
                      "unknown variant `OR`, expected `and` or `or` at line 1 column 315"},
        BothPathsCase{"CombinationAsObject",
                      with(R"("combination":"or")", R"("combination":{"and":null})"),
                      "ok " + with(R"("combination":"or")", R"("combination":"and")")},
        BothPathsCase{"NullAmount", with(R"("initialGrant":10)", R"("initialGrant":null)"),
                      "invalid type: null, expected i64 at line 1 column 35"},
        BothPathsCase{"RevisionIsUnknown", R"({"revision":3})",
                      "unknown field `revision`, expected " + kSettingsKeys +
                          " at line 1 column 11"},
        BothPathsCase{"CapitalisedKey", R"({"Enabled":true})",
                      "unknown field `Enabled`, expected " + kSettingsKeys +
                          " at line 1 column 10"},
        BothPathsCase{"NestedUnknownKey",
                      with(R"("shareCount":{"enabled":false,"value":1000})",
                           R"("shareCount":{"enabled":false,"value":1000,"x":1})"),
                      "unknown field `x`, expected `enabled` or `value` at line 1 column 246"},
        BothPathsCase{"SequenceWithNestedSequences",
                      R"([true,10,7,1,10,10,false,0,[[false,1000],[false,10,"gb"],"or"],)"
                      R"([[false,1000],[false,20,"gb"],"or"]])",
                      kDefaultOk},
        BothPathsCase{"ShortSequence", "[true,10,7]",
                      "invalid length 3, expected struct PointSettings with 10 elements at line "
                      "1 column 11"},
        BothPathsCase{"ShortNestedSequence",
                      R"([true,10,7,1,10,10,false,0,[[false],[false,10,"gb"],"or"]])",
                      "invalid length 1, expected struct PointCountThreshold with 2 elements at "
                      "line 1 column 35"},
        BothPathsCase{"LongSequence",
                      R"([true,10,7,1,10,10,false,0,[[false,1000],[false,10,"gb"],"or"],)"
                      R"([[false,1000],[false,20,"gb"],"or"],1])",
                      "trailing characters at line 1 column 100",
                      "invalid length 11, expected fewer elements in array"},
        BothPathsCase{"NotADocument", "\"points\"",
                      "invalid type: string \"points\", expected struct PointSettings at line 1 "
                      "column 8"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(PointSettingsTest, StoredRangesRequireNonNegativeAmountsAndNonZeroThresholds) {
  EXPECT_TRUE(validate_point_settings(default_point_settings()));
  struct Case {
    const char* name;
    void (*change)(PointSettings&);
  };
  const Case refused[] = {
      {"initialGrant", [](PointSettings& s) { s.initial_grant = -1; }},
      {"channelMessageCredit", [](PointSettings& s) { s.channel_message_credit = -1; }},
      {"acceptedSearchCost", [](PointSettings& s) { s.accepted_search_cost = -1; }},
      {"transferRequesterCost", [](PointSettings& s) { s.transfer_requester_cost = -1; }},
      {"transferSharerReward", [](PointSettings& s) { s.transfer_sharer_reward = -1; }},
      {"negativeLimit", [](PointSettings& s) { s.negative_limit = -1; }},
      {"disabled zero count", [](PointSettings& s) { s.search_block.share_count.value = 0; }},
      {"disabled zero size", [](PointSettings& s) { s.search_block.share_size.value = 0; }},
      {"browse count", [](PointSettings& s) { s.browse_queue_block.share_count.value = 0; }},
      {"browse size", [](PointSettings& s) { s.browse_queue_block.share_size.value = 0; }},
  };
  for (const Case& c : refused) {
    PointSettings settings = default_point_settings();
    c.change(settings);
    EXPECT_FALSE(validate_point_settings(settings)) << c.name;
  }
  PointSettings zeros = default_point_settings();
  zeros.initial_grant = 0;
  zeros.negative_limit = 0;
  zeros.search_block.share_count.value = 1;
  EXPECT_TRUE(validate_point_settings(zeros));
}

TEST(PointSettingsTest, SizeThresholdSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t value;
    PointSizeUnit unit;
    std::uint64_t mebibytes;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {20, PointSizeUnit::Gb, 20480, 21'474'836'480ULL},
      {1, PointSizeUnit::Mb, 1, 1'048'576},
      {0, PointSizeUnit::Gb, 0, 0},
      {(1ULL << 44) - 1, PointSizeUnit::Mb, (1ULL << 44) - 1, ((1ULL << 44) - 1) << 20},
      {1ULL << 44, PointSizeUnit::Mb, 1ULL << 44, kMax},
      {1ULL << 34, PointSizeUnit::Gb, 1ULL << 44, kMax},
      {kMax, PointSizeUnit::Gb, kMax, kMax},
  };
  for (const Case& c : cases) {
    const PointSizeThreshold threshold{.enabled = true, .value = c.value, .unit = c.unit};
    EXPECT_EQ(threshold.threshold_bytes(), c.bytes) << c.value;
    EXPECT_EQ(threshold.threshold_mebibytes(), c.mebibytes) << c.value;
  }
}

} // namespace
} // namespace kestrum
