// Listings and content roots in a real catalogue: reading a listing, attaching and
// clearing roots through RootUpdate, and picking a rooted file by seed.

#include "shares/writer/share_listing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/writer/share_batch_statements.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;

// The two outcomes differ by level: a session row without a listing gives a successful result that
// holds nothing, while a missing row gives a step failure. Publishing "a" creates the row but
// fills in no listing.
TEST(ShareListingRead, NoneWithoutAListingAndAFailureWithoutARow) {
  testing::ShareBatchFixture fixture;
  const SessionHandle session = share_session(1);
  fixture.apply_ok({share_publish(make_share_owner_key("hal"), session, {share_add("a", 1)})});
  const std::int64_t key = fixture.rows().integer("SELECT session_key FROM share_sessions");
  auto listing = read_share_listing(fixture.connection(), key);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(*listing);
  // The catalogue holds one session row, so the next key belongs to none.
  auto missing = read_share_listing(fixture.connection(), key + 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (ShareStepFailure{"read-listing", ShareStorageFailureClass::Transaction}));
}

// Each test starts from one session with three files whose sizes all differ, so a size alone tells
// which file a pick returned.
class ShareRootsTest : public ::testing::Test {
protected:
  ShareRootsTest() {
    fixture.apply_ok({share_publish(
        owner, session, {share_add("a", 100), share_add("b", 200), share_add("c", 300)})});
  }

  // Runs the items as one round of their own and returns the statuses from the answer slot. A
  // failed round must leave that slot empty, which is checked before the failure is passed on.
  std::expected<std::vector<ShareRootAttachStatus>, ShareStepFailure>
  attach(std::vector<ShareRootItem> items) {
    auto answer = make_share_answer_slot<ShareRootUpdateAnswer>();
    auto outcome = fixture.apply({RootUpdate{RootAttach{std::move(items)}, answer, session}});
    if (!outcome) {
      EXPECT_FALSE(answer->take()) << "a failed round stores no answer";
      return std::unexpected(outcome.error());
    }
    return std::get<std::vector<ShareRootAttachStatus>>(answer->take().value());
  }

  testing::ShareBatchFixture fixture;
  const ShareOwnerKey owner = make_share_owner_key("ivy");
  const SessionHandle session = share_session(1);
};

// A refused item neither fails the round nor stops the items after it, and the statuses keep the
// order of the items. File "b" was published with 200 bytes, so an item that says 201 is a size
// mismatch.
TEST_F(ShareRootsTest, AttachAnswersOneStatusPerItem) {
  auto statuses =
      attach({ShareRootItem{"a", 100, share_root(1)}, ShareRootItem{"nope", 1, share_root(2)},
              ShareRootItem{"b", 201, share_root(3)}});
  ASSERT_TRUE(statuses);
  EXPECT_EQ(*statuses,
            (std::vector{ShareRootAttachStatus::Attached, ShareRootAttachStatus::NoSuchFile,
                         ShareRootAttachStatus::SizeMismatch}));
  EXPECT_EQ(fixture.rows().column("SELECT filename FROM shares WHERE root IS NOT NULL"),
            std::vector<std::string>{"a"});

  // A session without a row answers "no such file" for every item.
  auto answer = make_share_answer_slot<ShareRootUpdateAnswer>();
  fixture.apply_ok(
      {RootUpdate{RootAttach{{ShareRootItem{"a", 100, share_root(1)}}}, answer, share_session(9)}});
  EXPECT_EQ(answer->take(), ShareRootUpdateAnswer(std::vector{ShareRootAttachStatus::NoSuchFile}));
}

TEST_F(ShareRootsTest, AFailingItemFailsTheRoundAndLeavesTheSlotEmpty) {
  // The writer connection refuses to set one particular root.
  ASSERT_TRUE(fixture.connection().connection().exec(
      "CREATE TEMP TRIGGER refuse_root BEFORE UPDATE OF root ON shares WHEN NEW.root=x'" +
      std::string(64, '2') + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed =
      attach({ShareRootItem{"a", 100, share_root(1)}, ShareRootItem{"b", 200, share_root(0x22)},
              ShareRootItem{"c", 300, share_root(3)}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (ShareStepFailure{"attach-root", ShareStorageFailureClass::Transaction}));
  // ABORT undoes the refused statement but leaves the transaction open, so the root of "a" is gone
  // because the whole round rolled back.
  EXPECT_EQ(fixture.rows().integer("SELECT COUNT(*) FROM shares WHERE root IS NOT NULL"), 0)
      << "the first item's root went with the round";
}

TEST_F(ShareRootsTest, ClearRemovesTheRootFromEveryFileOfTheSession) {
  // Files "a" and "b" share root 5 and "c" has root 6, so one clear has to reach two rows and
  // spare the third.
  ASSERT_TRUE(
      attach({ShareRootItem{"a", 100, share_root(5)}, ShareRootItem{"b", 200, share_root(5)},
              ShareRootItem{"c", 300, share_root(6)}}));
  auto answer = make_share_answer_slot<ShareRootUpdateAnswer>();
  fixture.apply_ok({RootUpdate{RootClear{share_root(5)}, answer, session}});
  EXPECT_EQ(answer->take(), ShareRootUpdateAnswer(ShareRootsCleared{true}));
  EXPECT_EQ(fixture.rows().column("SELECT filename FROM shares WHERE root IS NOT NULL"),
            std::vector<std::string>{"c"});
  // Nothing carries the root any more: the answer says so.
  auto again = make_share_answer_slot<ShareRootUpdateAnswer>();
  fixture.apply_ok({RootUpdate{RootClear{share_root(5)}, again, session}});
  EXPECT_EQ(again->take(), ShareRootUpdateAnswer(ShareRootsCleared{false}));
}

// The seed acts as an index into the rooted files sorted by root, modulo their number. With roots
// 1, 5 and 9 on "c", "b" and "a", seeds 0 to 2 give sizes 300, 200 and 100, and seed 3 wraps to
// 300.
TEST_F(ShareRootsTest, PickSeedsWrapInRootOrder) {
  // The same reader serves the whole test, so the later picks must see roots and changes committed
  // after it was obtained.
  auto reader = fixture.storage().reader().value();
  auto none = pick_share_root(reader, session, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no rooted file";
  // Attached out of root order: c gets the smallest root, a the largest.
  ASSERT_TRUE(
      attach({ShareRootItem{"a", 100, share_root(9)}, ShareRootItem{"b", 200, share_root(5)},
              ShareRootItem{"c", 300, share_root(1)}}));
  const std::int64_t expected_sizes[] = {300, 200, 100, 300};
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    auto picked = pick_share_root(reader, session, seed);
    // Both levels are checked before the size is read: the query succeeded, and it found a file.
    ASSERT_TRUE(picked && *picked) << seed;
    EXPECT_EQ((*picked)->size, expected_sizes[seed]) << seed;
  }
  // A file that does not count toward the share is never picked.
  ASSERT_TRUE(fixture.connection().connection().exec("UPDATE shares SET counted=0 WHERE filename='c'"));
  // With "c" out, two files remain, so seed 2 already wraps to "b" with 200 bytes.
  const std::int64_t counted_sizes[] = {200, 100, 200};
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    auto picked = pick_share_root(reader, session, seed);
    ASSERT_TRUE(picked && *picked) << seed;
    EXPECT_EQ((*picked)->size, counted_sizes[seed]) << seed;
  }
  // An unknown session is an empty pick here, not a failure as it is for reading a listing.
  auto stranger = pick_share_root(reader, share_session(9), 0);
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(*stranger);
}

} // namespace
} // namespace kestrum::testing
