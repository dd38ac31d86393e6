#include "persistence/list_selection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

TEST(FindExistingBanKey, ComparesTheNormalisedKeyOfEachRecordInOrder) {
  const ExistingKeySet existing = {"alice!*", "*!10.0.0.1", "bob!10.0.*"};
  struct Case {
    const char* what;
    std::vector<BanKeySource> records;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"no records", {}, std::nullopt},
      {"user side lower-cased, absent address is *",
       {{std::string_view("ALICE"), std::nullopt}},
       "alice!*"},
      {"empty user side is *",
       {{std::string_view(""), std::string_view("10.0.0.1")}},
       "*!10.0.0.1"},
      {"wildcard-only address is *",
       {{std::string_view("Alice"), std::string_view("*.*.*.*")}},
       "alice!*"},
      {"keys not found are passed over",
       {{std::string_view("carol"), std::nullopt},
        {std::string_view("Bob"), std::string_view("10.0.*")},
        {std::string_view("alice"), std::nullopt}},
       "bob!10.0.*"},
      {"nothing found",
       {{std::string_view("carol"), std::nullopt}, {std::nullopt, std::string_view("10.0.0.2")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_existing_ban_key(c.records, existing), c.found) << c.what;
  }
}

TEST(FindExistingServerKey, LowerCasesTheHostAndMatchesThePort) {
  const ExistingKeySet existing = {"hub.example.net:8888"};
  const std::vector<ServerKeySource> other_port = {{"hub.example.net", 8889}};
  const std::vector<ServerKeySource> records = {{"other.example.net", 8888},
                                                {"Hub.EXAMPLE.net", 8888}};
  EXPECT_EQ(find_existing_server_key(records, existing), "hub.example.net:8888");
  EXPECT_EQ(find_existing_server_key(other_port, existing), std::nullopt);
}

TEST(NewestOtherEntry, PicksTheLargestValueLastAmongEqualsAndSkipsTheLeftOutName) {
  const OrderedEntry start{"start", 10};
  struct Case {
    const char* what;
    std::vector<OrderedEntry> entries;
    OrderedEntry best;
  };
  const Case cases[] = {
      {"no entries", {}, start},
      {"smaller values keep the start", {{"a", 9}, {"b", -5}}, start},
      {"an equal value replaces the start", {{"a", 10}}, {"a", 10}},
      {"the later of two equal values", {{"a", 20}, {"b", 20}, {"c", 19}}, {"b", 20}},
      {"the left-out name never wins", {{"skip", 99}, {"a", 11}}, {"a", 11}},
      {"only the left-out name", {{"skip", 99}, {"skip", 100}}, start},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newest_other_entry(c.entries, start, "skip"), c.best) << c.what;
  }
}

TEST(CollectLowercaseNameMap, LaterListsReplaceEarlierValues) {
  const Strings leading = {"Alice", "Bob"};
  const Strings middle = {"ALICE"};
  const Strings trailing = {"\xC3\x84RGER", "bob"}; // "ÄRGER": Unicode lower-casing
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(collect_lowercase_name_map(leading, middle, trailing),
            (Map{{"alice", "ALICE"}, {"bob", "bob"}, {"\xC3\xA4rger", "\xC3\x84RGER"}}));
  EXPECT_EQ(collect_lowercase_name_map(leading, std::nullopt, {}),
            (Map{{"alice", "Alice"}, {"bob", "Bob"}}));
}

TEST(CollectNamesBeforeNul, CutsAtTheFirstNulAndCollapsesRepeats) {
  const Strings names = {"alpha", "alpha\0tail"s, "\0hidden"s, "beta\0x\0y"s};
  EXPECT_EQ(collect_names_before_nul(names),
            (std::unordered_set<std::string>{"alpha", "", "beta"}));
}

TEST(SplitCommaList, LeavesOutEmptyPiecesAndTrimsNothing) {
  using Views = std::vector<std::string_view>;
  struct Case {
    std::optional<std::string_view> text;
    Views pieces;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {std::string_view(""), {}},
      {std::string_view(",,,"), {}},
      {std::string_view("one"), {"one"}},
      {std::string_view(",a,,b, c,"), {"a", "b", " c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_comma_list(c.text), c.pieces) << c.text.value_or("(none)");
  }
}

} // namespace
} // namespace kestrum
