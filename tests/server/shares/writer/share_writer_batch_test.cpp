// One round of the share writer on a real catalogue: the transaction and its rollback,
// the mutation sequence, the server's visible total, and what the observer hears.

#include "shares/writer/share_writer_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;
using Class = ShareStorageFailureClass;

TEST(ShareWriterBatch, TheMutationSequenceIsOddOnlyDuringARound) {
  testing::ShareBatchFixture fixture;
  std::vector<std::uint64_t> seen;
  fixture.context().clock = [&] {
    seen.push_back(fixture.mutations().load());
    return fixture.now_ms;
  };
  const SessionHandle a = share_session(1);
  fixture.apply_ok({AddCounts{{}, a, 2, 20}, AddCounts{{}, a, 1, 10}});
  ASSERT_FALSE(seen.empty());
  for (const std::uint64_t word : seen) {
    EXPECT_EQ(word & 1, 1U);
  }
  EXPECT_EQ(fixture.mutations().load(), 4U) << "two committed requests";
  EXPECT_EQ(fixture.preview().visible_files.load(), 3U);
  EXPECT_EQ(fixture.preview().high_water.load(), 3U);

  // A failed round restores the word and writes nothing.
  auto failed = fixture.apply({AddCounts{{}, a, 1, 1}, Shutdown{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ShareStepFailure{"shutdown-in-batch", Class::Transaction}));
  EXPECT_EQ(fixture.mutations().load(), 4U);
  EXPECT_EQ(fixture.rows().integer("SELECT files FROM share_counts"), 3) << "rolled back";
  EXPECT_EQ(fixture.preview().visible_files.load(), 3U);
}

TEST(ShareWriterBatch, RoundFailuresBeforeTheCommit) {
  struct RoundFailure {
    const char* what;
    std::vector<ShareWriterCommand> (*commands)();
    bool mark_unhealthy; // the health fails while the round runs
    ShareStepFailure failure;
  };
  const RoundFailure cases[] = {
      {"the visible total would go below 0",
       [] {
         return std::vector<ShareWriterCommand>{EndSession{nullptr, share_session(1)}};
       },
       false,
       {"preview-row-counter", Class::Commit}},
      {"a first negative count",
       [] {
         return std::vector<ShareWriterCommand>{AddCounts{{}, share_session(3), -1, 0}};
       },
       false,
       {"insert-share-count", Class::Transaction}},
      {"the writer turned unhealthy during the round",
       [] {
         return std::vector<ShareWriterCommand>{AddCounts{{}, share_session(2), 1, 1}};
       },
       true,
       {"commit-after-unhealthy", Class::Io}},
  };
  for (const RoundFailure& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ShareBatchFixture fixture;
    fixture.apply_ok({AddCounts{{}, share_session(1), 2, 2}});
    // The server total is pushed below what the catalogue holds, so that the end of
    // session 1 would take more than the total.
    fixture.preview().visible_files = 1;
    if (c.mark_unhealthy) {
      fixture.context().clock = [&fixture] {
        fixture.health().mark_unhealthy(Class::Io);
        return fixture.now_ms;
      };
    }
    const std::uint64_t word = fixture.mutations().load();
    auto failed = fixture.apply(c.commands());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.failure);
    EXPECT_EQ(fixture.mutations().load(), word);
    EXPECT_EQ(fixture.rows().integer("SELECT COUNT(*) FROM share_counts"), 1);
    EXPECT_FALSE(fixture.connection().connection().in_transaction());
  }
}

TEST(ShareWriterBatch, AnUnhealthyWriterRunsNoRound) {
  testing::ShareBatchFixture fixture;
  fixture.health().mark_unhealthy(Class::Integrity);
  auto refused = fixture.apply({AddCounts{{}, share_session(1), 1, 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ShareStepFailure{"commit-after-unhealthy", Class::Integrity}));
  EXPECT_EQ(fixture.mutations().load(), 0U);
}

TEST(ShareWriterBatch, TheObserverHearsOfACommittedRound) {
  testing::ShareBatchFixture fixture;
  testing::RecordingShareObserver& observer = fixture.observer();
  const ShareOwnerKey owner = make_share_owner_key("jo");
  const SessionHandle a = share_session(1);
  const SessionHandle b = share_session(2);
  auto notices = [](std::uint64_t kind, std::string name) {
    return std::vector<ShareNotAddedItem>{
        ShareNotAddedItem{static_cast<ShareRefusalKind>(kind), std::move(name)}};
  };
  fixture.apply_ok({AddCounts{notices(1, "big.avi"), a, 2, 2}, AddCounts{notices(0, "x"), a, 1, 1},
                    AddCounts{{}, b, 5, 5}});
  // One count change per session, the last one.
  ASSERT_EQ(observer.counts.size(), 2U);
  EXPECT_EQ(observer.counts[0], (ShareCountChange{a, true, 3}));
  EXPECT_EQ(observer.counts[1], (ShareCountChange{b, true, 5}));
  ASSERT_EQ(observer.published.size(), 2U);

  // Each kind is told once per session; a notice not sent is tried again.
  observer.told = false;
  fixture.apply_ok(
      {AddCounts{notices(1, "again"), a, 0, 0}, AddCounts{notices(1, "first"), b, 0, 0}});
  ASSERT_EQ(observer.published.size(), 3U);
  EXPECT_EQ(observer.published[2].file_name, "first");
  observer.told = true;
  fixture.apply_ok({AddCounts{notices(1, "second"), b, 0, 0}});
  ASSERT_EQ(observer.published.size(), 4U);
  EXPECT_EQ(observer.published[3].file_name, "second");

  // The end of a session tells its owner and forgets what the session was told.
  fixture.apply_ok({share_publish(owner, a, {share_add("f", 1)})});
  fixture.apply_chain(EndSession{owner, a});
  EXPECT_EQ(observer.owners, std::vector<std::string>{"jo"});
  EXPECT_EQ(fixture.preview().visible_files.load(), 5U);
  fixture.apply_ok({AddCounts{notices(1, "after-the-end"), a, 0, 0}});
  EXPECT_EQ(observer.published.back().file_name, "after-the-end");
}

} // namespace
} // namespace kestrum::testing
