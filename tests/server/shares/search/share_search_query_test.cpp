// Searches against a real catalogue: which rows a search hides, the watermark, paging by
// cursor, and failures that end one search without disabling the catalogue.

#include "shares/search/share_search_query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum {
namespace {

using testing::share_add;
using testing::share_publish;
using testing::share_session;
using namespace share_command;
using protocol::SearchClause;
using Kind = protocol::SearchClauseKind;

class ShareSearchQuery : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  void publish(const ShareOwnerKey& owner, const SessionHandle& session,
               std::vector<SpoolOperation> files) {
    apply_ok({share_publish(owner, session, std::move(files))});
  }
  std::expected<ShareSearchPage, ShareError> search(std::string_view word, std::uint64_t cursor = 0,
                                                    std::uint64_t limit = 100) {
    const std::uint64_t watermark = static_cast<std::uint64_t>(storage().share_watermark().value());
    return build_share_search_query(storage(), "me",
                                    {{.kind = Kind::FilenameContains, .text = std::string(word)}},
                                    cursor, watermark, limit);
  }
  static std::vector<std::string> names(const ShareSearchPage& page) {
    return testing::share_row_names(page);
  }

  ShareOwnerKey me = make_share_owner_key("me");
  ShareOwnerKey alice = make_share_owner_key("alice");
  ShareOwnerKey bob = make_share_owner_key("bob");
};

TEST_F(ShareSearchQuery, OwnDetachedUncountedAndDuplicateRowsAreHidden) {
  publish(me, share_session(1), {share_add("song mine.mp3", 1)});
  publish(alice, share_session(2),
          {share_add("song one.mp3", 1), share_add("song blocked.mp3", 1, false)});
  publish(alice, share_session(3), {share_add("song one.mp3", 1), share_add("ソング.mp3", 1)});
  publish(bob, share_session(4), {share_add("song gone.mp3", 1)});
  apply_ok({EndSession{bob, share_session(4)}});

  EXPECT_EQ(names(search("song").value()), (std::vector<std::string>{"song one.mp3"}));
  // A half-width word finds the full-width name.
  EXPECT_EQ(names(search("ｿﾝｸﾞ").value()), (std::vector<std::string>{"ソング.mp3"}));
}

TEST_F(ShareSearchQuery, PagesFollowTheCursorBelowTheWatermark) {
  publish(alice, share_session(2), {share_add("a1.mp3", 1), share_add("a2.mp3", 1),
                                    share_add("a3.mp3", 1)});
  const auto watermark = static_cast<std::uint64_t>(storage().share_watermark().value());
  const std::vector<SearchClause> word = {{.kind = Kind::FilenameContains, .text = "mp3"}};

  const ShareSearchPage first = build_share_search_query(storage(), "me", word, 0, watermark, 2).value();
  EXPECT_EQ(names(first), (std::vector<std::string>{"a1.mp3", "a2.mp3"}));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(*first.next_cursor, first.rows.back().created_sequence);

  // A row added after the search began stays unseen.
  publish(bob, share_session(3), {share_add("b1.mp3", 1)});
  const ShareSearchPage second =
      build_share_search_query(storage(), "me", word,
                               static_cast<std::uint64_t>(*first.next_cursor), watermark, 2)
          .value();
  EXPECT_EQ(names(second), (std::vector<std::string>{"a3.mp3"}));
  const ShareSearchPage last =
      build_share_search_query(storage(), "me", word,
                               static_cast<std::uint64_t>(*second.next_cursor), watermark, 2)
          .value();
  EXPECT_TRUE(last.rows.empty());
  EXPECT_FALSE(last.next_cursor);
}

TEST_F(ShareSearchQuery, AFailureOfOneSearchLeavesTheCatalogueHealthy) {
  publish(alice, share_session(2), {share_add("song.mp3", 1)});
  // A pattern beyond SQLite's LIKE pattern limit fails the statement with SQLITE_ERROR.
  const auto failed = search(std::string(60'000, 'x'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ShareError::Kind::Storage);
  EXPECT_EQ(failed.error().step, "query-search-rows");
  // A value that cannot be bound ends only its own search as well.
  const auto unbindable = build_share_search_query(
      storage(), "me", {{.kind = Kind::FilenameContains, .text = "song"}}, 0, 1, std::uint64_t{1} << 63);
  ASSERT_FALSE(unbindable);
  EXPECT_EQ(unbindable.error().step, "convert-search-limit");

  EXPECT_EQ(names(search("song").value()), (std::vector<std::string>{"song.mp3"}));
  EXPECT_TRUE(storage().reader());
}

} // namespace
} // namespace kestrum
