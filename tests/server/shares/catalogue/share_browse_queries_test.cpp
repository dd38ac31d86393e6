// Browse, holder and root reads of the share catalogue: what a browse hides, which
// sessions hold a file, which session's root wins, and the root search's owners, cursor
// and limit.

#include "shares/catalogue/share_browse_queries.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "shares/catalogue/share_storage.hpp"

namespace kestrum::testing {
namespace {

using namespace share_command;

// The leading colons matter: inside kestrum::testing, a plain testing names this project's
// namespace, where ShareBatchFixture is found, and not GoogleTest's.
class ShareBrowseQueries : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  void publish(const ShareOwnerKey& owner, const SessionHandle& session,
               std::vector<SpoolOperation> files) {
    apply_ok({share_publish(owner, session, std::move(files))});
  }
  // Sends a root update with a single item. The file is given by name and size within the session,
  // so the tests publish it first and repeat the same size here. The answer slot is created only
  // to complete the command and is not read.
  void attach(const SessionHandle& session, std::string name, std::int64_t size,
              const ShareRoot& root) {
    apply_ok({RootUpdate{RootAttach{{ShareRootItem{std::move(name), size, root}}},
                         make_share_answer_slot<ShareRootUpdateAnswer>(), session}});
  }
  // The two overloads reduce browse rows and search pages to file names, in result order, so the
  // tests can compare either with a plain list.
  static std::vector<std::string> names(const std::vector<ShareBrowseRow>& rows) {
    std::vector<std::string> found;
    for (const ShareBrowseRow& row : rows) {
      found.push_back(row.file_name);
    }
    return found;
  }
  static std::vector<std::string> names(const ShareSearchPage& page) {
    return testing::share_row_names(page);
  }

  // Publishing and ending a session take these keys, while the holder and root reads take the
  // owner's name as text.
  ShareOwnerKey alice = make_share_owner_key("alice");
  ShareOwnerKey bob = make_share_owner_key("bob");
};

TEST_F(ShareBrowseQueries, ABrowseShowsOnlyCountedPrimaryFilesOfAnAttachedSession) {
  const SessionHandle first = share_session(1);
  const SessionHandle second = share_session(2);
  publish(alice, first, {share_add("one.mp3", 10), share_add("blocked.mp3", 5, false)});
  // The same name in the owner's second session is a duplicate there.
  publish(alice, second, {share_add("one.mp3", 10), share_add("two.mp3", 20)});

  // Only one.mp3 remains, because the false passed for blocked.mp3 marks it as not counted.
  const std::vector<ShareBrowseRow> rows = storage().browse_session(first).value();
  EXPECT_EQ(names(rows), (std::vector<std::string>{"one.mp3"}));
  EXPECT_EQ(rows[0].size, 10U);
  // The test never sets a bitrate; the value comes from share_add and shows that media details
  // survive storage.
  EXPECT_EQ(rows[0].media.bitrate, 128U);
  EXPECT_EQ(names(storage().browse_session(second).value()), (std::vector<std::string>{"two.mp3"}));
  // A session that published nothing gives an empty result, not an error.
  EXPECT_TRUE(storage().browse_session(share_session(9)).value().empty());

  // The browse stops at its caller's limit.
  publish(bob, share_session(3), {share_add("a", 1), share_add("b", 1), share_add("c", 1)});
  EXPECT_EQ(names(storage().browse_session(share_session(3), 2).value()),
            (std::vector<std::string>{"a", "b"}));
  // Zero means no rows; it does not mean no limit.
  EXPECT_TRUE(storage().browse_session(share_session(3), 0).value().empty());

  // A detached session shows nothing.
  apply_ok({EndSession{alice, first}});
  EXPECT_TRUE(storage().browse_session(first).value().empty());
}

TEST_F(ShareBrowseQueries, HoldersAreEverySessionOfTheOwnerWithTheName) {
  publish(alice, share_session(1), {share_add("song.mp3", 10)});
  publish(alice, share_session(2), {share_add("song.mp3", 10, false)});
  publish(bob, share_session(3), {share_add("song.mp3", 10), share_add("bob.mp3", 1)});

  std::vector<SessionHandle> holders = storage().share_holders("alice", "song.mp3").value();
  // Sorted so that the comparison does not depend on the order in which the holders are returned.
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<SessionHandle>{share_session(1), share_session(2)}))
      << "uncounted copies count as held";
  // The name exists, but only under bob, so the lookup must be limited to the given owner.
  EXPECT_TRUE(storage().share_holders("alice", "bob.mp3").value().empty());
}

