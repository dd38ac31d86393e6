// Registered-account changes reaching the linked servers: a server with 100,000 accounts
// queues a change of each of `changes` accounts (a points change, which names the user) on
// the registered-account queue at once, and its relay publishes them, up to a batch of
// them as one job, as 8020 summaries to one or four synchronized Kestrum links. A change
// counts as done when its summary is in the links' outboxes, emptied as their writers
// would; the order of one account's summaries is checked too (each account is changed
// twice). The relay runs on a thread of its own and reads the accounts on the blocking
// pool (two threads), as in the server; handed-off work runs in the relay's task here, as
// the server runs it when no lifecycle relay is up. Run by hand; nothing asserts on the
// figures.
//
// Reported per link count (median of the runs): changes per second, from the first one
// queued to the last summary in the outboxes, and the server CPU a change took.
//
// Usage: kestrum_registered_change_relay_bench [changes] [runs]   (defaults 20000 and 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include "async/blocking_pool.hpp"
#include "bench/server/bench_arguments.hpp"
#include "bench/server/bench_background_io.hpp"
#include "bench/server/bench_cpu_time.hpp"
#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_registered_hub.hpp"
#include "bench/server/bench_sync_population.hpp"
#include "core/diagnostic_line.hpp"
#include "links/link_event_sinks.hpp"
#include "links/local_link_identity.hpp"
#include "links/publish/account_publications.hpp"
#include "links/registered_account_change.hpp"
#include "links/registry/link_registry.hpp"
#include "links/relay_queue.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;
using Clock = std::chrono::steady_clock;

struct ChangeRun {
  double per_second = 0;
  double cpu_us = 0; // server CPU per change
  bool in_order = true;
};

// The name an 8020 summary carries: its first word.
std::string summary_name(const LinkOutboxItem& item) {
  const std::string_view payload = item.frame.payload.view();
  // Enveloped: the inner frame's payload follows the envelope's route and header.
  const std::size_t user = payload.find("User");
  if (user == std::string_view::npos) {
    return {};
  }
  const std::size_t end = payload.find(' ', user);
  return std::string(payload.substr(user, end == std::string_view::npos ? end : end - user));
}

ChangeRun one_run(const Database& database, long changes, int link_count) {
  asio::io_context io;
  BlockingPool pool(2);
  auto runtime = bench::registered_hub_runtime(io, pool, database, std::make_shared<SessionRegistry>());
  std::vector<std::shared_ptr<LinkOutbox>> outboxes;
  for (int i = 0; i < link_count; ++i) {
    const std::string name = "peer-" + std::to_string(i);
    outboxes.push_back(std::make_shared<LinkOutbox>(name));
    bench::add_synchronized_neighbour(
        runtime->registry(), name, 100 + i,
        LinkSessionStart{1, [](LinkSessionState) {}, outboxes.back(), LinkDialect::Kestrum, nullptr});
  }

  auto [sender, receiver] = make_relay_queue<RegisteredAccountChange>(io.get_executor());
  asio::co_spawn(io, run_link_registered_sync(std::move(receiver), runtime), asio::detached);
  bench::BackgroundIo relay(io);

  // Each account twice, the second round after the first: its two summaries must come
  // in that order.
  const long accounts = std::max(1L, changes / 2);
  const bench::ServerCpuClock server_clock;
  const Clock::time_point start = Clock::now();
  for (long n = 0; n < changes; ++n) {
    RegisteredAccountChange change;
    change.kind = AccountChangeKind::Points;
    change.user_name = "User" + std::to_string(1 + (n % accounts) * (bench::kAccounts / accounts));
    (void)sender.send(std::move(change));
  }
  ChangeRun run;
  std::vector<std::size_t> seen(static_cast<std::size_t>(link_count), 0);
  std::vector<std::string> first_link;
  first_link.reserve(static_cast<std::size_t>(changes));
  const auto want = static_cast<std::size_t>(changes);
  while (std::ranges::min(seen) < want) {
    for (std::size_t i = 0; i < outboxes.size(); ++i) {
      std::vector<LinkOutboxItem> items = outboxes[i]->take();
      seen[i] += items.size();
      if (i == 0) {
        for (const LinkOutboxItem& item : items) {
          first_link.push_back(summary_name(item));
        }
      }
    }
    if (Clock::now() - start > std::chrono::seconds(300)) {
      throw std::runtime_error("the summaries did not all arrive");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const Clock::duration took = Clock::now() - start;
  const double server_cpu = server_clock.seconds();
  run.per_second = static_cast<double>(changes) / std::chrono::duration<double>(took).count();
  run.cpu_us = server_cpu * 1e6 / static_cast<double>(changes);
  // The first round's summaries all come before the second's of the same account.
  for (long n = 0; n < changes; ++n) {
    const std::string expected =
        "User" + std::to_string(1 + (n % accounts) * (bench::kAccounts / accounts));
    if (first_link[static_cast<std::size_t>(n)] != expected) {
      run.in_order = false;
      break;
    }
  }

  sender.close();
  relay.stop();
  return run;
}

} // namespace

int main(int argc, char** argv) {
  const long changes = argc > 1 ? std::max(2L, std::strtol(argv[1], nullptr, 10)) : 20'000;
  const int runs = kestrum::bench::count_argument(argc, argv, 2, 3);
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrum-registered-change-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int failures = 0;
  {
    auto database = Database::open(dir / "main.sqlite").value();
    (void)bench::fill_accounts(database);
    bench::seal_link_credentials(database);
    std::printf("%d accounts, %ld changes per run (each account twice), %d runs (medians)\n",
                bench::kAccounts, changes, runs);
    for (const int link_count : {1, 4}) {
      std::vector<ChangeRun> all;
      for (int r = 0; r < runs; ++r) {
        all.push_back(one_run(database, changes, link_count));
        failures += all.back().in_order ? 0 : 1;
      }
      auto median = [&all](double ChangeRun::*field) {
        std::vector<double> values;
        for (const ChangeRun& run : all) {
          values.push_back(run.*field);
        }
        std::ranges::sort(values);
        return values[values.size() / 2];
      };
      std::printf("%d Kestrum links  changes/s %9.0f  server CPU %.1f us a change  %s\n", link_count,
                  median(&ChangeRun::per_second), median(&ChangeRun::cpu_us),
                  failures == 0 ? "in order" : "OUT OF ORDER");
    }
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
