// The initial sync snapshot a newly linked server is sent, over 100,000 registered
// accounts with 10,000 registered users online (a session capacity of 10,000, so the
// account section is cut at 44,096 rows and the online users' accounts are read first).
// Run by hand; nothing asserts on the figures.
//
// Reported per capture (median and worst of the runs):
//   total   the whole capture_initial_sync_snapshot call;
//   lock    the longest a login waited for the user-ownership lock meanwhile: a second
//           thread takes and releases the lock every 0.1 ms and times each wait, which
//           bounds the time the capture held it;
// and the growth of the process's peak resident set over the captures.
//
// Usage: kestrum_initial_sync_bench [runs]   (default 5)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/server/bench_arguments.hpp"
#include "bench/server/bench_milliseconds.hpp"
#include "bench/server/bench_sync_population.hpp"
#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/database/database.hpp"
#include "registry/session_registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using kestrum::bench::cell_of;
using kestrum::bench::fill_accounts;
using kestrum::bench::kAccounts;
using kestrum::bench::kOnline;
using kestrum::bench::online_registry;
using kestrum::bench::QuietShares;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

using kestrum::bench::millis;

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 5);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrum-initial-sync-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto opened = kestrum::Database::open(dir / "main.sqlite");
    if (!opened) {
      throw std::runtime_error(kestrum::error_debug(opened.error()));
    }
    const kestrum::Database db = *opened;
    const std::vector<kestrum::AccountId> ids = fill_accounts(db);
    auto sessions = online_registry(ids);

    kestrum::LinkSinkHandles handles;
    handles.sessions = sessions;
    handles.directory = std::make_shared<kestrum::NetworkUserDirectory>(sessions->lifecycle_mutex());
    const auto channels = std::make_shared<kestrum::ChannelRegistry>();
    handles.channels = cell_of(channels);
    const auto capacity = std::make_shared<const std::atomic<std::uint64_t>>(kOnline);
    handles.session_capacity = cell_of(capacity);
    const std::shared_ptr<const kestrum::LinkShareSource> shares = std::make_shared<QuietShares>();
    handles.shares = cell_of(shares);
    const kestrum::RegisteredSyncSink sink(
        std::make_shared<const kestrum::LinkedServerRepository>(
            db, std::make_shared<const kestrum::LinkSettingsStore>(db)),
        handles, kestrum::LinkRuntimeSettings{});

    const long rss_before = peak_rss_kib();
    std::vector<double> totals;
    std::vector<double> waits;
    std::size_t accounts = 0;
    for (int run = 0; run < runs; ++run) {
      std::atomic<bool> stop{false};
      std::atomic<std::int64_t> longest_ns{0};
      std::thread login([&] {
        while (!stop.load()) {
          const auto asked = Clock::now();
          { const auto held = sessions->lock_lifecycle(); }
          const std::int64_t waited = (Clock::now() - asked).count();
          if (waited > longest_ns.load()) {
            longest_ns.store(waited);
          }
          // A login every tenth of a millisecond: a thread that took the lock again at
          // once could starve the capture's own attempts to take it.
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      const auto started = Clock::now();
      auto snapshot = sink.capture_initial_sync_snapshot();
      const auto took = Clock::now() - started;
      stop.store(true);
      login.join();
      if (!snapshot) {
        std::fprintf(stderr, "capture failed: %s\n",
                     std::string(kestrum::error_text(snapshot.error())).c_str());
        return 1;
      }
      accounts = snapshot->accounts.rows.size();
      totals.push_back(millis(took));
      waits.push_back(millis(Clock::duration(longest_ns.load())));
    }
    const long rss_after = peak_rss_kib();
    std::sort(totals.begin(), totals.end());
    std::sort(waits.begin(), waits.end());
    std::printf("accounts %d, online %u, sent %zu rows, %d runs\n", kAccounts, kOnline, accounts,
                runs);
    std::printf("total  median %.1f ms  worst %.1f ms\n", totals[totals.size() / 2], totals.back());
    std::printf("lock   median %.2f ms  worst %.2f ms\n", waits[waits.size() / 2], waits.back());
    std::printf("peak resident set: %ld KiB before the captures, %ld KiB after (+%ld KiB)\n",
                rss_before, rss_after, rss_after - rss_before);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
