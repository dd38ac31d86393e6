/*
 * Checks the rules that block client programs and the settings for the common entrance password.
 * Most tests are tables: a row gives an input and the outcome as text, and the real result, error
 * included, is turned into the same kind of text. The reading tables run each JSON text through
 * two paths, straight from the text and by way of a parsed tree, because the two can differ on
 * repeated keys, surplus array values and error positions. The block rule tests go from matching,
 * through trimming and cutting the client's text, to the full check that starts from raw bytes.
 * The password tests end with an injected hash function.
 */
#include "documents/client_block_rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"

namespace kestrum::testing {
namespace {

// The names stand in the order of the array form. Missing fields are looked for in that order too,
// so a lone `comment` is answered with "missing field `enabled`".
constexpr std::string_view kRuleKeys =
    "one of `enabled`, `pattern`, `matchMode`, `rejectionMessage`, `comment`";

std::string rule_keys_error(std::string_view key) {
  return "unknown field `" + std::string(key) + "`, expected " + std::string(kRuleKeys);
}

// --- Reading and writing one rule.

class ClientBlockRuleTable : public ::testing::TestWithParam<BothPathsCase> {};

// A row's third text is the outcome of reading directly. Rows add a fourth where the tree's
// outcome can't be had from the third by dropping its line and column.
TEST_P(ClientBlockRuleTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<ClientBlockRule>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<ClientBlockRule>(GetParam().text), GetParam().tree_outcome());
}

// Shared by the plain array and by the row whose match mode is {"prefix":null}: an object with the
// word as its one key and null as its value means the same as the word.
const std::string kAbcPrefix =
    R"(ok {"enabled":true,"pattern":"abc","matchMode":"prefix","rejectionMessage":"","comment":""})";

// An array must hold exactly five values. With four, the error is at the closing bracket, column
// 24. With six, the text reader stops at the sixth value, column 28, and calls it trailing, while
// the tree knows its own length and reports 6. With `enabled` given twice, the text reader refuses
// the second one; the tree has already merged the two, so the complaint moves on to the missing
// `pattern`. Unlike a backup manifest, a rule refuses unknown keys.
INSTANTIATE_TEST_SUITE_P(
    Forms, ClientBlockRuleTable,
    ::testing::Values(
        BothPathsCase{"ObjectAnyKeyOrder",
                      R"({"comment":"c","matchMode":"contains","pattern":"X","enabled":false,)"
                      R"("rejectionMessage":"go away"})",
                      R"(ok {"enabled":false,"pattern":"X","matchMode":"contains",)"
                      R"("rejectionMessage":"go away","comment":"c"})"},
        BothPathsCase{"Sequence", R"([true,"abc","prefix","",""])", kAbcPrefix},
        BothPathsCase{"TextsKeptAsGiven", R"([true," A b ","exact"," r ","日本"])",
                      R"(ok {"enabled":true,"pattern":" A b ","matchMode":"exact",)"
                      R"("rejectionMessage":" r ","comment":"日本"})"},
        BothPathsCase{"SequenceOneShort", R"([true,"abc","prefix",""])",
                      "invalid length 4, expected struct ClientBlockRule with 5 elements at line 1 "
                      "column 24"},
        BothPathsCase{"SequenceOneLong", R"([true,"abc","prefix","","",0])",
                      "trailing characters at line 1 column 28",
                      "invalid length 6, expected fewer elements in array"},
        BothPathsCase{
            "MatchModeCaseCounts",
            R"({"enabled":true,"pattern":"abc","matchMode":"Exact","rejectionMessage":"",)"
            R"("comment":""})",
            "unknown variant `Exact`, expected one of `exact`, `prefix`, `contains` at "
            "line 1 column 51"},
        BothPathsCase{"MatchModeAsObject", R"([true,"abc",{"prefix":null},"",""])", kAbcPrefix},
        BothPathsCase{"MatchModeObjectWithValue", R"([true,"abc",{"prefix":1},"",""])",
                      "invalid type: integer `1`, expected unit at line 1 column 23"},
        BothPathsCase{
            "MissingComment",
            R"({"enabled":true,"pattern":"abc","matchMode":"exact","rejectionMessage":""})",
            "missing field `comment` at line 1 column 74"},
        BothPathsCase{"MissingSeveralNamesFirstInTableOrder", R"({"comment":""})",
                      "missing field `enabled` at line 1 column 14"},
        BothPathsCase{
            "ExtraKey",
            R"({"enabled":true,"pattern":"abc","matchMode":"exact","rejectionMessage":"",)"
            R"("comment":"","note":"x"})",
            rule_keys_error("note") + " at line 1 column 93"},
        BothPathsCase{"PatternNull", R"([true,null,"exact","",""])",
                      "invalid type: null, expected a string at line 1 column 10"},
        BothPathsCase{"EnabledNumber", R"([1,"a","exact","",""])",
                      "invalid type: integer `1`, expected a boolean at line 1 column 2"},
        BothPathsCase{"RepeatedKey", R"({"enabled":true,"enabled":true})",
                      "duplicate field `enabled` at line 1 column 25", "missing field `pattern`"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ClientBlockRuleTest, RuleListsReadWholeOrNotAtAll) {
  using Rules = std::vector<ClientBlockRule>;
  EXPECT_EQ(read_from_text<Rules>("[]"), "ok []");
  EXPECT_EQ(read_from_tree<Rules>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_from_tree<Rules>("{}"), "invalid type: map, expected a sequence");
  // The first rule is good, yet the result is the error alone: a list with one bad rule isn't cut
  // down to the good ones.
  EXPECT_EQ(read_from_text<Rules>(R"([[true,"a","exact","",""],[true,"b","fuzzy","",""]])"),
            "unknown variant `fuzzy`, expected one of `exact`, `prefix`, `contains` at line 1 "
            "column 43");
  // "b" comes before "a" so that sorting on the way out or in would show. Order has to survive,
  // because the first matching rule decides.
  const Rules rules{{true, "b", ClientBlockMatchMode::Exact, "", ""},
                    {false, "a", ClientBlockMatchMode::Contains, "m", "c"}};
  EXPECT_EQ(json_to_text(rules),
            R"([{"enabled":true,"pattern":"b","matchMode":"exact","rejectionMessage":"",)"
            R"("comment":""},{"enabled":false,"pattern":"a","matchMode":"contains",)"
            R"("rejectionMessage":"m","comment":"c"}])");
  EXPECT_EQ(json_from_text<Rules>(json_to_text(rules)), rules);
}

// --- Matching.

ClientBlockRule rule(bool enabled, std::string pattern, ClientBlockMatchMode mode,
                     std::string message = {}) {
  // The rule's own comment stays empty, as no case here depends on it. An empty message, the
  // default, makes the full check use its catalogue sentence instead.
  return ClientBlockRule{enabled, std::move(pattern), mode, std::move(message), ""};
}

constexpr auto kExact = ClientBlockMatchMode::Exact;
constexpr auto kPrefix = ClientBlockMatchMode::Prefix;
constexpr auto kContains = ClientBlockMatchMode::Contains;

struct MatchCase {
  std::string name;
  std::vector<ClientBlockRule> rules;
  std::string client_text;
  std::optional<std::size_t> matched; // index of the deciding rule
};

// The leading `::` is needed: inside kestrum::testing a plain `testing` names this project's
// namespace and not GoogleTest's.
class ClientBlockMatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ClientBlockMatchTable, FirstEnabledMatchingRuleDecides) {
  const MatchCase& c = GetParam();
  // The result points into the list that was passed in, or is null when nothing matches.
  // Subtracting data() gives the rule's index, which works only because `c.rules` itself was
  // passed rather than a copy, and is still alive.
  const ClientBlockRule* found = find_matching_client_block_rule(c.rules, c.client_text);
  std::optional<std::size_t> index;
  if (found != nullptr) {
    index = static_cast<std::size_t>(found - c.rules.data());
  }
  EXPECT_EQ(index, c.matched);
}

// In the first case rule 0 fits but is disabled, and rules 1 and 2 both match. The answer is 1, so
// place in the list decides, not how closely a rule fits. Case counts, and the pattern isn't
// trimmed: " WinMX" fails against "WinMX". Only the client's side is trimmed, by client_block_text
// before matching. In the equal-length case "abd" misses "abc" and the search goes on to rule 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClientBlockMatchTable,
    ::testing::Values(
        MatchCase{
            "DisabledRuleSkipped",
            {rule(false, "abc", kExact), rule(true, "ab", kPrefix), rule(true, "abc", kExact)},
            "abc",
            1},
        MatchCase{"OnlyDisabledRules", {rule(false, "abc", kExact)}, "abc", std::nullopt},
        MatchCase{"NoRules", {}, "abc", std::nullopt},
        MatchCase{"ExactNeedsEqualBytes", {rule(true, "abc", kExact)}, "abcd", std::nullopt},
        MatchCase{"PrefixMatches", {rule(true, "WinMX", kPrefix)}, "WinMX 3.31", 0},
        MatchCase{"PrefixLongerThanText", {rule(true, "abcd", kPrefix)}, "abc", std::nullopt},
        MatchCase{"ContainsInside", {rule(true, "X 3", kContains)}, "WinMX 3.31", 0},
        MatchCase{"ContainsLongerThanText", {rule(true, "abcd", kContains)}, "abc", std::nullopt},
        MatchCase{"ContainsEqualLengthIsExact",
                  {rule(true, "abd", kContains), rule(true, "abc", kContains)},
                  "abc",
                  1},
        MatchCase{"CaseCounts", {rule(true, "winmx", kContains)}, "WinMX", std::nullopt},
        MatchCase{"PatternNotTrimmed", {rule(true, " WinMX", kExact)}, "WinMX", std::nullopt},
        MatchCase{"MultibyteContains", {rule(true, "ナップ", kContains)}, "ウィンナップ 1", 0}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ClientBlockTextTest, TrimsWhiteSpaceThenKeepsThirtyTwoCharacters) {
  const std::string forty(40, 'a');
  // Built in a loop because the fill constructor of std::string repeats a single byte, not a
  // three-byte character.
  const std::string kana40 = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      text += "ア"; // three bytes each
    }
    return text;
  }();
  struct Case {
    std::string in;
    std::string out;
  };
  // The case with two leading spaces fixes the order of steps: trimming first leaves 40 letters
  // and keeps 32, whereas cutting first would keep the two spaces and 30 letters. The kana text is
  // 120 bytes long and keeps 96, which is 32 characters of three bytes, so the cut falls between
  // characters.
  const std::vector<Case> cases{
      {"  WinMX 3.31 \t\r\n", "WinMX 3.31"},
      {"\u3000全角\u3000", "全角"}, // ideographic space is white space
      {"\u00A0nbsp\u2003", "nbsp"}, // so are no-break and em spaces
      {"a b", "a b"},               // inner space kept
      {" \t ", ""},
      {forty, std::string(32, 'a')},
      {"  " + forty, std::string(32, 'a')}, // trimmed before cutting
      {kana40, kana40.substr(0, 32 * 3)},   // characters, not bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_block_text(c.in), c.out) << c.in;
  }
}

