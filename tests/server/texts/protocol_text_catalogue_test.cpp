#include "texts/protocol_text_catalogue.hpp"

#include "encoding/cp932.hpp"
#include "texts/text_template.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/texts/protocol_text_shorthands.hpp"

namespace kestrum {
namespace {

ProtocolTextKey key(std::size_t id) {
  return static_cast<ProtocolTextKey>(id);
}

// The number of keys, as the catalogue counts them.
constexpr std::size_t kCatalogueKeys = ALL_PROTOCOL_TEXT_KEYS.size();

// The name of the enumerator whose value is `kKey`, as the compiler spells the template
// argument ("...ProtocolTextKey::SERVER_CHANOP]"); empty for a value no enumerator has
// ("(kestrum::ProtocolTextKey)560").
template <ProtocolTextKey kKey>
std::string_view key_enumerator_name() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view kScope = "ProtocolTextKey::";
  const std::size_t at = signature.rfind(kScope);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view name = signature.substr(at + kScope.size());
  return name.substr(0, name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"));
}

// The enumerator names of the values 0 to protocol_text_key_count, one past the last key.
template <std::size_t... kIds>
std::vector<std::string_view> key_enumerator_names(std::index_sequence<kIds...> /*ids*/) {
  return {key_enumerator_name<static_cast<ProtocolTextKey>(kIds)>()...};
}

TEST(ProtocolTextCatalogue, KeyListHoldsEveryIdInOrder) {
  ASSERT_FALSE(ALL_PROTOCOL_TEXT_KEYS.empty());
  for (std::size_t id = 0; id < ALL_PROTOCOL_TEXT_KEYS.size(); ++id) {
    EXPECT_EQ(std::to_underlying(ALL_PROTOCOL_TEXT_KEYS[id]), id);
  }
}

TEST(ProtocolTextCatalogue, EveryKeyHasAUniqueVariableAndMatchingTemplates) {
  std::set<std::string_view> variables;
  std::set<std::string_view> placeholder_names;
  for (const ProtocolTextKey k : ALL_PROTOCOL_TEXT_KEYS) {
    const auto id = std::to_underlying(k);
    const std::string_view variable = protocol_text_variable(k);
    EXPECT_FALSE(protocol_text_section(k).empty()) << id;
    EXPECT_FALSE(variable.empty()) << id;
    EXPECT_TRUE(std::ranges::all_of(
        variable,
        [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
        << id << " " << variable;
    EXPECT_TRUE(variables.insert(variable).second) << "duplicate variable " << variable;

    const auto japanese = parse_template_placeholders(builtin_protocol_text(k, ja));
    const auto english = parse_template_placeholders(builtin_protocol_text(k, en));
    EXPECT_EQ(japanese, english) << id << " " << variable;
    placeholder_names.insert(english.begin(), english.end());
  }
  EXPECT_EQ(placeholder_names.size(), 110u);
}

// Every key's row carries the name of the key's enumerator as its variable name (a row
// whose name is misspelt, or that sits at another key's place, fails here), and no
// enumerator lies beyond the catalogue.
TEST(ProtocolTextCatalogue, EveryEnumeratorCarriesItsRowsVariableName) {
  const std::vector<std::string_view> names =
      key_enumerator_names(std::make_index_sequence<protocol_text_key_count + 1>{});
  ASSERT_EQ(names.size(), kCatalogueKeys + 1);
  for (std::size_t id = 0; id < kCatalogueKeys; ++id) {
    EXPECT_EQ(protocol_text_variable(key(id)), names[id]) << id;
  }
  EXPECT_EQ(names[kCatalogueKeys], "") << "an enumerator beyond protocol_text_key_count";
}

TEST(ProtocolTextCatalogue, SectionsCoverTheirKeyRanges) {
  struct Range {
    std::string_view section;
    std::size_t first;
    std::size_t last;
  };
  const Range ranges[] = {
      {"Main", 0, 110},       {"Registered", 111, 114}, {"Channels", 115, 152}, {"Admin", 153, 154},
      {"Channels", 155, 182}, {"Users", 183, 200},      {"Main", 201, 203},     {"Users", 204, 215},
      {"Servers", 216, 265},  {"Share", 266, 283},      {"Admin", 284, 320},    {"Stats", 321, 339},
      {"Help", 340, 460},     {"Services", 461, 547},   {"Log", 548, 549},      {"Mail", 550, 556},
      {"Services", 557, 557}, {"Servers", 558, kCatalogueKeys - 1},
  };
  std::size_t next = 0;
  for (const Range& range : ranges) {
    ASSERT_EQ(range.first, next);
    for (std::size_t id = range.first; id <= range.last; ++id) {
      EXPECT_EQ(protocol_text_section(key(id)), range.section) << id;
    }
    next = range.last + 1;
  }
  EXPECT_EQ(next, kCatalogueKeys);
}

TEST(ProtocolTextCatalogue, GoldenTexts) {
  struct Golden {
    std::size_t id;
    std::string_view japanese;
    std::string_view english;
  };
  const Golden cases[] = {
      {0, "<現在のpoint>  {username}: {balance}", "<current point>  {username}: {balance}"},
      {10, "すべてのサーバーパスワードを '", "All server passwords reset to '"},
      {11, "' にリセットする", "'"},
      {74, "フレンド:        \t\tオンライン時間:", "Friend:        \t\tTime online:"},
      {80, "統計: ", "stats: "},
      {90, "\"", "Unknown command \""},
      {152, "招待", ""},
      {153, "承諾します", "I agree"},
      {209, "ユーザー", "user "},
      {210, "はオフラインです", " is not online"},
      {211, "   Point: {balance}", "   Point: {balance}"},
      {279, "DL", "Download"},
      {337, "分.", " min."},
      {338, "時間, ", " hours, "},
      {339, "日, ", " days, "},
      {550, "パスワード再発行のお知らせ", "Password reset notice"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(builtin_protocol_text(key(c.id), ja), c.japanese) << c.id;
    EXPECT_EQ(builtin_protocol_text(key(c.id), en), c.english) << c.id;
  }
  EXPECT_EQ(protocol_text_section(ProtocolTextKey::CONSENT_ACCEPT_PHRASE), "Admin");
  EXPECT_EQ(protocol_text_section(ProtocolTextKey::REISSUE_SUBJECT), "Mail");
  EXPECT_EQ(
      std::ranges::count(builtin_protocol_text(ProtocolTextKey::CONSENT_DEFAULT_BODY, en), '\n'),
      8);
}

TEST(ProtocolTextCatalogue, OnlyTheSharedTextsAreAlikeInBothLanguages) {
  const std::string separator(32, '-');
  for (const std::size_t id : {462, 471, 473, 500, 502, 524, 526, 532}) {
    EXPECT_EQ(builtin_protocol_text(key(id), ja), separator) << id;
    EXPECT_EQ(builtin_protocol_text(key(id), en), separator) << id;
  }
  const std::vector<std::size_t> shared = {26,  27,  28,  29,  30,  33,  135, 139, 211,
                                           367, 369, 388, 428, 462, 471, 473, 500, 502,
                                           524, 526, 532, 536, 537, 538, 539};
  std::vector<std::size_t> alike;
  for (const ProtocolTextKey k : ALL_PROTOCOL_TEXT_KEYS) {
    if (builtin_protocol_text(k, ja) == builtin_protocol_text(k, en)) {
      alike.push_back(std::to_underlying(k));
    }
  }
  EXPECT_EQ(alike, shared);
}

// A Japanese text that CP932 cannot hold would reach CP932 clients as '?' or not at all.
TEST(ProtocolTextCatalogue, JapaneseTextsFitCodePage932) {
  for (const ProtocolTextKey k : ALL_PROTOCOL_TEXT_KEYS) {
    EXPECT_TRUE(encoding::encode_cp932(builtin_protocol_text(k, ja)).has_value())
        << std::to_underlying(k) << " " << protocol_text_variable(k);
  }
}

TEST(ProtocolTextCatalogue, AKeyOutsideTheCatalogueIsABrokenInvariant) {
  EXPECT_THROW(static_cast<void>(builtin_protocol_text(key(kCatalogueKeys), en)), std::logic_error);
  EXPECT_THROW(static_cast<void>(protocol_text_section(key(0xFFFF))), std::logic_error);
  EXPECT_THROW(static_cast<void>(protocol_text_variable(key(kCatalogueKeys))), std::logic_error);
}

} // namespace
} // namespace kestrum
