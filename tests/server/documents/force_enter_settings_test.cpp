/*
 * Checks how the force-enter settings and their channel rules are read, written and validated, and
 * then how a group of small choice words, such as units and locales, are read and written. JSON
 * texts run through both reading paths, direct and by way of a tree, and outcomes are compared as
 * text. Reading is strict about form but not about meaning: empty names and repeated levels are
 * read without complaint and caught by the separate validation. Two settings have defaults when
 * left out, which shapes the missing-field errors, the lengths reported for short arrays and the
 * text written.
 */
#include "documents/force_enter_settings.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/saturating_duration.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum::testing {
namespace {

// This is also the order of the array form and the order in which missing fields are looked for.
constexpr std::string_view kForceEnterKeys =
    "one of `enabled`, `confinementEnabled`, `membershipGateEnabled`, "
    "`excludeFromMembershipGate`, `rules`, `shareSettleSecs`";
constexpr std::string_view kLevels = "one of `leech`, `user`, `moderator`, `admin`, `elite`";

// Shared by rows that end in the same settings. `membershipGateEnabled` is written as false even
// when the input lacked it, while `shareSettleSecs` is left out at its default of 10.
const std::string kMinimalDocumentWritten =
    R"(ok {"enabled":true,"confinementEnabled":false,"membershipGateEnabled":false,)"
    R"("excludeFromMembershipGate":false,"rules":[]})";

// `count` is the index of the field that couldn't be filled, which may differ from the number of
// values given; `column` is that of the closing bracket. For [true,false] index 2 is passed over
// because it has a default, index 3 has none, and so the error says length 3 at column 12.
std::string short_settings(int count, int column) {
  return "invalid length " + std::to_string(count) +
         ", expected struct ForceEnterSettings with 6 elements at line 1 column " +
         std::to_string(column);
}

class ForceEnterSettingsTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(ForceEnterSettingsTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<ForceEnterSettings>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<ForceEnterSettings>(GetParam().text), GetParam().tree_outcome());
}