struct CheckCase {
  std::string name;
  std::vector<ClientBlockRule> rules;
  std::string client_info; // bytes as sent
  // With true, bytes that aren't valid UTF-8 are still tried as CP932, as
  // Utf8SessionFallsBackToCp932 shows.
  bool utf8 = true;
  // Either "allowed", "refused by N: reason" with N the rule's index, or the name of the error.
  std::string outcome;
};

std::string check_outcome(const CheckCase& c) {
  // The result has two layers that must be opened in this order. The outer one holds an error when
  // the bytes can't be decoded; the inner one is empty when no rule matched. Looking at the inner
  // one first would reach for a value that a failed check doesn't have.
  auto checked =
      check_client_block_rules(c.rules, c.client_info, c.utf8, ProtocolLanguage::English);
  if (!checked) {
    return std::string(error_debug(checked.error()));
  }
  if (!*checked) {
    return "allowed";
  }
  return "refused by " + std::to_string((*checked)->rule_index) + ": " + (*checked)->reason;
}

class ClientBlockCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ClientBlockCheckTable, DecodesCutsAndRefuses) {
  EXPECT_EQ(check_outcome(GetParam()), GetParam().outcome);
}

// Eight characters more than the 32 kept for matching.
const std::string kForty = std::string(40, 'x');
const std::string kCp932Test = "\x83\x65\x83\x58\x83\x67"; // "テスト" in CP932

