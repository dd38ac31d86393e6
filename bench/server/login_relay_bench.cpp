// Logins per second through the lifecycle relay. 10,000 registered users of a server
// with 100,000 accounts log in (each a first terminal) and then out again, once with no
// link, once with one synchronized Kestrum link and once with four (one of each
// dialect). The logins are committed on this thread; the relay runs on a thread of its
// own and reads each user record on the blocking pool, as in the server. A login counts
// as done when the relay has told the hotlists, its last step; the links' outboxes are
// emptied as they fill, as their writers would. Run by hand; nothing asserts on the
// figures.
//
// Reported per link count (median of the runs): logins/s and logouts/s, each from the
// first commit (or end) to the relay's last item, and the frames one link received.
//
// Usage: kestrum_login_relay_bench [runs] [link counts]   (default 3 and 0,1,4; e.g. `5 1` to
// profile the one-link runs alone)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "bench/server/bench_link_peers.hpp"
#include "bench/server/bench_registered_hub.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "bench/server/bench_sync_population.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/messages/hotlist_watchers.hpp"
#include "links/lifecycle_queue.hpp"
#include "links/publish/link_user_lifecycle.hpp"
#include "links/publish/user_publications.hpp"
#include "links/registry/link_registry.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/sealing/app_secret.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrum;
using Clock = std::chrono::steady_clock;

// Counts what the relay tells the hotlists: the last step of a login and of a logout.
class CountingHotlists final : public HotlistContext {
public:
  void notify_hotlist_watchers(std::string_view, bool signed_on, std::uint8_t) override {
    (signed_on ? signed_on_ : signed_off_).fetch_add(1, std::memory_order_release);
  }
  void notify_hotlist_watchers_except(std::string_view name, bool signed_on, std::uint8_t speed,
                                      HotlistNoticeFlags) override {
    notify_hotlist_watchers(name, signed_on, speed);
  }
  [[nodiscard]] std::uint64_t count(bool signed_on) const {
    return (signed_on ? signed_on_ : signed_off_).load(std::memory_order_acquire);
  }

private:
  std::atomic<std::uint64_t> signed_on_{0};
  std::atomic<std::uint64_t> signed_off_{0};
};

// The link runtime with `links` synchronized peers, of the dialects in this order.
struct RelayLinks {
  RelayLinks(asio::io_context& io, BlockingPool& pool, const Database& database,
             const std::shared_ptr<SessionRegistry>& sessions, int links) {
    runtime = bench::registered_hub_runtime(io, pool, database, sessions);
    install_user_publishers(*runtime);
    constexpr LinkDialect kDialects[] = {LinkDialect::Kestrum, LinkDialect::Vantrel,
                                         LinkDialect::RozuzUdo24, LinkDialect::RozuzUdo23};
    for (int i = 0; i < links; ++i) {
      const std::string name = "peer-" + std::to_string(i);
      auto outbox = std::make_shared<LinkOutbox>(name);
      outboxes.push_back(outbox);
      bench::add_synchronized_neighbour(
          runtime->registry(), name, 100 + i,
          LinkSessionStart{1, [](LinkSessionState) {}, outbox, kDialects[i % 4], nullptr});
    }
  }

  // Empties the outboxes as their writers would; the items the first one held.
  std::uint64_t drain() {
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < outboxes.size(); ++i) {
      const std::size_t taken = outboxes[i]->take().size();
      if (i == 0) {
        first += taken;
      }
    }
    return first;
  }

  std::shared_ptr<ServerLinkRuntime> runtime;
  std::vector<std::shared_ptr<LinkOutbox>> outboxes;
};

struct RelayRun {
  double logins_per_second = 0;
  double logouts_per_second = 0;
  std::uint64_t frames = 0;
};

// Waits until the hotlists were told `target` times, emptying the outboxes meanwhile.
void wait_for(const CountingHotlists& hotlists, bool signed_on, std::uint64_t target,
              RelayLinks& links, RelayRun& run) {
  while (hotlists.count(signed_on) < target) {
    run.frames += links.drain();
    std::this_thread::yield();
  }
  run.frames += links.drain();
}

double per_second(std::size_t count, Clock::duration took) {
  return static_cast<double>(count) / std::chrono::duration<double>(took).count();
}

