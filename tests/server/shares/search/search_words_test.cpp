// Search words: separators by CP932 bytes, the width rule for short pieces, the
// character check, and the katakana and Latin width variants.

#include "shares/search/search_words.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shares/search/search_conditions.hpp"

namespace kestrum {
namespace {

using Words = std::vector<std::string>;
using ClauseKind = protocol::SearchClauseKind;

TEST(SearchWords, KatakanaWidensAndNarrowsWithTheirMarks) {
  struct Case {
    const char* text;
    const char* widened;
    const char* narrowed;
  };
  const Case cases[] = {
      {"ｶﾞｯﾂ", "ガッツ", "ｶﾞｯﾂ"},
      {"ガッツ", "ガッツ", "ｶﾞｯﾂ"},
      {"ﾊﾟﾝ", "パン", "ﾊﾟﾝ"},
      {"パン", "パン", "ﾊﾟﾝ"},
      {"ｳﾞ", "ヴ", "ｳﾞ"},
      {"ヴ", "ヴ", "ｳﾞ"},
      // A mark after a letter that cannot take it stays half-width.
      {"ｱﾞ", "ア\uFF9E", "ｱﾞ"},
      {"ﾊﾞﾋﾟ", "バピ", "ﾊﾞﾋﾟ"},
      // Hiragana, kanji, half-width punctuation and ASCII stay as they are.
      {"ひらがな漢字｡abc", "ひらがな漢字｡abc", "ひらがな漢字｡abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(widen_halfwidth_katakana(c.text), c.widened) << c.text;
    EXPECT_EQ(narrow_fullwidth_katakana(c.text), c.narrowed) << c.text;
  }
  EXPECT_EQ(to_fullwidth_alnum("aB1-", false), "ａｂ１-");
  EXPECT_EQ(to_fullwidth_alnum("aB1-", true), "ＡＢ１-");
}

TEST(SearchWords, TextsSplitIntoDistinctFoldedWords) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"a b", {}},                        // width 1 between one-byte separators
      {"a\u3000b", {"a", "b"}},           // between full-width spaces one character counts
      {"漢", {"漢"}},
      {"Ａ", {"a"}},                      // width 2, folded and lower-cased
      {"ABC-def", {"abc", "def"}},
      {"ABC ABC", {"abc"}},
      {"café music", {"music"}},          // é has case and no CP932 form
      {"song😀 x", {"song😀"}},          // an emoji has no case: kept
      {"Ⅰ-Ⅱ", {"Ⅱ"}},                   // Ⅰ has case, Ⅱ is the one allowed symbol
      {"東々京", {"東", "京"}},           // 々 separates
      {"東〆京", {"東", "京"}},           // so does 〆
      {"ゲーム", {"ゲーム"}},             // ー is part of a word
      {"ｶﾞｯﾂ,ガッツ", {"ｶﾞｯﾂ", "ガッツ"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_search_words(c.text), c.words) << c.text;
  }
}

TEST(SearchWords, SplitConditionsKeepOrderAndRefuseOversizedSearches) {
  using protocol::SearchClause;
  const std::vector<SearchClause> query = {
      {.kind = ClauseKind::FilenameContains, .text = "Hello World"},
      {.kind = ClauseKind::MaxResults, .value = 5, .text = {}},
      {.kind = ClauseKind::FilenameExcludes, .text = "live"},
  };
  const SplitSearch split = split_search_conditions(query);
  ASSERT_EQ(split.outcome, SplitSearch::Outcome::Ready);
  const std::vector<SearchClause> expected = {
      {.kind = ClauseKind::FilenameContains, .text = "hello"},
      {.kind = ClauseKind::FilenameContains, .text = "world"},
      {.kind = ClauseKind::MaxResults, .value = 5, .text = {}},
      {.kind = ClauseKind::FilenameExcludes, .text = "live"},
  };
  EXPECT_EQ(split.clauses, expected);

  // Only excluded words, or none at all: nothing to search for.
  EXPECT_EQ(split_search_conditions({{.kind = ClauseKind::FilenameContains, .text = "a b"},
                                     {.kind = ClauseKind::FilenameExcludes, .text = "live"}})
                .outcome,
            SplitSearch::Outcome::NoWord);

  std::string many;
  for (int i = 0; i < 10'000; ++i) {
    many += "w" + std::to_string(i) + " ";
  }
  EXPECT_EQ(split_search_conditions({{.kind = ClauseKind::FilenameContains, .text = many}}).outcome,
            SplitSearch::Outcome::TooLarge);
  EXPECT_EQ(split_search_conditions(
                {{.kind = ClauseKind::FilenameContains, .text = std::string(20'000, 'x')}})
                .outcome,
            SplitSearch::Outcome::TooLarge);
  // The bounds themselves still pass.
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) {
    sixty_four += "w" + std::to_string(i) + " ";
  }
  EXPECT_EQ(
      split_search_conditions({{.kind = ClauseKind::FilenameContains, .text = sixty_four}}).outcome,
      SplitSearch::Outcome::Ready);
  EXPECT_EQ(split_search_conditions(
                {{.kind = ClauseKind::FilenameContains, .text = std::string(1024, 'x')}})
                .outcome,
            SplitSearch::Outcome::Ready);
}

} // namespace
} // namespace kestrum
