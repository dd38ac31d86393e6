// Searches against a real catalogue: which rows a search hides, the watermark, paging by
// cursor, and failures that end one search without disabling the catalogue.

#include "shares/search/share_search_query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;
using protocol::SearchClause;
using ClauseKind = protocol::SearchClauseKind;

// Runs each test against storage supplied by the batch fixture. Rows go in through publish, and
// searches are made in the name of "me", so what that owner publishes counts as the searcher's
// own.
class ShareSearchQuery : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  void publish(const ShareOwnerKey& owner, const SessionHandle& session,
               std::vector<SpoolOperation> files) {
    // The files go in as a single publish in a batch of its own, so successive calls reach the
    // catalogue in the order the test makes them.
    apply_ok({share_publish(owner, session, std::move(files))});
  }
  std::expected<ShareSearchPage, ShareError> search(std::string_view word, std::uint64_t cursor = 0,
                                                    std::uint64_t limit = 100) {
    // Reading the watermark at each call puts everything published so far in range. Paging tests
    // must not use this helper for later pages, because they need one watermark held across all
    // pages; they call the query directly.
    const std::uint64_t watermark = static_cast<std::uint64_t>(storage().share_watermark().value());
    return build_share_search_query(
        storage(), "me", {{.kind = ClauseKind::FilenameContains, .text = std::string(word)}},
        cursor, watermark, limit);
  }
  static std::vector<std::string> names(const ShareSearchPage& page) {
    return testing::share_row_names(page);
  }

  // This name must match the "me" passed to the query, or the searcher's own rows would not be
  // recognised as such.
  ShareOwnerKey me = make_share_owner_key("me");
  ShareOwnerKey alice = make_share_owner_key("alice");
  ShareOwnerKey bob = make_share_owner_key("bob");
};

TEST_F(ShareSearchQuery, OwnDetachedUncountedAndDuplicateRowsAreHidden) {
  publish(me, share_session(1), {share_add("song mine.mp3", 1)});
  // The false passed for "song blocked.mp3" is what sets it apart from its neighbour; that row
  // must stay out of the result.
  publish(alice, share_session(2),
          {share_add("song one.mp3", 1), share_add("song blocked.mp3", 1, false)});
  // Alice now offers "song one.mp3" from two sessions, yet the search below must list it once.
  publish(alice, share_session(3), {share_add("song one.mp3", 1), share_add("ソング.mp3", 1)});
  publish(bob, share_session(4), {share_add("song gone.mp3", 1)});
  // Bob's row is published properly first and disappears only because his session ends, so the
  // test covers hiding after the fact.
  apply_ok({EndSession{bob, share_session(4)}});

  EXPECT_EQ(names(search("song").value()), (std::vector<std::string>{"song one.mp3"}));
  // A half-width word finds the full-width name.
  EXPECT_EQ(names(search("ｿﾝｸﾞ").value()), (std::vector<std::string>{"ソング.mp3"}));
}

TEST_F(ShareSearchQuery, PagesFollowTheCursorBelowTheWatermark) {
  publish(alice, share_session(2), {share_add("a1.mp3", 1), share_add("a2.mp3", 1),
                                    share_add("a3.mp3", 1)});
  // Taken once and passed to every page, this fixes the upper bound of the whole search.
  const auto watermark = static_cast<std::uint64_t>(storage().share_watermark().value());
  const std::vector<SearchClause> word = {{.kind = ClauseKind::FilenameContains, .text = "mp3"}};

  const ShareSearchPage first = build_share_search_query(storage(), "me", word, 0, watermark, 2).value();
  EXPECT_EQ(names(first), (std::vector<std::string>{"a1.mp3", "a2.mp3"}));
  ASSERT_TRUE(first.next_cursor);
  // The cursor is the sequence of the last row handed out, and the next page starts strictly after
  // it. That is why a3 comes next and a2 is not repeated.
  EXPECT_EQ(*first.next_cursor, first.rows.back().created_sequence);

  // A row added after the search began stays unseen.
  publish(bob, share_session(3), {share_add("b1.mp3", 1)});
  const ShareSearchPage second =
      build_share_search_query(storage(), "me", word,
                               static_cast<std::uint64_t>(*first.next_cursor), watermark, 2)
          .value();
  EXPECT_EQ(names(second), (std::vector<std::string>{"a3.mp3"}));
  // The second page held one row against a limit of 2 and its cursor is still followed. The end
  // shows in the empty page, which has no cursor.
  const ShareSearchPage last =
      build_share_search_query(storage(), "me", word,
                               static_cast<std::uint64_t>(*second.next_cursor), watermark, 2)
          .value();
  EXPECT_TRUE(last.rows.empty());
  EXPECT_FALSE(last.next_cursor);
}