RelayRun one_run(const Database& database, const std::vector<AccountId>& ids, int link_count) {
  asio::io_context io;
  BlockingPool pool(2);
  auto sessions = std::make_shared<SessionRegistry>();
  RelayLinks links(io, pool, database, sessions, link_count);
  auto hotlists = std::make_shared<CountingHotlists>();
  auto hotlist_cell = bench::cell_of<HotlistContext>(hotlists);

  auto [producer, receiver] = make_lifecycle_queue(io.get_executor(), 4 * ids.size() + 16);
  links.runtime->register_lifecycle_producer(producer);
  sessions->set_lifecycle_sink(std::make_shared<QueuedLifecycleSink>(std::move(producer)));
  LinkUserLifecycleHandles handles;
  handles.sessions = sessions;
  handles.links = links.runtime;
  handles.hotlist = hotlist_cell;
  asio::co_spawn(io, run_link_user_lifecycle(std::move(receiver), std::move(handles)), asio::detached);
  bench::BackgroundIo relay(io);

  RelayRun run;
  std::vector<CloseSignalReceiver> signals;
  std::vector<SessionHandle> handles_of;
  signals.reserve(ids.size());
  handles_of.reserve(ids.size());
  const Clock::time_point logins = Clock::now();
  for (std::uint32_t n = 0; n < ids.size(); ++n) {
    const std::string name = "online" + std::to_string(n);
    const auto handle = sessions->reserve(nick_key(name), bench::session_id_of(n), 0);
    if (!handle) {
      throw std::runtime_error("reservation refused");
    }
    auto [control, observed] = make_close_signal();
    signals.push_back(std::move(observed));
    CommitRequest request;
    request.handle = *handle;
    request.control = std::move(control);
    request.identity.name = name;
    request.identity.client = "bench 1.0";
    request.identity.data_port = 6699;
    request.identity.link_speed = 3;
    request.identity.account = ids[n];
    request.identity.transfer_counters.observed = true;
    request.address.octets = {198, 51, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    if (!sessions->commit(std::move(request))) {
      throw std::runtime_error("commit refused");
    }
    handles_of.push_back(*handle);
  }
  wait_for(*hotlists, true, ids.size(), links, run);
  run.logins_per_second = per_second(ids.size(), Clock::now() - logins);

  const Clock::time_point logouts = Clock::now();
  for (const SessionHandle& handle : handles_of) {
    (void)sessions->end_session(handle, true);
  }
  wait_for(*hotlists, false, ids.size(), links, run);
  run.logouts_per_second = per_second(ids.size(), Clock::now() - logouts);

  sessions->set_lifecycle_sink(nullptr);
  links.runtime->release_lifecycle_producer();
  // Every item is handled: the relay thread has nothing left that matters.
  relay.stop();
  return run;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 3);
  std::vector<int> link_counts{0, 1, 4};
  if (argc > 2) {
    link_counts.clear();
    for (const char* c = argv[2]; *c != '\0'; ++c) {
      if (*c >= '0' && *c <= '9') {
        link_counts.push_back(*c - '0');
      }
    }
  }
  ScopedDiagnosticSink quiet{[](std::string_view) {}};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrum-login-relay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto database = Database::open(dir / "main.sqlite").value();
    const std::vector<AccountId> ids = bench::fill_accounts(database);
    bench::seal_link_credentials(database);
    std::printf("%d accounts, %zu logins and logouts per run, %d runs (medians)\n", bench::kAccounts,
                ids.size(), runs);
    for (const int link_count : link_counts) {
      std::vector<RelayRun> all;
      for (int r = 0; r < runs; ++r) {
        all.push_back(one_run(database, ids, link_count));
      }
      auto median = [&all](auto field) {
        std::vector<double> values;
        for (const RelayRun& run : all) {
          values.push_back(static_cast<double>(run.*field));
        }
        std::ranges::sort(values);
        return values[values.size() / 2];
      };
      std::printf("%d links  logins/s %9.0f  logouts/s %9.0f  frames to the first link %.0f\n",
                  link_count, median(&RelayRun::logins_per_second),
                  median(&RelayRun::logouts_per_second), median(&RelayRun::frames));
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
