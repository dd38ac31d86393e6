#include "persistence/sqlite/connection_lease.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "persistence/database/database.hpp"
#include "server/persistence/migration_fixture.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

class ConnectionLeaseTest : public ::testing::Test {
protected:
  ConnectionLeaseTest() : db_(Database::without_migration(dir_.file("main.sqlite"))) {
    writer_.emplace(testing::connect_to(dir_.file("main.sqlite")));
    testing::exec_or_throw(*writer_, "CREATE TABLE t (n INTEGER NOT NULL)");
  }

  ConnectionLease lease() {
    auto leased = db_.lease_connection();
    if (!leased) {
      throw std::runtime_error(error_debug(leased.error()));
    }
    return std::move(*leased);
  }

  static std::int64_t count_rows(Connection& connection, const std::string& table) {
    auto counted = query_int64(connection, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(counted.has_value());
    return counted.value_or(-1);
  }

  testing::ScratchDir dir_;
  Database db_;
  std::optional<Connection> writer_; // another connection, as other operations use
};

TEST_F(ConnectionLeaseTest, AReusedConnectionSeesWhatOthersCommittedMeanwhile) {
  sqlite3* first = nullptr;
  {
    ConnectionLease leased = lease();
    first = leased->native_handle();
    EXPECT_EQ(count_rows(*leased, "t"), 0);
  }
  testing::exec_or_throw(*writer_, "INSERT INTO t (n) VALUES (1)");
  testing::exec_or_throw(*writer_, "CREATE TABLE u (n INTEGER)");
  ConnectionLease again = lease();
  ASSERT_EQ(again->native_handle(), first); // the same connection, not a new one
  EXPECT_EQ(count_rows(*again, "t"), 1);
  EXPECT_EQ(count_rows(*again, "u"), 0); // a schema changed elsewhere is re-read
  EXPECT_EQ(query_int64(*again, "PRAGMA foreign_keys").value_or(-1), 1);
}

// A holder that stopped midway leaves a connection that must not serve the next one.
TEST_F(ConnectionLeaseTest, OnlyCleanConnectionsGoBackToTheCache) {
  struct Case {
    const char* name;
    bool in_transaction;
    bool live_statement;
    bool cached_statement; // one kept in the connection's statement cache
    bool cached_left_running; // ... and still inside its rows
    std::size_t idle_after;
  };
  const std::vector<Case> cases{
      {"clean", false, false, false, false, 1},
      {"with its cached statements", false, false, true, false, 1},
      {"inside a transaction", true, false, false, false, 0},
      {"with a statement still alive", false, true, false, false, 0},
      {"with a statement still alive beside cached ones", false, true, true, false, 0},
      {"with a cached statement left running", false, false, true, true, 0},
  };
  for (const Case& c : cases) {
    ConnectionCache cache;
    auto pooled =
        std::make_unique<PooledConnection>(testing::connect_to(dir_.file("main.sqlite")));
    Connection& connection = pooled->connection;
    std::optional<Statement> kept;
    if (c.in_transaction) {
      ASSERT_TRUE(connection.exec("BEGIN IMMEDIATE").has_value()) << c.name;
    }
    if (c.live_statement) {
      kept.emplace(connection.prepare("SELECT 1").value());
    }
    if (c.cached_statement) {
      auto cached = pooled->statements.prepare(connection, "SELECT n FROM t");
      ASSERT_TRUE(cached.has_value()) << c.name;
    }
    if (c.cached_left_running) {
      // A kept statement stepped behind the cache's back: it holds a read snapshot.
      ASSERT_TRUE(connection.exec("INSERT INTO t (n) VALUES (1), (2)").has_value());
      sqlite3_stmt* cached = sqlite3_next_stmt(connection.native_handle(), nullptr);
      ASSERT_NE(cached, nullptr);
      ASSERT_EQ(sqlite3_step(cached), SQLITE_ROW);
    }
    cache.give_back(std::move(pooled));
    EXPECT_EQ(cache.idle_count(), c.idle_after) << c.name;
    kept.reset();
    // The refused connection was closed, its transaction with it: writers go on.
    EXPECT_TRUE(writer_->exec("BEGIN IMMEDIATE; COMMIT").has_value()) << c.name;
  }

  // Through a lease: a transaction left open is not handed to the next holder.
  {
    ConnectionLease leased = lease();
    ASSERT_TRUE(leased->exec("BEGIN IMMEDIATE").has_value());
  }
  ConnectionLease next = lease();
  EXPECT_FALSE(next->in_transaction());
  EXPECT_TRUE(writer_->exec("BEGIN IMMEDIATE; COMMIT").has_value());
}

// A statement prepared through a lease stays compiled with its connection for the next
// holder, and still reads what others committed and the schema they changed since.
TEST_F(ConnectionLeaseTest, StatementsPreparedThroughALeaseServeTheNextHolder) {
  const auto count_through = [](ConnectionLease& leased) {
    auto counted = query_int64(leased, "SELECT COUNT(*) FROM t WHERE n > ?1", 0);
    EXPECT_TRUE(counted.has_value()) << (counted ? "" : error_debug(counted.error()));
    return counted.value_or(-1);
  };
  sqlite3_stmt* compiled = nullptr;
  {
    ConnectionLease leased = lease();
    EXPECT_EQ(count_through(leased), 0);
    compiled = sqlite3_next_stmt(leased->native_handle(), nullptr);
    ASSERT_NE(compiled, nullptr);
  }
  testing::exec_or_throw(*writer_, "INSERT INTO t (n) VALUES (1), (2)");
  testing::exec_or_throw(*writer_, "ALTER TABLE t ADD COLUMN m INTEGER");
  {
    ConnectionLease again = lease();
    EXPECT_EQ(count_through(again), 2);
    EXPECT_EQ(sqlite3_next_stmt(again->native_handle(), nullptr), compiled); // not compiled anew
    ASSERT_TRUE(execute(again, "INSERT INTO t (n, m) VALUES (?1, ?2)", 3, 4).has_value());
    EXPECT_EQ(count_through(again), 3);
  }
  // The kept statements hold no read snapshot: a checkpoint moves the whole log while
  // the connection idles.
  EXPECT_TRUE(writer_->exec("DELETE FROM t").has_value());
  auto checkpoint = checkpoint_wal(db_);
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_FALSE(checkpoint->busy);
  EXPECT_EQ(checkpoint->checkpointed, checkpoint->log);
  ConnectionLease last = lease();
  EXPECT_EQ(count_through(last), 0);
}

// The reads of one read transaction see one snapshot; between `end` and `begin` the lease
// writes in a transaction of its own, and the reads after it see the write. Once the
// transaction is dropped the connection holds no snapshot and serves the next holder.
TEST_F(ConnectionLeaseTest, AReadTransactionReadsOneSnapshotUntilItEnds) {
  const auto count_through = [](ConnectionLease& leased) {
    auto counted = query_int64(leased, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(counted.has_value());
    return counted.value_or(-1);
  };
  sqlite3* used = nullptr;
  {
    ConnectionLease leased = lease();
    used = leased->native_handle();
    LeasedReadTransaction reads(leased);
    EXPECT_TRUE(leased->in_transaction());
    EXPECT_EQ(count_through(leased), 0);
    testing::exec_or_throw(*writer_, "INSERT INTO t (n) VALUES (1)");
    EXPECT_EQ(count_through(leased), 0); // the snapshot of the first read

    reads.end();
    EXPECT_FALSE(leased->in_transaction());
    auto own = Transaction::immediate(*leased);
    ASSERT_TRUE(own.has_value());
    ASSERT_TRUE(execute(leased, "INSERT INTO t (n) VALUES (2)").has_value());
    ASSERT_TRUE(own->commit().has_value());
    reads.begin();
    EXPECT_EQ(count_through(leased), 2);
    testing::exec_or_throw(*writer_, "INSERT INTO t (n) VALUES (3)");
    EXPECT_EQ(count_through(leased), 2);
  }
  auto checkpoint = checkpoint_wal(db_);
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_FALSE(checkpoint->busy);
  EXPECT_EQ(checkpoint->checkpointed, checkpoint->log);
  ConnectionLease next = lease();
  EXPECT_EQ(next->native_handle(), used);
  EXPECT_EQ(count_through(next), 3);
}

TEST_F(ConnectionLeaseTest, TheCacheKeepsAtMostItsLimitOfIdleConnections) {
  ConnectionCache cache(2);
  for (int i = 0; i < 3; ++i) {
    cache.give_back(
        std::make_unique<PooledConnection>(testing::connect_to(dir_.file("main.sqlite"))));
  }
  EXPECT_EQ(cache.idle_count(), 2U);
  EXPECT_NE(cache.take(), nullptr);
  EXPECT_NE(cache.take(), nullptr);
  EXPECT_EQ(cache.take(), nullptr);

  // Leases held at once each get a connection of their own.
  std::vector<ConnectionLease> held;
  for (std::size_t i = 0; i < kIdleConnectionLimit + 2; ++i) {
    held.push_back(lease());
  }
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_NE(held[i]->native_handle(), held[0]->native_handle());
  }
}

} // namespace
} // namespace kestrum
