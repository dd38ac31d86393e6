// The search statement's text and parameters: the worked example, media filters, numeric
// comparisons, word variants and LIKE escaping.

#include "shares/search/share_search_sql.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shares/catalogue/share_catalogue_statements.hpp"

namespace kestrum {
namespace {

using protocol::SearchClause;
using protocol::SearchComparison;
using ClauseKind = protocol::SearchClauseKind;

// These tests pin the exact text and bound values that build_share_search_sql produces, plus the
// helpers that give a word its width variants, its index query and its LIKE escaping. They compare
// strings and parameters and run no SQL. The builder takes the searcher, the clauses, a cursor, a
// watermark and a limit, and by default uses the word index when a word can be served by it. The
// function below cuts off as many characters as kSelectSearchBase has, so it fits scan statements
// only, not indexed ones.
std::string sql_tail(const ShareSearchSql& sql) {
  return sql.text.substr(kSelectSearchBase.size());
}

// The cursor 0 becomes ?3, the watermark 77 becomes ?1 and the limit 100 takes the last number.
// With no type clause, the default audio filter comes first and binds 24 and 16000 as ?4 and ?5,
// so the word's three patterns start at ?6.
TEST(ShareSearchSql, TheWorkedExampleGivesItsExactTextAndParameters) {
  const std::vector<SearchClause> word = {{.kind = ClauseKind::FilenameContains, .text = "abc"}};
  const auto sql = build_share_search_sql("me", word, 0, 77, 100, ShareSearchPlan::Scan).value();
  EXPECT_EQ(sql_tail(sql),
            " AND s.created_sequence>?3 AND s.media_class=0 AND NOT (s.bitrate IS ?4 AND "
            "s.frequency IS ?5) AND (s.filename LIKE ?6 ESCAPE '\\' OR s.filename LIKE ?7 ESCAPE "
            "'\\' OR s.filename LIKE ?8 ESCAPE '\\') ORDER BY s.created_sequence LIMIT ?9");
  // The values stand in the order of their numbers: element n is bound to ?(n+1).
  const std::vector<ShareSqlParameter> expected = {
      std::int64_t{77},          ShareSqlBlob{"me"},         std::int64_t{0},
      std::int64_t{24},          std::int64_t{16000},        std::string("%abc%"),
      std::string("%ａｂｃ%"), std::string("%ＡＢＣ%"), std::int64_t{100}};
  EXPECT_EQ(sql.parameters, expected);

  // With the word index the rows come from the index's candidates; the LIKE test stays.
  const auto indexed = build_share_search_sql("me", word, 0, 77, 100).value();
  // This check must stop the test on failure, because the substr below is meaningful only after
  // this exact base.
  ASSERT_TRUE(indexed.text.starts_with(kShareSearchIndexedBaseSql)) << indexed.text;
  // The cursor ?3 and the watermark ?1 are used again to bound w.rowid, so the index adds a single
  // parameter, MATCH ?4, and every later number moves up by one.
  EXPECT_EQ(indexed.text.substr(kShareSearchIndexedBaseSql.size()),
            " AND s.created_sequence>?3 AND w.share_words MATCH ?4 AND w.rowid>?3 AND "
            "w.rowid<=?1 AND s.media_class=0 AND NOT (s.bitrate IS ?5 AND s.frequency IS ?6) AND "
            "(s.filename LIKE ?7 ESCAPE '\\' OR s.filename LIKE ?8 ESCAPE '\\' OR s.filename "
            "LIKE ?9 ESCAPE '\\') ORDER BY w.rowid LIMIT ?10");
  std::vector<ShareSqlParameter> indexed_expected = expected;
  // Position 3 is ?4. The word has three LIKE patterns but two index alternatives, since the
  // full-width capitals fold to the full-width small letters.
  indexed_expected.insert(indexed_expected.begin() + 3,
                          std::string(R"((("abc") OR ("ａｂｃ")))"));
  EXPECT_EQ(indexed.parameters, indexed_expected);
}

TEST(ShareSearchSql, WordsTheIndexCanServeBecomeTrigramQueries) {
  // An empty query means that the index cannot serve the word and only its LIKE test applies.
  struct Case {
    std::string word;
    std::optional<std::string> query;
  };
  // A run is three characters, so each width variant needs at least three. If one variant is too
  // short, the whole word is left out, as a query on the other alone would lose files written in
  // the short one. Quotes are doubled inside a quoted run, and equal first and last runs are
  // written once, as for "aaaa".
  const Case cases[] = {
      {"ab", std::nullopt},
      {"50%", R"(("50%") OR ("５０%"))"},
      {"a\"b", R"(("a""b") OR ("ａ""ｂ"))"},
      // Capitals are folded as the index folds them.
      {"AbＣ", R"(("abc") OR ("ａｂｃ"))"},
      // Both widths: ｶﾞｯﾂ is four characters, ガッツ three.
      {"ｶﾞｯﾂ", R"(("ｶﾞｯ" AND "ﾞｯﾂ") OR ("ガッツ"))"},
      {"ガッツ", R"(("ガッツ") OR ("ｶﾞｯ" AND "ﾞｯﾂ"))"},
      // One width variant too short: the word is left to LIKE.
      {"ｶﾞｯ", std::nullopt},
      {"ガ", std::nullopt},
      {"aaaa", R"(("aaa") OR ("ａａａ"))"},
      {std::string("ab\xFF"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_word_index_query(c.word), c.query) << c.word;
  }
  // A longer word is looked up by its first and last runs.
  EXPECT_EQ(share_word_index_query("abcdefghijkl"),
            std::optional<std::string>(R"(("abc" AND "jkl") OR ("ａｂｃ" AND "ｊｋｌ"))"));

  // Several words narrow together; a word the index cannot serve and an excluded word
  // keep only their LIKE test.
  const auto sql =
      build_share_search_sql("me",
                             {{.kind = ClauseKind::FilenameContains, .text = "love"},
                              {.kind = ClauseKind::FilenameContains, .text = "u2"},
                              {.kind = ClauseKind::FilenameExcludes, .text = "live"},
                              {.kind = ClauseKind::FilenameContains, .text = "ソング"}},
                             0, 1, 10)
          .value();
  // Element 3 is the MATCH value ?4. Each word's alternatives get their own parentheses, so that
  // AND joins whole words. "u2" has only two characters, and "live" would demand the very files it
  // should drop.
  EXPECT_EQ(sql.parameters[3],
            ShareSqlParameter(std::string(
                R"((("lov" AND "ove") OR ("ｌｏｖ" AND "ｏｖｅ")) AND )"
                R"((("ソング") OR ("ｿﾝｸ" AND "ﾝｸﾞ")))")));
  // Only short words: the statement is the scan.
  const auto short_words =
      build_share_search_sql("me", {{.kind = ClauseKind::FilenameContains, .text = "u2"}}, 0, 1, 10)
          .value();
  // The default plan falls back to the scan when no word yields an index query.
  EXPECT_TRUE(short_words.text.starts_with(kSelectSearchBase));
}

TEST(ShareSearchSql, MediaAndNumericFiltersStandWhereTheirConditionsStand) {
  struct Case {
    std::vector<SearchClause> extra;
    std::string tail; // after the word clause ?6
  };
  // "x1" is too short for the index, which keeps these statements on the scan base that sql_tail
  // expects.
  const SearchClause word{.kind = ClauseKind::FilenameContains, .text = "x1"};
  // Without the default audio filter the word's patterns are ?4 to ?6, so a filter's values start
  // at ?7. "mp3" brings the 24/16000 exclusion with it, while "audio" tests the class alone.
  // AtLeast gives >=, AtBest gives <=, and an Unspecified comparison adds neither text nor a
  // parameter.
  const Case cases[] = {
      {{{.kind = ClauseKind::Type, .text = "mp3"}},
       " AND (s.filename LIKE ?4 ESCAPE '\\' OR s.filename LIKE ?5 ESCAPE '\\' OR s.filename "
       "LIKE ?6 ESCAPE '\\') AND s.media_class=0 AND NOT (s.bitrate IS ?7 AND s.frequency IS ?8)"},
      // An unknown type adds nothing and also drops the default audio filter.
      {{{.kind = ClauseKind::Type, .text = "invalid"}},
       " AND (s.filename LIKE ?4 ESCAPE '\\' OR s.filename LIKE ?5 ESCAPE '\\' OR s.filename "
       "LIKE ?6 ESCAPE '\\')"},
      {{{.kind = ClauseKind::Type, .text = "Video"}},
       " AND (s.filename LIKE ?4 ESCAPE '\\' OR s.filename LIKE ?5 ESCAPE '\\' OR s.filename "
       "LIKE ?6 ESCAPE '\\') AND s.media_class=?7"},
      {{{.kind = ClauseKind::Bitrate24Freq16000, .text = {}}},
       " AND (s.filename LIKE ?4 ESCAPE '\\' OR s.filename LIKE ?5 ESCAPE '\\' OR s.filename "
       "LIKE ?6 ESCAPE '\\') AND (s.media_class<>0 OR (s.bitrate IS ?7 AND s.frequency IS ?8))"},
      {{{.kind = ClauseKind::Type, .text = "audio"},
        {.kind = ClauseKind::Bitrate,
         .comparison = SearchComparison::AtLeast,
         .value = 128,
         .text = {}},
        {.kind = ClauseKind::Size, .comparison = SearchComparison::AtBest, .value = 9, .text = {}},
        {.kind = ClauseKind::Frequency,
         .comparison = SearchComparison::EqualTo,
         .value = 44100,
         .text = {}},
        {.kind = ClauseKind::Duration,
         .comparison = SearchComparison::Unspecified,
         .value = 3,
         .text = {}}},
       " AND (s.filename LIKE ?4 ESCAPE '\\' OR s.filename LIKE ?5 ESCAPE '\\' OR s.filename "
       "LIKE ?6 ESCAPE '\\') AND s.media_class=?7 AND s.bitrate>=?8 AND s.size<=?9 AND "
       "s.frequency=?10"},
  };
  for (const Case& c : cases) {
    std::vector<SearchClause> conditions = {word};
    conditions.insert(conditions.end(), c.extra.begin(), c.extra.end());
    const auto sql = build_share_search_sql("me", conditions, 0, 1, 10).value();
    const std::string tail = sql_tail(sql);
    const std::string prefix = " AND s.created_sequence>?3";
    ASSERT_TRUE(tail.starts_with(prefix)) << tail;
    // The limit is bound last, so its number equals the parameter count.
    const std::string ending =
        " ORDER BY s.created_sequence LIMIT ?" + std::to_string(sql.parameters.size());
    // The middle is cut out by length alone; the check after it proves that the part cut off
    // really was the ending.
    EXPECT_EQ(tail.substr(prefix.size(), tail.size() - prefix.size() - ending.size()), c.tail);
    EXPECT_TRUE(tail.ends_with(ending)) << tail;
  }
}

TEST(ShareSearchSql, WordsBecomeTheirDistinctWidthVariantsWithLiteralWildcards) {
  // The half-width form writes the voiced mark as its own character, so four characters become
  // three.
  EXPECT_EQ(search_term_variants("ｶﾞｯﾂ"), (std::vector<std::string>{"ｶﾞｯﾂ", "ガッツ"}));
  EXPECT_EQ(search_term_variants("ガッツ"), (std::vector<std::string>{"ガッツ", "ｶﾞｯﾂ"}));
  EXPECT_EQ(search_term_variants("12"), (std::vector<std::string>{"12", "１２"}));
  // The backslash is escaped too, otherwise it would act as the escape character for whatever
  // follows it.
  EXPECT_EQ(escape_like_pattern("50%_a\\b"), "50\\%\\_a\\\\b");

  const auto excluded =
      build_share_search_sql("me",
                             {{.kind = ClauseKind::FilenameContains, .text = "ガ"},
                              {.kind = ClauseKind::FilenameExcludes, .text = "1%"}},
                             0, 1, 10)
          .value();
  // "ガ" has two variants at ?6 and ?7, after the audio filter's ?4 and ?5, so the excluded word
  // gets ?8 and ?9. One NOT covers both, so a match in either width drops the file.
  EXPECT_NE(excluded.text.find(" AND NOT (s.filename LIKE ?8 ESCAPE '\\' OR s.filename LIKE ?9 "
                               "ESCAPE '\\')"),
            std::string::npos)
      << excluded.text;
  // The outer percent signs are wildcards, while the escaped one must occur in the name.
  EXPECT_EQ(excluded.parameters[7], ShareSqlParameter(std::string("%1\\%%")));
  EXPECT_EQ(excluded.parameters[8], ShareSqlParameter(std::string("%１\\%%")));
}

TEST(ShareSearchSql, ValuesBeyondSignedRangeFailWithTheirStep) {
  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores.
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;
  const std::vector<SearchClause> word = {{.kind = ClauseKind::FilenameContains, .text = "ab"}};
  // Each call makes just one value too large, so the step name shows which conversion refused it.
  EXPECT_EQ(build_share_search_sql("", word, 0, kTooLarge, 1).error().step, "convert-search-watermark");
  EXPECT_EQ(build_share_search_sql("", word, kTooLarge, 1, 1).error().step, "convert-search-cursor");
  EXPECT_EQ(build_share_search_sql("", word, 0, 1, kTooLarge).error().step, "convert-search-limit");
  std::vector<SearchClause> sized = word;
  // A number inside a clause is checked as well, under a step of its own.
  sized.push_back({.kind = ClauseKind::Size,
                   .comparison = SearchComparison::AtLeast,
                   .value = kTooLarge,
                   .text = {}});
  EXPECT_EQ(build_share_search_sql("", sized, 0, 1, 1).error().step, "convert-search-comparison");
}

} // namespace
} // namespace kestrum
