/*
 * Checks the two ways of listing accounts for a link and how each treats a limit. A snapshot puts
 * the accounts that are online first, fills up with the others and reports whether anything was
 * left out. The plain list of link records never shortens: it returns all rows or an error. Both
 * read the same small set of accounts, and the results are compared by name and order.
 */
#include "persistence/registered_sync_rows.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace registered_sync_rows_test {
namespace {

using testing::AccountDatabase;
using AccountErrorKind = AccountStoreError::Kind;
using testing::account;

// Keeps the order of the rows, since the order is part of what the tests check.
std::vector<std::string> names_of(const std::vector<LinkSyncAccount>& accounts) {
  std::vector<std::string> names;
  for (const LinkSyncAccount& row : accounts) {
    names.push_back(row.username);
  }
  return names;
}

// Four accounts that both lists return, and a fifth, added with false, that neither returns. Ids
// and names rise together, so the expected order of the remaining accounts is the same by id and
// by name.
struct SyncRowsFixture {
  AccountDatabase db;
  SyncRowsFixture() {
    db.add_account(1, "Amy");
    db.add_account(2, "Bob");
    db.add_account(3, "Cy");
    db.add_account(4, "Dan");
    db.add_account(5, "Gone", false);
  }
};

TEST(RegisteredSyncRows, TheSnapshotSendsOnlineAccountsFirstWithinTheLimit) {
  struct Case {
    const char* what;
    std::uint16_t limit;
    std::vector<AccountId> online;
    std::vector<std::string> names;
    bool cut;
  };
  // The online accounts keep the order in which they are passed: 4 and 2 give Dan before Bob. With
  // a limit of 3 and Dan online, Amy and Bob fill the two places left, Cy is dropped and cut is
  // true. With a limit of 4 all four fit exactly and nothing is cut. In the last case the second
  // 2, the hidden account 5 and the unknown 9 take no place and do not count as cut.
  const std::vector<Case> cases{
      {"room for all", 10, {account(4), account(2)}, {"Dan", "Bob", "Amy", "Cy"}, false},
      {"cut after the online ones", 3, {account(4)}, {"Dan", "Amy", "Bob"}, true},
      {"exactly full", 4, {account(3)}, {"Cy", "Amy", "Bob", "Dan"}, false},
      {"more online than the limit", 1, {account(3), account(1)}, {"Cy"}, true},
      {"repeats and absent accounts passed over", 10,
       {account(2), account(2), account(5), account(9)}, {"Bob", "Amy", "Cy", "Dan"}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own database, so no case depends on an earlier one.
    SyncRowsFixture f;
    const auto section = load_registered_snapshot_rows(f.db.database(), c.limit, c.online);
    ASSERT_TRUE(section.has_value()) << c.what << ": " << error_debug(section.error());
    EXPECT_EQ(names_of(section->rows), c.names) << c.what;
    EXPECT_EQ(section->cut, c.cut) << c.what;
  }
}

TEST(RegisteredSyncRows, TheLinkRecordListIsWholeOrRefused) {
  SyncRowsFixture f;
  // Four rows under a limit of 4 are still accepted; the limit is the largest number allowed.
  const auto all = list_registered_link_records(f.db.database(), 4);
  ASSERT_TRUE(all.has_value()) << error_debug(all.error());
  EXPECT_EQ(names_of(*all), (std::vector<std::string>{"Amy", "Bob", "Cy", "Dan"}));
  const auto over = list_registered_link_records(f.db.database(), 3);
  ASSERT_FALSE(over.has_value());
  // One row too many is an error of the kind InvalidSchema, and no partial list is returned with
  // it.
  EXPECT_EQ(over.error().kind, AccountErrorKind::InvalidSchema);
}

} // namespace
} // namespace registered_sync_rows_test
} // namespace kestrum