// A wait of 0 is written but one of 10 is left out, so a missing `shareSettleSecs` means 10 and
// not zero. It takes the whole u64 range, up to 2^64 - 1. The number 10.0 has the wrong type even
// though it is whole, whereas -1 has the right type and a bad value. An empty object isn't a way
// to ask for defaults, as `enabled` is required. In the last row one rule is an array and the
// other an object; rules and levels keep the order given.
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ForceEnterSettingsTable,
    ::testing::Values(
        BothPathsCase{"TwoKeysDefaulted",
                      R"({"enabled":true,"confinementEnabled":false,)"
                      R"("excludeFromMembershipGate":false,"rules":[]})",
                      kMinimalDocumentWritten},
        BothPathsCase{"FirstMissingInTableOrder",
                      R"({"enabled":true,"excludeFromMembershipGate":false})",
                      "missing field `confinementEnabled` at line 1 column 50"},
        BothPathsCase{"EmptyObjectIsNotTheAbsentDefault", "{}",
                      "missing field `enabled` at line 1 column 2"},
        BothPathsCase{"UnknownKey", R"({"x":1})",
                      "unknown field `x`, expected " + std::string(kForceEnterKeys) +
                          " at line 1 column 4"},
        BothPathsCase{"RepeatedKey", R"({"rules":[],"rules":[]})",
                      "duplicate field `rules` at line 1 column 19", "missing field `enabled`"},
        BothPathsCase{"RulesNull",
                      R"({"enabled":true,"confinementEnabled":false,)"
                      R"("excludeFromMembershipGate":false,"rules":null})",
                      "invalid type: null, expected a sequence at line 1 column 89"},
        BothPathsCase{"ShareSettleZeroIsWritten",
                      R"({"enabled":false,"confinementEnabled":true,"membershipGateEnabled":true,)"
                      R"("excludeFromMembershipGate":true,"rules":[],"shareSettleSecs":0})",
                      R"(ok {"enabled":false,"confinementEnabled":true,)"
                      R"("membershipGateEnabled":true,"excludeFromMembershipGate":true,"rules":[],)"
                      R"("shareSettleSecs":0})"},
        BothPathsCase{"ShareSettleTenIsLeftOut",
                      R"({"enabled":true,"confinementEnabled":false,)"
                      R"("excludeFromMembershipGate":false,"rules":[],"shareSettleSecs":10})",
                      kMinimalDocumentWritten},
        BothPathsCase{"ShareSettleWholeRange",
                      R"([true,false,false,false,[],18446744073709551615])",
                      R"(ok {"enabled":true,"confinementEnabled":false,)"
                      R"("membershipGateEnabled":false,"excludeFromMembershipGate":false,)"
                      R"("rules":[],"shareSettleSecs":18446744073709551615})"},
        BothPathsCase{"ShareSettleFraction", R"([true,false,false,false,[],10.0])",
                      "invalid type: floating point `10.0`, expected u64 at line 1 column 31"},
        BothPathsCase{"ShareSettleNegative", R"([true,false,false,false,[],-1])",
                      "invalid value: integer `-1`, expected u64 at line 1 column 29"},
        BothPathsCase{
            "RulesKeptInOrder",
            R"([true,true,false,false,[["#b",["elite","leech"]],{"levels":["user"],)"
            R"("channelName":"#a"}]])",
            R"(ok {"enabled":true,"confinementEnabled":true,"membershipGateEnabled":false,)"
            R"("excludeFromMembershipGate":false,"rules":[{"channelName":"#b",)"
            R"("levels":["elite","leech"]},{"channelName":"#a","levels":["user"]}]})"}),
    [](const auto& row_info) { return row_info.param.name; });

// A short array fails at the first required field it lacks; "membershipGateEnabled"
// (index 2) may be left off.
INSTANTIATE_TEST_SUITE_P(
    SequenceForm, ForceEnterSettingsTable,
    ::testing::Values(BothPathsCase{"Empty", "[]", short_settings(0, 2)},
                      BothPathsCase{"One", "[true]", short_settings(1, 6)},
                      BothPathsCase{"Two", "[true,false]", short_settings(3, 12)},
                      BothPathsCase{"Three", "[true,false,false]", short_settings(3, 18)},
                      BothPathsCase{"Four", "[true,false,false,false]", short_settings(4, 24)},
                      BothPathsCase{"Five", "[true,false,false,false,[]]", kMinimalDocumentWritten},
                      BothPathsCase{"Seven", "[true,false,false,false,[],5,0]",
                                    "trailing characters at line 1 column 30",
                                    "invalid length 7, expected fewer elements in array"}),
    [](const auto& row_info) { return row_info.param.name; });

class ForceEnterRuleTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(ForceEnterRuleTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<ForceEnterRule>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<ForceEnterRule>(GetParam().text), GetParam().tree_outcome());
}

