// The share catalogue's file sizes for queue-limit notices: a file of the session's own
// share by its exact name, nothing for another name or another login of the session,
// and a failed catalogue as a lookup error with its text.

#include "shares/runtime/share_file_sizes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/shares/share_catalogue_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::share_add;
using testing::share_session;

class CatalogueFileSizesTest : public ::testing::Test, public testing::ShareBatchFixture {
protected:
  // Publishes one file and adds matching counts, one file of 1,234,567 bytes, in a single round,
  // so the tests start with the share already stored.
  CatalogueFileSizesTest() {
    std::vector<ShareWriterCommand> round;
    round.push_back(testing::share_publish(make_share_owner_key("bob"), bob,
                                           {share_add("C:\\music\\song.mp3", 1'234'567)}));
    round.push_back(share_command::AddCounts{{}, bob, 1, 1'234'567});
    apply_ok(std::move(round));
  }

  std::expected<std::optional<std::uint64_t>, SharedFileSizeError> size_of(const SessionHandle& owner,
                                                                           const std::string& file) {
    // Runs the lookup to its end on the fixture's io_context, so the tests can treat it as a plain
    // call.
    return testing::run_coro(io, [&] { return sizes.shared_file_size(owner, file); });
  }

  // Session 1 with login 7. The rows below change one number at a time, (1, 8) and (2, 7), to show
  // that both must match the owner.
  const SessionHandle bob = share_session(1, 7);
  boost::asio::io_context io;
  BlockingPool pool{2};
  // Declared after `pool`, which it uses, and so destroyed before it.
  CatalogueFileSizes sizes{storage(), pool};
};

TEST_F(CatalogueFileSizesTest, TheSessionsOwnFileByItsExactName) {
  struct Row {
    std::string what;
    SessionHandle owner;
    std::string file;
    std::optional<std::uint64_t> size;
  };
  const std::vector<Row> rows{
      {"the file", bob, "C:\\music\\song.mp3", 1'234'567},
      {"another name", bob, "C:\\music\\other.mp3", std::nullopt},
      {"another login of the session", share_session(1, 8), "C:\\music\\song.mp3", std::nullopt},
      {"another session", share_session(2, 7), "C:\\music\\song.mp3", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto size = size_of(row.owner, row.file);
    // Finding nothing is a success with an empty size; an error is kept for a lookup that could
    // not be made.
    ASSERT_TRUE(size.has_value()) << size.error().text;
    EXPECT_EQ(*size, row.size);
  }
}

TEST_F(CatalogueFileSizesTest, AFailedCatalogueIsALookupErrorWithItsText) {
  // Only the health record is changed. The file is still stored and the first test finds it under
  // this name, so the error can come only from the health check made before the lookup.
  storage().health()->record(ShareStorageFailureClass::Io);
  const auto size = size_of(bob, "C:\\music\\song.mp3");
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().kind, SharedFileSizeError::Kind::Lookup);
  EXPECT_EQ(size.error().text, "share storage failed during ensure-share-storage-healthy (Io)");
}

} // namespace
} // namespace kestrum
