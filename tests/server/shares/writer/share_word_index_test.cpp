// The word index's backlog on a real catalogue: rows a round leaves out of the index stay
// above the search watermark until a later round indexes them, the rounds that index them
// whatever follows, and a failed round that neither loses nor doubles a waiting row.

#include "shares/writer/share_word_index.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/search/share_search_query.hpp"
#include "shares/search/share_search_sql.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;
using Timing = ShareIndexTiming;

std::vector<SpoolOperation> love_songs(std::string_view singer, int count) {
  std::vector<SpoolOperation> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(share_add(std::string(singer) + " love song " + std::to_string(i) + ".mp3", 1));
  }
  return files;
}

void apply_round(ShareBatchFixture& catalogue, std::vector<ShareWriterCommand> commands,
                 Timing timing) {
  auto outcome = catalogue.apply(std::move(commands), timing);
  ASSERT_TRUE(outcome) << outcome.error().step;
}

std::int64_t backlog_rows(ShareBatchFixture& catalogue) {
  return catalogue.rows().integer("SELECT COUNT(*) FROM share_index_backlog");
}

std::int64_t top_row(ShareBatchFixture& catalogue) {
  return catalogue.rows().integer("SELECT COALESCE(MAX(created_sequence), 0) FROM shares");
}

// How many rows a search for `word` finds below the watermark; the test fails where the
// index and the scan of every row disagree.
std::size_t backlog_search(ShareBatchFixture& catalogue, std::string_view word) {
  const auto watermark = static_cast<std::uint64_t>(catalogue.storage().share_watermark().value());
  const std::vector<protocol::SearchClause> search = {
      {.kind = protocol::SearchClauseKind::FilenameContains, .text = std::string(word)}};
  auto indexed = build_share_search_query(catalogue.storage(), "me", search, 0, watermark, 100'000);
  auto scanned = build_share_search_query(catalogue.storage(), "me", search, 0, watermark, 100'000,
                                          ShareSearchPlan::Scan);
  EXPECT_TRUE(indexed && scanned);
  if (!indexed || !scanned) {
    return 0;
  }
  EXPECT_EQ(share_row_names(*indexed), share_row_names(*scanned)) << word;
  return indexed->rows.size();
}

// True when share_words holds each row of shares exactly once, under its stored name.
bool index_holds_each_row_once(ShareBatchFixture& catalogue) {
  Connection& writer = catalogue.connection().connection();
  EXPECT_TRUE(writer.exec(
      "CREATE VIRTUAL TABLE temp.fresh_backlog_words USING fts5(filename, content='', "
      "tokenize='trigram case_sensitive 0', detail=none, columnsize=0); INSERT INTO "
      "temp.fresh_backlog_words (rowid, filename) SELECT created_sequence, filename FROM shares; "
      "CREATE VIRTUAL TABLE temp.fresh_backlog_terms USING fts5vocab(temp, fresh_backlog_words, "
      "row); CREATE VIRTUAL TABLE temp.kept_backlog_terms USING fts5vocab(main, share_words, row);"));
  const auto count = [&writer](std::string_view sql) { return query_int64(writer, sql).value(); };
  const std::int64_t fresh = count("SELECT COUNT(*) FROM temp.fresh_backlog_terms");
  return fresh > 0 && count("SELECT COUNT(*) FROM temp.kept_backlog_terms") == fresh &&
         count("SELECT COUNT(*) FROM (SELECT term, doc FROM temp.fresh_backlog_terms INTERSECT "
               "SELECT term, doc FROM temp.kept_backlog_terms)") == fresh;
}

const ShareOwnerKey kAlice = make_share_owner_key("alice");
const ShareOwnerKey kBob = make_share_owner_key("bob");

TEST(ShareWordBacklog, WaitingRowsStayUnsearchableUntilARoundIndexesThem) {
  ShareBatchFixture catalogue;
  apply_round(catalogue, {share_publish(kAlice, share_session(1), love_songs("alice", 3))},
              Timing::WithRound);
  apply_round(catalogue, {share_publish(kBob, share_session(2), love_songs("bob", 4))},
              Timing::MayWait);
  apply_round(catalogue, {share_publish(kBob, share_session(3), love_songs("carol", 2))},
              Timing::MayWait);
  EXPECT_EQ(catalogue.storage().share_watermark().value(), 3) << "the waiting rows are above it";
  EXPECT_EQ(catalogue.rows().integer("SELECT first_sequence FROM share_index_backlog"), 4);
  EXPECT_EQ(backlog_search(catalogue, "love"), 3U);
  EXPECT_EQ(backlog_search(catalogue, "bob"), 0U);
  EXPECT_EQ(top_row(catalogue), 9) << "the rows themselves are committed";

  // The writer's round of no request, once nothing else waits.
  apply_round(catalogue, {}, Timing::WithRound);
  EXPECT_EQ(backlog_rows(catalogue), 0);
  EXPECT_EQ(catalogue.storage().share_watermark().value(), 9);
  EXPECT_EQ(backlog_search(catalogue, "love"), 9U);
  EXPECT_EQ(backlog_search(catalogue, "carol"), 2U);
  EXPECT_TRUE(index_holds_each_row_once(catalogue));
}

// After alice's two indexed rows, rounds of `session` that may wait: where the backlog
// must not wait any longer, they index it themselves.
TEST(ShareWordBacklog, SomeRoundsIndexTheBacklogWhateverFollows) {
  struct Case {
    std::string what;
    std::uint8_t session;
    std::vector<std::vector<SpoolOperation>> chunks; // one waiting round each
    std::int64_t backlog_first;                      // 0: nothing waits afterwards
    std::size_t found_then;
  };
  const Case cases[] = {
      {"a removal indexes the backlog before it unindexes a row", 2,
       {love_songs("bob", 5), {share_remove("bob love song 1.mp3"), share_add("bob new love.mp3", 1)}},
       8, 2 + 4},
      // The top row goes, so the new row takes a number the watermark covered.
      {"a new row at a number indexed before", 1,
       {{share_remove("alice love song 1.mp3"), share_add("alice new love.mp3", 1)}}, 0, 2},
      {"a backlog that reaches its bound", 2,
       {love_songs("bob", static_cast<int>(kShareWordBacklogRows))}, 0, 2 + kShareWordBacklogRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareBatchFixture catalogue;
    apply_round(catalogue, {share_publish(kAlice, share_session(1), love_songs("alice", 2))},
                Timing::WithRound);
    const ShareOwnerKey& owner = c.session == 1 ? kAlice : kBob;
    for (const std::vector<SpoolOperation>& chunk : c.chunks) {
      apply_round(catalogue, {share_publish(owner, share_session(c.session), chunk)},
                  Timing::MayWait);
    }
    if (c.backlog_first == 0) {
      EXPECT_EQ(backlog_rows(catalogue), 0);
      EXPECT_EQ(catalogue.storage().share_watermark().value(), top_row(catalogue));
    } else {
      EXPECT_EQ(catalogue.rows().integer("SELECT first_sequence FROM share_index_backlog"),
                c.backlog_first);
      EXPECT_EQ(catalogue.storage().share_watermark().value(), c.backlog_first - 1);
    }
    EXPECT_EQ(backlog_search(catalogue, "love"), c.found_then);
    apply_round(catalogue, {}, Timing::WithRound);
    EXPECT_EQ(backlog_rows(catalogue), 0);
    EXPECT_TRUE(index_holds_each_row_once(catalogue));
  }
}

TEST(ShareWordBacklog, AFailedRoundKeepsTheBacklogForTheNextRound) {
  ShareBatchFixture catalogue;
  apply_round(catalogue, {share_publish(kAlice, share_session(1), love_songs("alice", 2))},
              Timing::WithRound);
  apply_round(catalogue, {share_publish(kBob, share_session(2), love_songs("bob", 3))},
              Timing::MayWait);
  // The removal indexes the backlog inside the round; the round then fails and rolls back.
  std::vector<ShareWriterCommand> failing;
  failing.push_back(share_publish(kBob, share_session(2), {share_remove("bob love song 0.mp3")}));
  failing.push_back(Shutdown{});
  auto failed = catalogue.apply(std::move(failing), Timing::MayWait);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, "shutdown-in-batch");
  EXPECT_EQ(catalogue.rows().integer("SELECT first_sequence FROM share_index_backlog"), 3);
  EXPECT_EQ(catalogue.storage().share_watermark().value(), 2);

  apply_round(catalogue, {}, Timing::WithRound);
  EXPECT_EQ(backlog_rows(catalogue), 0);
  EXPECT_EQ(backlog_search(catalogue, "love"), 5U);
  EXPECT_TRUE(index_holds_each_row_once(catalogue));
}

} // namespace
} // namespace kestrum::testing
