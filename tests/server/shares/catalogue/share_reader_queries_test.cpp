// The share catalogue's reader queries on a seeded catalogue: totals net of duplicates,
// the watermark, sizes by session generation, counts in chunks, blocked files, backup
// roots, and a failed read disabling the catalogue.

#include "shares/catalogue/share_reader_queries.hpp"

#include <span>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;

// Each test gets its own fixture, whose storage() answers the queries and whose connection()
// changes rows directly where no writer command could.
class ShareReaderQueries : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  // Publishes `files` for the session and counts them as the spool would.
  void publish(const ShareOwnerKey& owner, const SessionHandle& session,
               std::vector<SpoolOperation> files, std::int64_t count, std::int64_t bytes) {
    // The files and their counts go through the writer as one round. The counts are passed
    // separately and not derived from the files, so a test can leave blocked files out of them, as
    // the callers with blocked files do.
    std::vector<ShareWriterCommand> round;
    round.push_back(share_publish(owner, session, std::move(files)));
    round.push_back(AddCounts{{}, session, count, bytes});
    apply_ok(std::move(round));
  }
  // A failed ASSERT leaves only this helper, not the calling test, so the test goes on with the
  // row unchanged.
  void exec(const std::string& sql) { ASSERT_TRUE(connection().connection().exec(sql)) << sql; }

  ShareOwnerKey alice = make_share_owner_key("alice");
  ShareOwnerKey bob = make_share_owner_key("bob");
};

TEST_F(ShareReaderQueries, AnEmptyCatalogueHasNoTotalsAndWatermarkZero) {
  // Having no rows is a successful answer of zero, not an error.
  EXPECT_EQ(storage().link_sync_totals().value(), (ShareVisibleTotals{0, 0}));
  EXPECT_EQ(storage().share_watermark().value(), 0);
  EXPECT_EQ(storage().generation_totals(share_session(1)).value(), (ShareVisibleTotals{0, 0}));
  EXPECT_TRUE(storage().blocked_counts().value().empty());
}

TEST_F(ShareReaderQueries, TotalsAreNetOfDuplicatesAndNeverNegative) {
  publish(alice, share_session(1), {share_add("a.mp3", 10), share_add("b.mp3", 20)}, 2, 30);
  publish(bob, share_session(2), {share_add("c.mp3", 5)}, 1, 5);
  // Session 2's duplicates exceed its files: it adds nothing rather than subtracting.
  exec("UPDATE share_counts SET duplicate_files=4, duplicate_bytes=9 WHERE session_instance=x'" +
       testing::share_instance_hex(share_session(2)) + "'");

  // The floor at zero applies to each session before the sum. Session 1 gives 2 files and 30
  // bytes; session 2 would give 1 - 4 = -3 and 5 - 9 = -4. Flooring only the final sum would yield
  // 1 - 2 = -1, so 0 files, and 26 bytes.
  EXPECT_EQ(storage().link_sync_totals().value(), (ShareVisibleTotals{2, 30}));
  EXPECT_EQ(storage().generation_totals(share_session(2)).value(), (ShareVisibleTotals{0, 0}));
  // Three files were added to an empty catalogue, and the duplicate counts do not lower the
  // watermark.
  EXPECT_EQ(storage().share_watermark().value(), 3);

  // Session 3 was never published. It must be missing from the map, which keeps it distinct from
  // session 2, present with zeros.
  const std::vector<SessionHandle> both{share_session(1), share_session(2), share_session(3)};
  const ShareTotalsBySession counts = storage().generation_counts(both).value();
  EXPECT_EQ(counts.size(), 2U) << "a session without a count row is left out";
  EXPECT_EQ(counts.at(share_session(1)), (ShareVisibleTotals{2, 30}));
  EXPECT_EQ(counts.at(share_session(2)), (ShareVisibleTotals{0, 0}));
}

TEST_F(ShareReaderQueries, SizesBelongToOneGeneration) {
  publish(alice, share_session(1, 7), {share_add("a.mp3", 1234)}, 1, 1234);
  EXPECT_EQ(storage().share_size(share_session(1, 7), "a.mp3").value(), 1234U);
  // An unknown name is a successful read holding no size. An error here would mean something else,
  // since a failed read disables the catalogue.
  EXPECT_EQ(storage().share_size(share_session(1, 7), "other.mp3").value(), std::nullopt);
  // The same instance with generation 8 finds nothing, although generation 7 shares the file.
  EXPECT_EQ(storage().share_size(share_session(1, 8), "a.mp3").value(), std::nullopt);
}