// Neither field has a default, so a short array or a missing key is an error. "user" and
// {"user":null} are two spellings of one level, and reading keeps both instead of merging them;
// validation refuses the repeat later. Level words must match to the letter, so "Leech" is
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Forms, ForceEnterRuleTable,
    ::testing::Values(
        BothPathsCase{"Sequence", R"(["#ch",["leech","elite"]])",
                      R"(ok {"channelName":"#ch","levels":["leech","elite"]})"},
        // What the settings refuse later still reads.
        BothPathsCase{"EmptyNameEmptyLevels", R"({"channelName":"","levels":[]})",
                      R"(ok {"channelName":"","levels":[]})"},
        BothPathsCase{"RepeatedLevel", R"(["#ch",["user",{"user":null}]])",
                      R"(ok {"channelName":"#ch","levels":["user","user"]})"},
        BothPathsCase{"NameOnly", R"(["#ch"])",
                      "invalid length 1, expected struct ForceEnterRule with 2 elements at line 1 "
                      "column 7"},
        BothPathsCase{"BothMissing", "{}", "missing field `channelName` at line 1 column 2"},
        BothPathsCase{"LevelsMissing", R"({"channelName":"#ch"})",
                      "missing field `levels` at line 1 column 21"},
        BothPathsCase{"UnknownKey", R"({"channel":"#ch"})",
                      "unknown field `channel`, expected `channelName` or `levels` at line 1 "
                      "column 10"},
        BothPathsCase{"LevelCaseCounts", R"(["#ch",["Leech"]])",
                      "unknown variant `Leech`, expected " + std::string(kLevels) +
                          " at line 1 column 15"},
        BothPathsCase{"ConsoleIsNoLevel", R"(["#ch",["console"]])",
                      "unknown variant `console`, expected " + std::string(kLevels) +
                          " at line 1 column 17"},
        BothPathsCase{"LevelsNull", R"({"channelName":"#ch","levels":null})",
                      "invalid type: null, expected a sequence at line 1 column 34"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ForceEnterSettingsTest, DefaultIsTheValueForAnAbsentKey) {
  // Built with no arguments, the settings have confinement on while `enabled` itself is off. An
  // empty JSON object doesn't lead here; it is refused for its missing fields.
  const ForceEnterSettings absent;
  EXPECT_EQ(json_to_text(absent),
            R"({"enabled":false,"confinementEnabled":true,"membershipGateEnabled":false,)"
            R"("excludeFromMembershipGate":false,"rules":[]})");
  EXPECT_EQ(json_from_text<ForceEnterSettings>(json_to_text(absent)), absent);
  // Through a tree the keys come out in byte order; shareSettleSecs still left out.
  EXPECT_EQ(json_to_value(absent).to_json_text(),
            R"({"confinementEnabled":true,"enabled":false,"excludeFromMembershipGate":false,)"
            R"("membershipGateEnabled":false,"rules":[]})");
}

TEST(ForceEnterSettingsTest, ShareSettleTimeoutSaturates) {
  ForceEnterSettings settings;
  EXPECT_EQ(settings.share_settle_timeout(), std::chrono::seconds(10));
  // Zero means no wait at all and isn't taken as a request for the default of ten seconds.
  settings.share_settle_secs = 0;
  EXPECT_EQ(settings.share_settle_timeout(), std::chrono::milliseconds(0));
  // This many seconds is more than a signed 64-bit count can hold, so a plain conversion would
  // give a wrong or negative wait. The result is held at max_timer_duration() instead.
  settings.share_settle_secs = UINT64_MAX;
  EXPECT_EQ(settings.share_settle_timeout(), max_timer_duration());
}

// --- Validation before new settings replace the old ones.

ForceEnterRule make_rule(std::string name, std::vector<ForceEnterLevel> levels) {
  return ForceEnterRule{std::move(name), std::move(levels)};
}

struct ForceEnterValidationCase {
  std::string name;
  std::vector<ForceEnterRule> rules;
  // An error's rule number counts from 0.
  std::string outcome; // "ok" or the debug form of the error
};

class ForceEnterValidationTable : public ::testing::TestWithParam<ForceEnterValidationCase> {};

TEST_P(ForceEnterValidationTable, FirstFaultInListOrder) {
  // The other fields keep their defaults, so the rules are all that differs between cases.
  ForceEnterSettings settings;
  settings.rules = GetParam().rules;
  const auto checked = validate_force_enter_settings(settings);
  EXPECT_EQ(checked ? "ok" : error_debug(checked.error()), GetParam().outcome);
}

using L = ForceEnterLevel;

// Rules are judged one after another, not one kind of fault after another: in EarlierFaultWins
// rule 1 has no name and no levels, yet the repeated level of rule 0 is reported. For a channel
// named twice the later rule is blamed, so "#a" at 0 and 2 gives 2. Names are compared with their
// case, which makes "#Lobby" and "#lobby" two channels. A level may recur in different rules but
// not within one, even with another level in between.
INSTANTIATE_TEST_SUITE_P(
    Rules, ForceEnterValidationTable,
    ::testing::Values(
        ForceEnterValidationCase{"NoRules", {}, "ok"},
        ForceEnterValidationCase{"SameLevelInSeveralRules",
                       {make_rule("#a", {L::User, L::Admin}), make_rule("#b", {L::User})},
                       "ok"},
        ForceEnterValidationCase{"NamesDifferingInCase",
                       {make_rule("#Lobby", {L::User}), make_rule("#lobby", {L::User})},
                       "ok"},
        ForceEnterValidationCase{"EmptyName",
                       {make_rule("#a", {L::User}), make_rule("", {L::User})},
                       "EmptyChannelName { rule: 1 }"},
        ForceEnterValidationCase{
            "SameChannelTwice",
            {make_rule("#a", {L::User}), make_rule("#b", {L::Leech}), make_rule("#a", {L::Elite})},
            "DuplicateChannelName { rule: 2 }"},
        ForceEnterValidationCase{"NoLevels", {make_rule("#a", {})}, "EmptyLevels { rule: 0 }"},
        ForceEnterValidationCase{"LevelTwiceInOneRule",
                       {make_rule("#a", {L::Leech, L::Elite, L::Leech})},
                       "DuplicateLevel { rule: 0 }"},
        ForceEnterValidationCase{"EarlierFaultWins",
                       {make_rule("#a", {L::User, L::User}), make_rule("", {})},
                       "DuplicateLevel { rule: 0 }"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ForceEnterValidationTest, SwitchesAndWaitAreNotChecked) {
  ForceEnterSettings settings;
  // Switched on with no rules and a wait of zero, the settings still pass; validation looks at the
  // rules it is given and doesn't ask for one.
  settings.enabled = true;
  settings.share_settle_secs = 0;
  EXPECT_TRUE(validate_force_enter_settings(settings).has_value());
}

// --- Choice words.

using WordCase = testing::TypedBothPathsCase;

// One table serves several enum types. A case keeps its type behind expect_outcomes(), so this
// fixture needn't name the enum being read.
class ChoiceWordTable : public ::testing::TestWithParam<WordCase> {};

TEST_P(ChoiceWordTable, ReadsBothWays) {
  GetParam().expect_outcomes();
}

// A variable template, not a function: word_case<Unit>(...) calls the BothPathsRow object for that
// enum. The enum is named at the call because the text arguments alone couldn't tell which type to
// read.
template <class E>
constexpr testing::BothPathsRow<E> word_case{};

using Unit = TransferRequestBlockUnit;
using Method = TransferRequestBlockMethod;

// A word may be a string, or an object with the word as its one key and null as its value.
// Spelling must match to the letter, so "Hours", "AND" and " en" are unknown. With
// {"days":null,"hours":null} the text reader has taken the first word and fails where the object
// should end, while the tree sees two members and asks for a single key. For a value that is
// neither string nor object, such as 5, the text path just says it expected a value and the tree
// path names the type it found.
INSTANTIATE_TEST_SUITE_P(
    Words, ChoiceWordTable,
    ::testing::Values(
        word_case<Unit>("UnitString", R"("days")", R"(ok "days")"),
        word_case<Unit>("UnitObject", R"({"days":null})", R"(ok "days")"),
        word_case<Unit>("UnitCaseCounts", R"("Hours")",
                        "unknown variant `Hours`, expected one of `minutes`, `hours`, `days` at "
                        "line 1 column 7"),
        word_case<Unit>("UnitValueUnderWord", R"({"days":1})",
                        "invalid type: integer `1`, expected unit at line 1 column 9"),
        word_case<Unit>("UnitTwoWords", R"({"days":null,"hours":null})",
                        "expected value at line 1 column 12",
                        "invalid value: map, expected map with a single key"),
        word_case<Unit>("UnitNoWord", "{}", "expected value at line 1 column 2",
                        "invalid value: map, expected map with a single key"),
        word_case<Method>("MethodWords", R"("ban")", R"(ok "ban")"),
        word_case<Method>("MethodLeech", R"({"leech":null})", R"(ok "leech")"),
        word_case<Method>("MethodUnknown", R"("kick")",
                          "unknown variant `kick`, expected one of `block`, `leech`, `ban` at line "
                          "1 column 6"),
        word_case<MinShareCombination>("CombinationAnd", R"("and")", R"(ok "and")"),
        word_case<MinShareCombination>("CombinationUpperCase", R"("AND")",
                                       "unknown variant `AND`, expected `or` or `and` at line 1 "
                                       "column 5"),
        word_case<ProtocolLocale>("LocaleJapanese", R"("ja-JP")", R"(ok "ja-JP")"),
        word_case<ProtocolLocale>("LocaleEnglish", R"({"en":null})", R"(ok "en")"),
        word_case<ProtocolLocale>("LocaleLowerCase", R"("ja-jp")",
                                  "unknown variant `ja-jp`, expected `ja-JP` or `en` at line 1 "
                                  "column 7"),
        word_case<ProtocolLocale>("LocaleRegion", R"("en-US")",
                                  "unknown variant `en-US`, expected `ja-JP` or `en` at line 1 "
                                  "column 7"),
        word_case<ProtocolLocale>("LocaleNotTrimmed", R"(" en")",
                                  "unknown variant ` en`, expected `ja-JP` or `en` at line 1 "
                                  "column 5"),
        word_case<ForceEnterLevel>("LevelNumber", "5", "expected value at line 1 column 1",
                                   "invalid type: integer `5`, expected string or map"),
        word_case<ForceEnterLevel>("LevelNull", "null", "expected value at line 1 column 1",
                                   "invalid type: null, expected string or map"),
        word_case<ForceEnterLevel>("LevelArray", R"(["user"])", "expected value at line 1 column 1",
                                   "invalid type: sequence, expected string or map")),
    [](const auto& row_info) { return row_info.param.name; });

// Covers the words listed by the error texts above: five levels, three units, three methods, two
// combinations and two locales. The lists are kept by hand, so a word added to an enum is covered
// only once it is added here as well.
TEST(ChoiceWordTest, WritesEveryWordInItsSpelling) {
  EXPECT_EQ(json_to_text(
                std::vector<ForceEnterLevel>{L::Leech, L::User, L::Moderator, L::Admin, L::Elite}),
            R"(["leech","user","moderator","admin","elite"])");
  EXPECT_EQ(json_to_text(std::vector<Unit>{Unit::Minutes, Unit::Hours, Unit::Days}),
            R"(["minutes","hours","days"])");
  EXPECT_EQ(json_to_text(std::vector<Method>{Method::Block, Method::Leech, Method::Ban}),
            R"(["block","leech","ban"])");
  EXPECT_EQ(json_to_text(std::vector<MinShareCombination>{MinShareCombination::Or,
                                                          MinShareCombination::And}),
            R"(["or","and"])");
  EXPECT_EQ(
      json_to_text(std::vector<ProtocolLocale>{ProtocolLocale::Japanese, ProtocolLocale::English}),
      R"(["ja-JP","en"])");
}

TEST(ChoiceWordTest, LocaleSelectsTheCatalogueLanguage) {
  // The locale is the form that is read and written as JSON; the language is the form that
  // functions such as check_client_block_rules take to word a refusal.
  EXPECT_EQ(protocol_language(ProtocolLocale::Japanese), ProtocolLanguage::Japanese);
  EXPECT_EQ(protocol_language(ProtocolLocale::English), ProtocolLanguage::English);
}

} // namespace
} // namespace kestrum::testing
