// The prepared-statement cache of a connection: reuse, the bound of 32 with
// the least recently used finalised, and a lent statement that nothing finalises.

#include "persistence/sqlite/statement_cache.hpp"

#include <string>

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

int live_statements(Connection& connection) {
  int count = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection.native_handle(), nullptr);
       statement != nullptr; statement = sqlite3_next_stmt(connection.native_handle(), statement)) {
    ++count;
  }
  return count;
}

std::string numbered(int n) {
  return "SELECT " + std::to_string(n);
}

TEST(StatementCache, KeepsTheThirtyTwoMostRecentlyUsed) {
  auto connection =
      Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY).value();
  StatementCache cache;
  for (int n = 0; n < 40; ++n) {
    auto statement = cache.prepare(connection, numbered(n));
    ASSERT_TRUE(statement);
    ASSERT_TRUE((*statement)->step_row());
    EXPECT_EQ((*statement)->read_int64(0), n);
  }
  EXPECT_EQ(cache.size(), 32U);
  EXPECT_EQ(live_statements(connection), 32);

  // A cached text is lent again (no new statement) and reset for its next use.
  {
    auto again = cache.prepare(connection, numbered(39)).value();
    EXPECT_EQ(live_statements(connection), 32);
    ASSERT_TRUE(again->step_row());
  }

  // A lent statement survives anything the cache does meanwhile.
  auto lent = cache.prepare(connection, numbered(100)).value();
  for (int n = 200; n < 260; ++n) {
    (void)cache.prepare(connection, numbered(n)).value();
  }
  ASSERT_TRUE(lent->step_row());
  EXPECT_EQ(lent->read_int64(0), 100);
  EXPECT_EQ(cache.size(), 32U);
  cache.clear();
  EXPECT_EQ(live_statements(connection), 1) << "only the lent one";
}

} // namespace
} // namespace kestrum