TEST_F(ShareReaderQueries, CountsOfManySessionsRunInStatementsOf256) {
  std::vector<SessionHandle> sessions;
  // 257 is one more than a full chunk, so the query needs 256 + 1 sessions in two statements. This
  // is the smallest list that shows the split.
  for (std::uint64_t generation = 1; generation <= 257; ++generation) {
    sessions.push_back(share_session(9, generation));
    // The file count equals the generation, so a count attached to the wrong session would show up
    // in the lookup of generation 257.
    apply_ok({AddCounts{{}, sessions.back(), static_cast<std::int64_t>(generation), 1}});
  }
  // The pooled reader that the query takes next is the one traced here.
  int statements = 0;
  {
    // The inner scope hands the reader back before the query runs. The trace belongs to the SQLite
    // handle, so it stays active while the connection is idle and when the query borrows it again.
    auto reader = storage().reader().value();
    sqlite3_trace_v2(
        reader.connection().connection().native_handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void* sql) {
          // For SQLITE_TRACE_STMT the last argument is the statement text. The prefix test leaves
          // out other statements run on the same connection, such as transaction control, which
          // would otherwise raise the count.
          if (std::string(static_cast<const char*>(sql)).starts_with("SELECT session_instance")) {
            ++*static_cast<int*>(count);
          }
          return 0;
        },
        &statements);
  }
  const ShareTotalsBySession counts = storage().generation_counts(sessions).value();
  {
    auto reader = storage().reader().value();
    // The callback points at a local variable while the pooled connection lives on in the fixture,
    // so tracing is switched off before that variable goes out of scope.
    sqlite3_trace_v2(reader.connection().connection().native_handle(), 0, nullptr, nullptr);
  }
  EXPECT_EQ(statements, 2);
  ASSERT_EQ(counts.size(), 257U);
  EXPECT_EQ(counts.at(share_session(9, 257)), (ShareVisibleTotals{257, 1}));

  // An empty list takes no reader, so it answers even on a failed catalogue.
  storage().health()->record(ShareStorageFailureClass::Io);
  // This has to come last, because the recorded failure makes later reads fail, as the next line
  // shows for a list that is not empty.
  EXPECT_TRUE(storage().generation_counts({}).value().empty());
  EXPECT_FALSE(storage().generation_counts(sessions).has_value());
}

TEST_F(ShareReaderQueries, OneSessionsCountsStayPreparedAndFollowEveryChange) {
  apply_ok({AddCounts{{}, share_session(1), 2, 20}});
  apply_ok({AddCounts{{}, share_session(2), 5, 50}});
  const auto counts_of = [&](const SessionHandle& session) {
    // The pair 99, 99 marks a session missing from the map. Zeros would not do, since they are
    // also a valid count.
    const ShareTotalsBySession counts = storage().generation_counts(std::span(&session, 1)).value();
    return counts.contains(session) ? counts.at(session) : ShareVisibleTotals{99, 99};
  };
  EXPECT_EQ(counts_of(share_session(1)), (ShareVisibleTotals{2, 20}));
  // The temporary reader returns to the pool at the end of this line, so the following queries
  // borrow the same connection and its statement cache can be compared at the end.
  const std::size_t kept = storage().reader().value().connection().statements().size();

  // The kept statement is bound afresh each time and reads what was written since.
  EXPECT_EQ(counts_of(share_session(2)), (ShareVisibleTotals{5, 50}));
  apply_ok({AddCounts{{}, share_session(1), 1, 5}});
  // 2 + 1 files and 20 + 5 bytes: the kept statement must be reset after each use, or it would
  // hold on to the earlier snapshot.
  EXPECT_EQ(counts_of(share_session(1)), (ShareVisibleTotals{3, 25}));
  EXPECT_EQ(counts_of(share_session(3)), (ShareVisibleTotals{99, 99})) << "no row, no count";
  EXPECT_EQ(counts_of(share_session(1, 2)), (ShareVisibleTotals{99, 99}))
      << "another generation of the instance is not counted";
  EXPECT_EQ(storage().reader().value().connection().statements().size(), kept)
      << "the one-session text is prepared once per reader";
}

