// The sync dump's first half with its rows hashed by several pool threads, as the sync
// sink runs it.

#include "links/store/link_sync_preparation.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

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
  // The test's thread is the preparation's own worker, as the sync sink's pool job is;
  // two pool threads help it.
  BlockingPool pool(4);
  auto prepared = prepare_link_sync_dump(db.database(), std::move(dump),
                                         LinkSyncDeadline{std::chrono::steady_clock::now() + 1h},
                                         link_sync_pool_workers(pool, 3));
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