// Matching uses the trimmed and cut text, but the catalogue sentence quotes the client's text
// whole: " Bad 1.0 " matches the prefix "Bad" and keeps both spaces in the reason. A rule's own
// message, if not empty, replaces that sentence. Of forty x's 32 remain, so an exact pattern of 40
// and a prefix of 33 both miss, while an exact 32 hits as rule 1. The lone byte 0x81 is invalid
// UTF-8 and half a CP932 character; it fails even with no rules, so decoding comes before the list
// is looked at.
INSTANTIATE_TEST_SUITE_P(
    LoginStep, ClientBlockCheckTable,
    ::testing::Values(
        CheckCase{"NoMatch", {rule(true, "Bad", kExact)}, "Good", true, "allowed"},
        CheckCase{"RuleMessage",
                  {rule(true, "Bad", kPrefix, "no thanks")},
                  " Bad 1.0 ",
                  true,
                  "refused by 0: no thanks"},
        CheckCase{"CatalogueTextWithWholeClientInfo",
                  {rule(true, "Bad", kPrefix)},
                  " Bad 1.0 ",
                  true,
                  "refused by 0: software  Bad 1.0  is blocked."},
        CheckCase{"WholeFortyCharactersNeverMatchExactly",
                  {rule(true, kForty, kExact), rule(true, kForty.substr(0, 33), kPrefix)},
                  kForty,
                  true,
                  "allowed"},
        CheckCase{"FirstThirtyTwoMatch",
                  {rule(true, kForty, kExact), rule(true, kForty.substr(0, 32), kExact, "m")},
                  kForty,
                  true,
                  "refused by 1: m"},
        CheckCase{"Cp932Session",
                  {rule(true, "テスト", kExact, "m")},
                  kCp932Test,
                  false,
                  "refused by 0: m"},
        CheckCase{"Utf8SessionFallsBackToCp932",
                  {rule(true, "テスト", kExact, "m")},
                  kCp932Test,
                  true,
                  "refused by 0: m"},
        CheckCase{"UndecodableEitherWay", {}, "\x81", true, "Undecodable"},
        CheckCase{"UndecodableCp932", {}, "\x81", false, "Undecodable"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(ClientBlockRulesValidationTest, RefusesAnyEmptyPatternEnabledOrNot) {
  EXPECT_TRUE(validate_client_block_rules({}).has_value());
  const std::vector<ClientBlockRule> fine{rule(true, "a", kExact), rule(false, "b", kContains)};
  EXPECT_TRUE(validate_client_block_rules(fine).has_value());
  // Rules 1 and 2 both have an empty pattern, and the error names 1, the first, although it is
  // disabled. An empty string is a prefix of any text, so such a rule could block everyone once it
  // is switched on.
  const std::vector<ClientBlockRule> bad{rule(true, "a", kExact), rule(false, "", kContains),
                                         rule(true, "", kExact)};
  const auto refused = validate_client_block_rules(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ClientBlockRulesError{ClientBlockRulesError::Kind::EmptyPattern, 1}));
  EXPECT_EQ(error_debug(refused.error()), "EmptyPattern { rule: 1 }");
}

// --- The common entrance password document.

using Password = CommonEntrancePasswordDocument;

// Instantiated twice below, for objects and for arrays, so row names such as "Disabled" need to be
// unique only within each of the two.
class EntrancePasswordTable : public ::testing::TestWithParam<BothPathsCase> {};

TEST_P(EntrancePasswordTable, ReadsBothWays) {
  EXPECT_EQ(read_from_text<Password>(GetParam().text), GetParam().from_text);
  EXPECT_EQ(read_from_tree<Password>(GetParam().text), GetParam().tree_outcome());
}

const std::string kDisabled = R"(ok {"mode":"disabled"})";
const std::string kRequiredH = R"(ok {"mode":"required","password_hash":"h"})";
const std::string kExpectingEnum = "expected internally tagged enum CommonEntrancePasswordDocument";

// A hash that comes before the mode has to be held until the mode tells what to do with it. A
// wrong mode is reported at its own value: the 1 in ModeNumber is at column 19. A bad hash is
// reported at the closing brace: in RequiredHashNotString the 5 is at column 36 and the error at
// 37. A disabled document drops its other members, even repeated ones, but they must still be
// valid JSON. In a tree a repeated key keeps its last value, so RequiredHashTwice reads as "h".
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, EntrancePasswordTable,
    ::testing::Values(
        BothPathsCase{"Disabled", R"({"mode":"disabled"})", kDisabled},
        BothPathsCase{"DisabledDropsEverythingElse",
                      R"({"password_hash":"h","mode":"disabled","x":{"y":[1]},"x":2})", kDisabled},
        BothPathsCase{"DisabledOthersMustBeWellFormed", R"({"mode":"disabled","x":[1,]})",
                      "trailing comma at line 1 column 27", "trailing comma at line 1 column 27"},
        BothPathsCase{"Required", R"({"mode":"required","password_hash":"h"})", kRequiredH},
        BothPathsCase{"HashBeforeMode", R"({"password_hash":"h","mode":"required"})", kRequiredH},
        BothPathsCase{"RequiredWithoutHash", R"({"mode":"required"})",
                      "missing field `password_hash` at line 1 column 19"},
        BothPathsCase{"RequiredExtraKey", R"({"mode":"required","password_hash":"h","extra":1})",
                      "unknown field `extra`, expected `password_hash` at line 1 column 49"},
        BothPathsCase{"RequiredHashTwice",
                      R"({"mode":"required","password_hash":"a","password_hash":"h"})",
                      "duplicate field `password_hash` at line 1 column 59", kRequiredH},
        BothPathsCase{"RequiredHashNotString", R"({"mode":"required","password_hash":5})",
                      "invalid type: integer `5`, expected a string at line 1 column 37"},
        BothPathsCase{"RequiredHashNull", R"({"password_hash":null,"mode":"required"})",
                      "invalid type: null, expected a string at line 1 column 40"},
        BothPathsCase{"ModeMissing", R"({"password_hash":"h"})",
                      "missing field `mode` at line 1 column 21"},
        BothPathsCase{"ModeTwice", R"({"mode":"disabled","mode":"disabled"})",
                      "duplicate field `mode` at line 1 column 25", kDisabled},
        BothPathsCase{"ModeCaseCounts", R"({"mode":"Required","password_hash":"h"})",
                      "unknown variant `Required`, expected `disabled` or `required` at line 1 "
                      "column 18"},
        // The tag is judged before the other members, whatever their order.
        BothPathsCase{"ModeNumber", R"({"extra":1,"mode":1})",
                      "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
        BothPathsCase{"ModeAsWordObject", R"({"mode":{"required":null}})",
                      "invalid type: map, expected variant identifier at line 1 column 8"},
        BothPathsCase{"BareString", R"("disabled")",
                      "invalid type: string \"disabled\", " + kExpectingEnum +
                          " at line 1 column 10"},
        BothPathsCase{"Null", "null",
                      "invalid type: null, " + kExpectingEnum + " at line 1 column 4"}),
    [](const auto& row_info) { return row_info.param.name; });

// The mode is taken off the front before the rest is counted, so ["disabled",0] has length 1 and
// ["required"] has length 0. Surplus values are refused here even for "disabled", where the object
// form drops surplus members.
INSTANTIATE_TEST_SUITE_P(
    SequenceForm, EntrancePasswordTable,
    ::testing::Values(
        BothPathsCase{"Disabled", R"(["disabled"])", kDisabled},
        BothPathsCase{"Required", R"(["required","h"])", kRequiredH},
        BothPathsCase{"Empty", "[]", "missing field `mode` at line 1 column 2"},
        BothPathsCase{"DisabledWithMore", R"(["disabled",0])",
                      "invalid length 1, expected 0 elements in sequence at line 1 column 14"},
        BothPathsCase{
            "RequiredWithoutHash", R"(["required"])",
            "invalid length 0, expected struct variant "
            "CommonEntrancePasswordDocument::Required with 1 element at line 1 column 12"},
        BothPathsCase{"RequiredWithTwoStrings", R"(["required","a","b"])",
                      "invalid length 2, expected 1 element in sequence at line 1 column 20"},
        BothPathsCase{"RequiredHashNotString", R"(["required",true])",
                      "invalid type: boolean `true`, expected a string at line 1 column 17"},
        BothPathsCase{"TagNotString", "[1]",
                      "invalid type: integer `1`, expected variant identifier at line 1 column 2"}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(EntrancePasswordTest, WritesModeFirstAndTheHashAsStored) {
  // The hash has to pass through unchanged; its `$`, `=` and commas need no escaping in JSON.
  const Password required = Password::required("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  EXPECT_EQ(
      json_to_text(required),
      R"({"mode":"required","password_hash":"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"})");
  EXPECT_EQ(json_to_text(Password::disabled()), R"({"mode":"disabled"})");
  // A tree writes its keys in byte order. "mode" sorts before "password_hash", so both ways of
  // writing give the same text for this type, which isn't so for ForceEnterSettings.
  EXPECT_EQ(json_to_value(required).to_json_text(), json_to_text(required));
  EXPECT_EQ(json_from_value<Password>(json_to_value(required)), required);
  EXPECT_EQ(json_from_text<Password>(json_to_text(required)), required);
  EXPECT_EQ(json_to_value(Password::disabled()).to_json_text(), R"({"mode":"disabled"})");
  // A null pointer and not an empty text, so a caller has to test it before use.
  EXPECT_EQ(Password::disabled().password_hash(), nullptr);
}

// --- Setting and checking the entrance password.

std::optional<std::string> fake_hash(std::string_view password) {
  // The word "fail" plays a hasher that gives nothing back. Other passwords get a readable result,
  // "secret" becoming "phc:secret", so the expected text shows which password was hashed.
  if (password == "fail") {
    return std::nullopt;
  }
  return "phc:" + std::string(password);
}

struct SetCase {
  std::string name;
  CommonPasswordSettings current;
  bool on = false;
  // Unset means that no password was typed. An empty one is treated the same way.
  std::optional<std::string> new_password;
  std::string outcome;
};

std::string set_outcome(const SetCase& c) {
  // The view points into the case's own string, which outlives the call. It stays unset without a
  // new password, so the function is handed "none" and "empty" as two different inputs.
  std::optional<std::string_view> password;
  if (c.new_password) {
    password = *c.new_password;
  }
  auto set = set_common_entrance_password(c.current, c.on, password, fake_hash);
  if (!set) {
    return std::string(error_debug(set.error()));
  }
  return json_to_text(set->document) + " retained " + set->retained_hash.value_or("none");
}

class SetEntrancePasswordTable : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetEntrancePasswordTable, RetainsTheLastHash) {
  EXPECT_EQ(set_outcome(GetParam()), GetParam().outcome);
}

// Three starting points that differ in where a hash is found: nowhere, in the retained slot alone,
// or in the document alone. In the last one, switching off has to move the hash into the retained
// slot, or it would be lost with the old document.
const CommonPasswordSettings kNeverSet{};
const CommonPasswordSettings kOffWithOld{Password::disabled(), "phc:old"};
const CommonPasswordSettings kOnWithOld{Password::required("phc:old"), std::nullopt};

// Switching kOnWithOld off retains "phc:old", and switching kOffWithOld on without typing puts it
// back in force. A new password is hashed and retained even while the switch is off. With neither
// a new password nor a retained hash, switching on is refused. A password of 1024 letters passes
// and 1025 is TooLong. The bytes 0x1f and 0x7f are refused, while those above 0x7f, as in "ä",
// pass. When hashing fails the whole call fails; it doesn't fall back to the retained hash.
INSTANTIATE_TEST_SUITE_P(
    LoginSettings, SetEntrancePasswordTable,
    ::testing::Values(
        SetCase{"NewPasswordOn", kNeverSet, true, "secret",
                R"({"mode":"required","password_hash":"phc:secret"} retained phc:secret)"},
        SetCase{"NewPasswordOff", kNeverSet, false, "secret",
                R"({"mode":"disabled"} retained phc:secret)"},
        SetCase{"OffRetainsTheHashInForce", kOnWithOld, false, std::nullopt,
                R"({"mode":"disabled"} retained phc:old)"},
        SetCase{"BackOnWithoutTyping", kOffWithOld, true, std::nullopt,
                R"({"mode":"required","password_hash":"phc:old"} retained phc:old)"},
        SetCase{"EmptyNewPasswordIsNoNewPassword", kOffWithOld, true, "",
                R"({"mode":"required","password_hash":"phc:old"} retained phc:old)"},
        SetCase{"NewReplacesRetained", kOnWithOld, true, "new",
                R"({"mode":"required","password_hash":"phc:new"} retained phc:new)"},
        SetCase{"OnWithoutAnyHash", kNeverSet, true, std::nullopt, "NoRetainedHash"},
        SetCase{"LongestPassword", kNeverSet, false, std::string(1024, 'p'),
                R"({"mode":"disabled"} retained phc:)" + std::string(1024, 'p')},
        SetCase{"TooLong", kOffWithOld, true, std::string(1025, 'p'), "TooLong"},
        SetCase{"ControlByte", kNeverSet, true, std::string("a\x1f"), "ControlByte"},
        SetCase{"Delete", kNeverSet, true, std::string("a\x7f"), "ControlByte"},
        SetCase{"NonAsciiAllowed", kNeverSet, true, "pässwörd",
                R"({"mode":"required","password_hash":"phc:pässwörd"} retained phc:pässwörd)"},
        SetCase{"HashingFails", kOffWithOld, true, "fail", "HashingFailed"}),
    [](const auto& row_info) { return row_info.param.name; });

} // namespace
} // namespace kestrum::testing
