/*
 * Checks what becomes of the transfer totals a linked user published once that user has left the
 * directory. One test goes through storage: it publishes a user, removes it, settles the removed
 * record and reads the account's row back. The other runs the collecting step alone, on a user the
 * directory never held.
 */
#include "delivery/transfers/departed_transfer_totals.hpp"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// A user behind link 1 with published totals, removed from the directory; the fixture's
// account "remo" has 3 downloads and 4 uploads stored.
NetworkUserView departed_user(NetworkUserDirectory& directory, bool suppressed) {
  NetworkUserView user;
  user.name = "Remo";
  user.link_id = 1;
  user.link_slot = 10;
  user.suppressed = suppressed;
  user.transfers.total_downloads = 2;
  user.transfers.total_uploads = 9;
  (void)directory.upsert_remote_user(user, nullptr);
  // Published as "Remo" and removed as "remo": the directory finds the name without regard to
  // case.
  const std::vector<NetworkUserView> removed = directory.remove_remote_user_held("remo", nullptr);
  EXPECT_EQ(removed.size(), 1U);
  return removed.empty() ? user : removed.front();
}

TEST(DepartedTransferTotals, TheLargerCountsAreKeptForARegisteredUserUnlessSuppressed) {
  for (const bool suppressed : {false, true}) {
    SCOPED_TRACE(suppressed ? "suppressed: nothing is written" : "published");
    testing::AccountDatabase db;
    db.add_account(1, "remo");
    NetworkUserDirectory directory;
    const NetworkUserView user = departed_user(directory, suppressed);
    settle_departed_transfer_totals(db.database(), directory, std::span(&user, 1));
    const std::string row =
        " FROM user_link_sync WHERE user_id = " + testing::blob_literal(testing::test_id(1));
    // Each column keeps its own larger value: downloads stay at max(3, 2) = 3, while uploads rise
    // to max(4, 9) = 9. A suppressed user leaves the stored 3 and 4.
    EXPECT_EQ(testing::number(db, "SELECT downloads" + row), 3);
    EXPECT_EQ(testing::number(db, "SELECT uploads" + row), suppressed ? 4 : 9);
    if (suppressed) {
      // Suppression wins even when the record's own figures are allowed.
      EXPECT_TRUE(
          collect_departed_transfer_totals(directory, std::vector<NetworkUserView>{user}, true)
              .empty());
    }
  }
}

TEST(DepartedTransferTotals, CollectedTotalsMayIncludeTheRecordsOwnFigures) {
  NetworkUserDirectory directory;
  NetworkUserView user;
  user.name = "Ann";
  user.transfers.total_downloads = 5;
  user.transfers.total_uploads = 1;
  const std::vector<NetworkUserView> removed{user};
  // The directory has no totals for Ann, so without the flag the 5 and 1 in the record count for
  // nothing.
  EXPECT_TRUE(collect_departed_transfer_totals(directory, removed, false).empty());
  EXPECT_EQ(collect_departed_transfer_totals(directory, removed, true),
            (std::vector<SettledTransferTotals>{{"Ann", 5, 1}}));
}

} // namespace
} // namespace kestrum
