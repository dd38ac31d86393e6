// The sync dump's first half on the blocking-work pool, its rows hashed by several pool
// threads as the sync sink runs it.

#include "links/store/link_sync_preparation.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(LinkSyncPreparation, PoolThreadsHashTheRowsAndKeepTheirOrder) {
  testing::AccountDatabase db;
  LinkSyncDump dump;
  dump.users.emplace();
  for (const char* name : {"carol", "dave", "erin", "frank", "Carol"}) {
    LinkRegisteredUserRow row;
    row.username = name;
    row.password = std::string("pw-") + name;
    dump.users->push_back(row);
  }
  BlockingPool pool(4);
  asio::io_context io;
  auto prepared = testing::run_coro(
      io, [&]() -> asio::awaitable<std::expected<PreparedLinkSyncDump, AccountStoreError>> {
        co_return co_await pool.run([&pool, database = db.database(), dump = std::move(dump)]() mutable {
          return prepare_link_sync_dump(database, std::move(dump),
                                        LinkSyncDeadline{std::chrono::steady_clock::now() + 1h},
                                        link_sync_pool_workers(pool, 3));
        });
      });
  ASSERT_TRUE(prepared.has_value()) << error_debug(prepared.error());
  ASSERT_TRUE(prepared->users.has_value());
  std::vector<std::string> keys;
  for (const PreparedLinkUser& user : prepared->users->rows) {
    keys.push_back(user.username);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Carol", "dave", "erin", "frank"}));

  ASSERT_TRUE(
      apply_prepared_link_sync_dump(db.database(), std::move(*prepared),
                                    LinkSyncDeadline{std::chrono::steady_clock::now() + 1h}));
  EXPECT_EQ(testing::number(db, "SELECT count(*) FROM registration_presence WHERE present = 1"), 4);
}

} // namespace
} // namespace kestrum
