#include "accounts/client_software_tally.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/registered_users.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

TEST(ClientSoftwareTally, EveryCountFromManyThreadsIsStoredByTheReadersFlush) {
  AccountDatabase db;
  BlockingPool pool{4};
  boost::asio::io_context io;
  auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
  std::vector<std::thread> logins;
  for (int t = 0; t < 4; ++t) {
    logins.emplace_back([&tally, &io] {
      for (int i = 0; i < 300; ++i) {
        tally->count(i % 3 == 0 ? "Lopster" : "WinMX 3.31", io.get_executor());
      }
    });
  }
  for (std::thread& login : logins) {
    login.join();
  }
  // Counts wait for the planned write, and some are written by it (the loop runs its
  // timer meanwhile); the flush stores the rest and waits for a write under way.
  std::thread loop([&io] { io.run_for(kTallyWriteDelay * 2); });
  for (int i = 0; i < 30; ++i) {
    tally->count("Lopster", io.get_executor());
  }
  ASSERT_TRUE(tally->write_waiting());
  loop.join();
  EXPECT_EQ(list_client_software_stats(db.database()),
            (std::vector<ClientSoftwareStat>{{"Lopster", 430}, {"WinMX 3.31", 800}}));
}

TEST(ClientSoftwareTally, CountsLeftAtTheStopAreStored) {
  AccountDatabase db;
  {
    BlockingPool pool{1};
    auto io = std::make_unique<boost::asio::io_context>();
    auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
    for (int i = 0; i < 5; ++i) {
      tally->count("Lopster", io->get_executor());
    }
    // The stop: the loop goes with the planned write's timer, and then the tally.
    io.reset();
    tally.reset();
  }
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
  boost::asio::io_context pool_io;
  auto tally = std::make_shared<ClientSoftwareTally>(pool, db.database());
  tally->count("Lopster", pool_io.get_executor());
  // The flush takes the count (the loop never runs the planned write); it fails once.
  (void)tally->write_waiting();
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence\n"});
  EXPECT_TRUE(list_client_software_stats(db.database())->empty());
}

} // namespace
} // namespace kestrum