TEST_F(ShareSearchQuery, AFailureOfOneSearchLeavesTheCatalogueHealthy) {
  // The long word's LIKE runs only on a row that the word index names.
  publish(alice, share_session(2), {share_add("song.mp3", 1), share_add("xxx.mp3", 1)});
  // A pattern beyond SQLite's LIKE pattern limit fails the statement with SQLITE_ERROR.
  const auto failed = search(std::string(60'000, 'x'));
  // The pattern of 60,000 characters exceeds SQLite's default limit of 50,000 bytes. "xxx.mp3" is
  // published because the long word consists solely of the trigram "xxx": without a row holding
  // it, LIKE would never be evaluated and the search would simply find nothing.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ShareError::Kind::Storage);
  EXPECT_EQ(failed.error().step, "query-search-rows");
  // A value that cannot be bound ends only its own search as well.
  const auto unbindable = build_share_search_query(
      storage(), "me", {{.kind = ClauseKind::FilenameContains, .text = "song"}}, 0, 1,
      std::uint64_t{1} << 63);
  // 2^63 is one more than the largest signed 64-bit integer, the widest integer SQLite can bind.
  // The step name shows that the search stops at the conversion of the limit.
  ASSERT_FALSE(unbindable);
  EXPECT_EQ(unbindable.error().step, "convert-search-limit");

  // The same storage must still answer an ordinary search and hand out a reader after both
  // failures.
  EXPECT_EQ(names(search("song").value()), (std::vector<std::string>{"song.mp3"}));
  EXPECT_TRUE(storage().reader());
}

// The word index only narrows: on one catalogue, after adds, removals, re-adds and ended
// sessions, every search finds the same rows on every page with the index as without
// it, and the index holds exactly the names in shares.
TEST_F(ShareSearchQuery, TheWordIndexFindsExactlyTheRowsOfTheScan) {
  // The fragments mix what could make index and scan disagree: upper and lower case, full-width
  // and half-width forms, the LIKE wildcards % and _, backslash and double quote, accented
  // letters, characters outside the basic plane, and pieces shorter than the three characters of a
  // trigram.
  const std::vector<std::string> fragments = {
      "Love",   "LOVE",       "ｌｏｖｅ", "ＬＯＶＥ", "lovely", "glove",  "ソング", "ｿﾝｸﾞ",
      "ガッツ", "ｶﾞｯﾂ",     "50%_off", "a\\b",  "quo\"te", "café",   "Ａ",      "Ⅰ",
      "Ⅱ",      "😀",         "々〆ー",    "x",      "ab",     "Mp3",    "ÉCOLE",   "\t"};
  // A fixed seed gives the same names on every run, so a mismatch can be reproduced.
  std::uint32_t state = 12345;
  const auto next = [&state](std::size_t bound) {
    // Unsigned overflow wraps by definition, so the sequence is the same on every platform. The
    // shift drops the low 8 bits, which repeat with short periods in a generator of this kind;
    // without it next(2) would just alternate. The bound must not be 0.
    state = state * 1103515245U + 12345U;
    return static_cast<std::size_t>((state >> 8) % bound);
  };
  const auto name = [&](int i) {
    std::string text = "C:\\share\\";
    // The number of parts, 1 to 3, is drawn once in the loop's initialiser. Drawing it in the
    // condition would change the limit on each pass.
    for (std::size_t part = 0, parts = 1 + next(3); part < parts; ++part) {
      text += fragments[next(fragments.size())];
      text += next(2) == 0 ? " " : "";
    }
    // The number i keeps the names within one session distinct, so removing a name later hits
    // exactly one of that session's rows.
    return text + std::to_string(i) + (next(2) == 0 ? ".mp3" : ".ogg");
  };
  const ShareOwnerKey owners[] = {alice, bob, make_share_owner_key("carol")};
  std::vector<std::vector<std::string>> published(6);
  // Six sessions of 40 files are spread over three owners, two each: alice has sessions 2 and 5,
  // bob 3 and 6, carol 4 and 7. Ending one session thus leaves its owner with rows from the other.
  for (std::uint8_t session = 0; session < 6; ++session) {
    std::vector<SpoolOperation> files;
    for (int i = 0; i < 40; ++i) {
      // The names are kept because the removals below must give them exactly as they were
      // published.
      published[session].push_back(name(i));
      files.emplace_back(share_add(published[session].back(), 1));
    }
    publish(owners[session % 3], share_session(static_cast<std::uint8_t>(session + 2)), std::move(files));
  }
  // Removals, a name published again in the same session, and a session that ends.
  publish(owners[0], share_session(2),
          {share_remove(published[0][0]), share_remove(published[0][5]), share_add(published[0][5], 2),
           share_add("C:\\share\\Love again.mp3", 1)});
  apply_ok({EndSession{owners[1], share_session(3)}});
  // Bob publishes again after one of his sessions ended, so the index is also checked for
  // additions that follow a mass removal.
  publish(owners[1], share_session(9), {share_add("C:\\share\\LOVE after.mp3", 1)});

  // Words such as "lo", "ッツ" and "x" are shorter than three characters and contain no trigram, so
  // the index alone cannot answer them. Others put wildcards, quotes or backslashes into the word,
  // match nothing at all ("zzz"), or combine clauses, including an exclusion.
  const std::vector<std::vector<SearchClause>> searches = {
      {{.kind = ClauseKind::FilenameContains, .text = "love"}},
      {{.kind = ClauseKind::FilenameContains, .text = "LoVe"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ｌｏｖｅ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ove"}},
      {{.kind = ClauseKind::FilenameContains, .text = "lo"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ｿﾝｸﾞ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ガッツ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ッツ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "50%"}},
      {{.kind = ClauseKind::FilenameContains, .text = "%_o"}},
      {{.kind = ClauseKind::FilenameContains, .text = "a\\b"}},
      {{.kind = ClauseKind::FilenameContains, .text = "o\"t"}},
      {{.kind = ClauseKind::FilenameContains, .text = "CAFÉ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "école"}},
      {{.kind = ClauseKind::FilenameContains, .text = "ⅠⅡ"}},
      {{.kind = ClauseKind::FilenameContains, .text = "😀 "}},
      {{.kind = ClauseKind::FilenameContains, .text = "々〆ー"}},
      {{.kind = ClauseKind::FilenameContains, .text = ".MP3"}},
      {{.kind = ClauseKind::FilenameContains, .text = "\t1"}},
      {{.kind = ClauseKind::FilenameContains, .text = "zzz"}},
      {{.kind = ClauseKind::FilenameContains, .text = "love"},
       {.kind = ClauseKind::FilenameContains, .text = "ソング"}},
      {{.kind = ClauseKind::FilenameContains, .text = "love"},
       {.kind = ClauseKind::FilenameExcludes, .text = "lovely"}},
      {{.kind = ClauseKind::FilenameContains, .text = "x"},
       {.kind = ClauseKind::FilenameContains, .text = "ogg"}},
  };
  const auto watermark = static_cast<std::uint64_t>(storage().share_watermark().value());
  for (const auto& search : searches) {
    // A limit of 7 forces several pages and so tests the cursor; 1000 exceeds the number of rows
    // published and gets everything on one page.
    for (const std::uint64_t limit : {std::uint64_t{7}, std::uint64_t{1000}}) {
      std::uint64_t cursor = 0;
      // The cap keeps a cursor that fails to advance from looping forever. It cannot cut a search
      // short: 100 pages of 7 rows hold 700, and fewer than 250 files are published.
      for (int page = 0; page < 100; ++page) {
        // Both plans start from the same cursor and watermark, so any difference in a page comes
        // from the plan. The comparison below covers the order of the rows too.
        const auto indexed = build_share_search_query(storage(), "me", search, cursor, watermark, limit);
        const auto scanned = build_share_search_query(storage(), "me", search, cursor, watermark,
                                                      limit, ShareSearchPlan::Scan);
        ASSERT_TRUE(indexed && scanned) << search[0].text;
        EXPECT_EQ(names(*indexed), names(*scanned)) << search[0].text << " page " << page;
        // A page with fewer rows than the limit is the last one, even if it carries a cursor.
        if (!scanned->next_cursor || scanned->rows.size() < limit) {
          break;
        }
        cursor = static_cast<std::uint64_t>(*scanned->next_cursor);
      }
    }
  }
  // Searches that the scan answers with rows are not vacuous.
  EXPECT_GT(names(search("love").value()).size(), 10U);
  EXPECT_FALSE(names(search("ッツ").value()).empty());

  // The index's terms and their row counts equal those of an index built afresh from
  // the names now in shares.
  Connection& writer = connection().connection();
  // The fresh index uses created_sequence as its rowid and folds case. Each fts5vocab table of
  // type "row" then lists one row per term with the number of rows containing it, which makes the
  // two indexes comparable without reading their internals.
  ASSERT_TRUE(writer.exec(
      "CREATE VIRTUAL TABLE temp.fresh_words USING fts5(filename, content='', tokenize='trigram "
      "case_sensitive 0', detail=none, columnsize=0); INSERT INTO temp.fresh_words (rowid, "
      "filename) SELECT created_sequence, filename FROM shares; CREATE VIRTUAL TABLE "
      "temp.fresh_terms USING fts5vocab(temp, fresh_words, row); CREATE VIRTUAL TABLE "
      "temp.kept_terms USING fts5vocab(main, share_words, row);"));
  // If every fresh pair of term and row count also occurs in the kept index, the intersection is
  // as large as the fresh list. A missing term or a differing count makes it smaller.
  EXPECT_EQ(query_int64(writer, "SELECT COUNT(*) FROM temp.fresh_terms").value(),
            query_int64(writer, "SELECT COUNT(*) FROM (SELECT term, doc FROM temp.fresh_terms "
                                "INTERSECT SELECT term, doc FROM temp.kept_terms)")
                .value());
  // The check above would miss extra terms in the kept index, such as those left by a removed
  // name. Equal totals rule them out, and together the two checks prove both lists identical.
  EXPECT_EQ(query_int64(writer, "SELECT COUNT(*) FROM temp.kept_terms").value(),
            query_int64(writer, "SELECT COUNT(*) FROM temp.fresh_terms").value());
}

} // namespace
} // namespace kestrum::testing