TEST_F(ShareBrowseQueries, TheHolderRootOfTheLowestSessionKeyWins) {
  // Row order makes session 2's row the lower session key.
  publish(alice, share_session(2), {share_add("song.mp3", 10)});
  publish(alice, share_session(1), {share_add("song.mp3", 10)});
  // A held file without a root is a successful read with no value, unlike the failed read of a
  // malformed root.
  EXPECT_EQ(storage().holder_root("alice", "song.mp3").value(), std::nullopt);
  attach(share_session(1), "song.mp3", 10, share_root(0x01));
  // Session 2 has the lower key but no root yet, so it is passed over and does not hide the root
  // of session 1.
  EXPECT_EQ(storage().holder_root("alice", "song.mp3").value(), share_root(0x01));
  attach(share_session(2), "song.mp3", 10, share_root(0x02));
  // Now both copies have a root and the lower key decides, so the answer changes from 0x01 to
  // 0x02.
  EXPECT_EQ(storage().holder_root("alice", "song.mp3").value(), share_root(0x02));
}

TEST_F(ShareBrowseQueries, AStoredRootOfAnotherLengthDisablesTheReads) {
  publish(alice, share_session(1), {share_add("song.mp3", 10)});
  // SQLite skips CHECK constraints on this connection from here on, which lets the next statement
  // store a root of the wrong length. It has to run first, on the same connection.
  ASSERT_TRUE(connection().connection().exec("PRAGMA ignore_check_constraints=1"));
  // Stores a two-byte root in every row; there is no WHERE because the table holds just the one
  // share.
  ASSERT_TRUE(connection().connection().exec("UPDATE shares SET root=x'0102'"));
  auto root = storage().holder_root("alice", "song.mp3");
  // The bad root must surface as an error. Returning no value would look the same as a file that
  // has no root.
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error(), ShareError(share_check_failure("convert-holder-root")));
  // Browsing fails as a whole too, so the row is not quietly left out.
  EXPECT_FALSE(storage().browse_session(share_session(1)).has_value());
}

TEST_F(ShareBrowseQueries, TheRootSearchSkipsTheRequesterAndDetachedOwners) {
  const ShareRoot root = share_root(0x33);
  // Alice holds the rooted file in one session and more copies of the name elsewhere.
  publish(alice, share_session(1), {share_add("song.mp3", 10), share_add("other.mp3", 1)});
  publish(alice, share_session(2), {share_add("x", 1), share_add("song.mp3", 10)});
  attach(share_session(1), "song.mp3", 10, root);
  publish(bob, share_session(3), {share_add("song.mp3", 10)});
  attach(share_session(3), "song.mp3", 10, root);
  publish(make_share_owner_key("carol"), share_session(4), {share_add("song.mp3", 10)});
  attach(share_session(4), "song.mp3", 10, root);
  // Ends the session after its root was attached, so carol's copy is hidden for being detached and
  // not for lacking a root.
  apply_ok({EndSession{make_share_owner_key("carol"), share_session(4)}});

  const ShareSearchPage page = storage().find_root_shares("bob", root, 0, 10).value();
  ASSERT_EQ(names(page), (std::vector<std::string>{"song.mp3"}))
      << "alice's primary copy; her duplicate, bob's own and carol's detached one are hidden";
  EXPECT_EQ(page.rows[0].session, share_session(1));
  EXPECT_EQ(page.rows[0].root, root);
  // The cursor is the sequence number of the last row returned, and it is set even though the page
  // holds fewer rows than the limit of 10.
  EXPECT_EQ(page.next_cursor, page.rows[0].created_sequence);

  // The search resumes strictly after the cursor, so passing back the last row's number does not
  // return that row again. The cast is needed because the returned cursor is not of the unsigned
  // type that the search takes.
  const ShareSearchPage after =
      storage().find_root_shares("bob", root, static_cast<std::uint64_t>(*page.next_cursor), 10)
          .value();
  EXPECT_TRUE(after.rows.empty());
  EXPECT_EQ(after.next_cursor, std::nullopt);

  // A matching share exists, so the empty page comes from the limit alone, and it offers no cursor
  // to continue from.
  const ShareSearchPage none = storage().find_root_shares("bob", root, 0, 0).value();
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.next_cursor, std::nullopt);

  // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
  // stores. The search must refuse it, since wrapping to a negative cursor would start again from
  // the first row.
  auto too_far = storage().find_root_shares("bob", root, std::uint64_t{1} << 63, 1);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error(), ShareError(share_check_failure("convert-find-cursor")));
}

} // namespace
} // namespace kestrum::testing