TEST_F(ShareReaderQueries, BlockedFilesAreCountedOverEveryGeneration) {
  // The third argument of share_add set to false makes the file a blocked one, and the counts
  // passed beside the files cover only the others.
  publish(alice, share_session(1, 1), {share_add("a.mp3", 1, false), share_add("b.mp3", 1)}, 1, 1);
  publish(alice, share_session(1, 2), {share_add("c.mp3", 1, false)}, 0, 0);
  publish(bob, share_session(2), {share_add("d.mp3", 1)}, 1, 1);
  const ShareBlockedCounts blocked = storage().blocked_counts().value();
  // Results are keyed by the instance id without its generation: one blocked file in generation 1
  // and one in generation 2 make 2. Bob has no blocked file and gets no entry instead of a zero.
  EXPECT_EQ(blocked, (ShareBlockedCounts{{share_session(1).id, 2}}));
}

TEST_F(ShareReaderQueries, BackupRootsKeepTheLargestSizeAndTheCandidateHolders) {
  const SessionHandle first = share_session(1);
  const SessionHandle second = share_session(2);
  const SessionHandle holder = share_session(3);
  const SessionHandle stranger = share_session(4);
  publish(alice, first, {share_add("a.mp3", 10), share_add("blocked.mp3", 99, false)}, 1, 10);
  publish(alice, second, {share_add("b.mp3", 30), share_add("plain.mp3", 5)}, 2, 35);
  publish(bob, holder, {share_add("c.mp3", 30)}, 1, 30);
  publish(bob, stranger, {share_add("d.mp3", 30)}, 1, 30);
  const ShareRoot root = share_root(0x11);
  const ShareRoot blocked_root = share_root(0x22);
  auto attach = [&](const SessionHandle& session, std::string name, std::int64_t size,
                    const ShareRoot& value) {
    // Each root is attached in a round of its own, after the publication, and repeats the name and
    // size the file was published with.
    apply_ok({RootUpdate{RootAttach{{ShareRootItem{std::move(name), size, value}}},
                         make_share_answer_slot<ShareRootUpdateAnswer>(), session}});
  };
  attach(first, "a.mp3", 10, root);
  attach(first, "blocked.mp3", 99, blocked_root);
  attach(second, "b.mp3", 30, root);
  attach(holder, "c.mp3", 30, root);
  attach(stranger, "d.mp3", 30, root);

  const std::vector<SessionHandle> owners{first, second};
  // The root occurs with sizes 10 and 30 among the owners, and 30 is kept. The blocked file's root
  // is left out, and plain.mp3 has no root to report. The stranger holds the same root but was not
  // named as a candidate, so it does not appear.
  const ShareRootSet with_holders = storage().vwb_share_roots(owners, std::vector{holder}).value();
  EXPECT_EQ(with_holders.roots, (std::vector<ShareRootSize>{{root, 30}}))
      << "uncounted files and files without a root contribute nothing";
  // Both owner sessions find the holder; the other owner session is no candidate.
  EXPECT_EQ(with_holders.holders,
            (std::vector<ShareRootHolder>{{root, holder}, {root, holder}}));

  // Without candidates the roots stay the same, because the holders never decide which roots are
  // reported.
  const ShareRootSet without = storage().vwb_share_roots(owners, {}).value();
  EXPECT_EQ(without.roots, with_holders.roots);
  EXPECT_TRUE(without.holders.empty());
}

TEST_F(ShareReaderQueries, AFailedReadDisablesTheCatalogue) {
  publish(alice, share_session(1), {share_add("a.mp3", 10)}, 1, 10);
  // A row no publication can make: a negative size.
  exec("PRAGMA ignore_check_constraints=1");
  exec("UPDATE shares SET size=-1");
  auto size = storage().share_size(share_session(1), "a.mp3");
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error(), ShareError(share_check_failure("convert-share-size")));
  // The watermark does not depend on the broken size. It fails because the first error was
  // recorded in the shared health, and the step in the error names that health check instead of a
  // read.
  auto later = storage().share_watermark();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), ShareError(share_check_failure("ensure-share-storage-healthy")));
}

} // namespace
} // namespace kestrum::testing
