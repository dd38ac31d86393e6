#include "persistence/links/registered_sync_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace registered_sync_rows_test {
namespace {

using testing::AccountDatabase;
using AccountErrorKind = AccountStoreError::Kind;
using testing::account;
using testing::blob_literal;
using testing::test_id;

std::vector<std::string> names_of(const std::vector<LinkSyncAccount>& accounts) {
  std::vector<std::string> names;
  for (const LinkSyncAccount& row : accounts) {
    names.push_back(row.username);
  }
  return names;
}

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
    std::uint64_t left_out; // of the four present accounts
  };
  const std::vector<Case> cases{
      {"room for all", 10, {account(4), account(2)}, {"Dan", "Bob", "Amy", "Cy"}, false, 0},
      {"cut after the online ones", 3, {account(4)}, {"Dan", "Amy", "Bob"}, true, 1},
      {"exactly full", 4, {account(3)}, {"Cy", "Amy", "Bob", "Dan"}, false, 0},
      {"more online than the limit", 1, {account(3), account(1)}, {"Cy"}, true, 3},
      {"repeats and absent accounts passed over", 10,
       {account(2), account(2), account(5), account(9)}, {"Bob", "Amy", "Cy", "Dan"}, false, 0},
  };
  for (const Case& c : cases) {
    SyncRowsFixture f;
    const auto section = load_registered_snapshot_rows(f.db.database(), c.limit, c.online);
    ASSERT_TRUE(section.has_value()) << c.what << ": " << error_debug(section.error());
    EXPECT_EQ(names_of(section->rows), c.names) << c.what;
    EXPECT_EQ(section->cut, c.cut) << c.what;
    EXPECT_EQ(section->left_out, c.left_out) << c.what;
  }
}

// The pages of the follow-up cover every present account once, in id order, whatever
// the page size; a deregistered account is never read.
TEST(RegisteredSyncRows, PagesAfterAnIdCoverThePresentAccountsOnce) {
  SyncRowsFixture f;
  for (const std::uint16_t limit : {std::uint16_t{1}, std::uint16_t{3}, std::uint16_t{4},
                                    std::uint16_t{100}}) {
    auto connection = f.db.database().open_connection();
    ASSERT_TRUE(connection.has_value());
    std::vector<std::string> names;
    std::optional<AccountId> after;
    for (int pages = 0; pages < 10; ++pages) {
      const auto page = load_link_sync_accounts_after(*connection, after, limit);
      ASSERT_TRUE(page.has_value()) << error_debug(page.error());
      for (const std::string& name : names_of(*page)) {
        names.push_back(name);
      }
      if (page->size() < limit) {
        break;
      }
      after = page->back().id;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Amy", "Bob", "Cy", "Dan"})) << limit;
  }
}

// The statements compiled on a connection, in SQLite's order.
std::vector<sqlite3_stmt*> compiled_on(Connection& connection) {
  std::vector<sqlite3_stmt*> statements;
  for (sqlite3_stmt* at = sqlite3_next_stmt(connection.native_handle(), nullptr); at != nullptr;
       at = sqlite3_next_stmt(connection.native_handle(), at)) {
    statements.push_back(at);
  }
  return statements;
}

// A login's reads on a leased connection answer as the reads that open their own, errors
// included, and leave their statements compiled there for the next holder.
TEST(RegisteredSyncRows, LeasedReadsAnswerAsOpenedOnesAndKeepTheirStatements) {
  SyncRowsFixture f;
  f.db.add_points(1, 42, "2026-03-04T05:06:07.089Z");
  f.db.add_points(3, 7, "yesterday");
  struct Case {
    const char* what;
    AccountId id;
    std::optional<std::string> name; // of the present account read, if any
    std::optional<std::int64_t> balance;
    bool balance_fails; // an update time that does not read
  };
  const std::vector<Case> cases{
      {"account with a balance", account(1), "Amy", 42, false},
      {"account without a balance row", account(2), "Bob", std::nullopt, false},
      {"balance time unreadable", account(3), "Cy", std::nullopt, true},
      {"deregistered account", account(5), std::nullopt, std::nullopt, false},
      {"unknown id", account(9), std::nullopt, std::nullopt, false},
  };
  std::vector<sqlite3_stmt*> kept;
  for (int round = 0; round < 2; ++round) {
    auto lease = f.db.database().lease_connection();
    ASSERT_TRUE(lease.has_value()) << error_debug(lease.error());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto leased_account = load_link_sync_account(*lease, c.id);
      const auto opened_account = load_link_sync_account(f.db.database(), c.id);
      ASSERT_TRUE(leased_account.has_value()) << error_debug(leased_account.error());
      ASSERT_TRUE(opened_account.has_value());
      EXPECT_EQ(*leased_account, *opened_account);
      EXPECT_EQ(leased_account->has_value(), c.name.has_value());
      if (*leased_account && c.name) {
        EXPECT_EQ((*leased_account)->username, *c.name);
      }

      const auto leased_balance = load_point_balance(*lease, c.id);
      const auto opened_balance = load_point_balance(f.db.database(), c.id);
      if (c.balance_fails) {
        ASSERT_FALSE(leased_balance.has_value());
        ASSERT_FALSE(opened_balance.has_value());
        EXPECT_EQ(leased_balance.error().kind, AccountErrorKind::InvalidSchema);
        EXPECT_EQ(opened_balance.error().kind, AccountErrorKind::InvalidSchema);
        continue;
      }
      ASSERT_TRUE(leased_balance.has_value()) << error_debug(leased_balance.error());
      ASSERT_TRUE(opened_balance.has_value());
      EXPECT_EQ(*leased_balance, *opened_balance);
      EXPECT_EQ(leased_balance->has_value(), c.balance.has_value());
      if (*leased_balance && c.balance) {
        EXPECT_EQ((*leased_balance)->balance, *c.balance);
        EXPECT_EQ((*leased_balance)->updated_ms, 1772600767089);
      }
    }
    // Both statements are kept, and the second holder runs the very same ones.
    const std::vector<sqlite3_stmt*> compiled = compiled_on(**lease);
    EXPECT_EQ(compiled.size(), 2u);
    if (round == 0) {
      kept = compiled;
    } else {
      EXPECT_EQ(compiled, kept);
    }
  }
}

} // namespace
} // namespace registered_sync_rows_test
} // namespace kestrum
