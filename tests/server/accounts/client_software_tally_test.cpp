#include "accounts/client_software_tally.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

TEST(ClientSoftwareTally, EveryCountFromManyThreadsIsStoredByTheReadersFlush) {
  AccountDatabase db;
  BlockingPool pool{4};
  auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
  std::vector<std::thread> logins;
  for (int t = 0; t < 4; ++t) {
    logins.emplace_back([&tally] {
      for (int i = 0; i < 300; ++i) {
        tally->count(i % 3 == 0 ? "Lopster" : "WinMX 3.31");
      }
    });
  }
  for (std::thread& login : logins) {
    login.join();
  }
  // The planned write waits for more counts; the reader's flush stores them all at once.
  ASSERT_TRUE(tally->write_waiting());
  EXPECT_EQ(list_client_software_stats(db.database()),
            (std::vector<ClientSoftwareStat>{{"Lopster", 400}, {"WinMX 3.31", 800}}));
}

TEST(ClientSoftwareTally, ThePlannedWriteStoresTheCountsWithoutAReader) {
  AccountDatabase db;
  {
    BlockingPool pool{2};
    auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
    for (int i = 0; i < 5; ++i) {
      tally->count("Lopster");
    }
    tally.reset();
  } // the pool runs the planned write before it ends
  EXPECT_EQ(list_client_software_stats(db.database()),
            (std::vector<ClientSoftwareStat>{{"Lopster", 5}}));
}

TEST(ClientSoftwareTally, AFailedWriteSaysSo) {
  AccountDatabase db;
  db.exec("CREATE TRIGGER refuse_all BEFORE INSERT ON client_software_stats "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink{[&lines](std::string_view line) { lines.emplace_back(line); }};
  BlockingPool pool{2};
  auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
  tally->count("Lopster");
  // The flush takes the count from the planned write; it fails, once.
  (void)tally->write_waiting();
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence\n"});
  EXPECT_TRUE(list_client_software_stats(db.database())->empty());
}

} // namespace
} // namespace kestrum
