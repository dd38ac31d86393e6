// The initial sync snapshot a newly linked server is sent, over 100,000 registered
// accounts with 10,000 registered users online (a session capacity of 10,000, so the
// account section is cut at 44,096 rows and the online users' accounts are read first).
// Run by hand; nothing asserts on the figures.
//
// Reported per capture (median and worst of the runs):
//   total   the whole capture_initial_sync_snapshot call;
//   lock    the longest a login waited for the user-ownership lock meanwhile: a second
//           thread takes and releases the lock in a loop and times each wait, which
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

#include "bench/server/bench_session_ids.hpp"
#include "channels/channel_registry.hpp"
#include "delivery/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/database.hpp"
#include "registry/session_registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAccounts = 100'000;
constexpr std::uint32_t kOnline = 10'000;

void run_sql(kestrum::Connection& connection, const std::string& sql) {
  if (auto ran = connection.exec(sql); !ran) {
    throw std::runtime_error(sql + ": " + kestrum::error_text(ran.error()));
  }
}

// A main database with `kAccounts` present accounts; answers the ids of the first
// `kOnline` of them.
std::vector<kestrum::AccountId> fill_accounts(const kestrum::Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    throw std::runtime_error(kestrum::error_debug(connection.error()));
  }
  run_sql(*connection, "BEGIN IMMEDIATE");
  run_sql(*connection,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kAccounts) +
              ") INSERT INTO users (id, username, username_key, username_key_version, "
              "password_hash, password_kind, level, enabled, created_at, updated_at, created_by) "
              "SELECT randomblob(16), 'User' || i, 'user' || i, 1, 'hash', 'normal', 1, 1, "
              "1700000000, 1700000000, 'bench' FROM n");
  run_sql(*connection, "INSERT INTO user_state SELECT id, 'visible' FROM users");
  run_sql(*connection,
          "INSERT INTO user_link_sync (user_id, password_ciphertext, downloads, uploads, "
          "last_ipv4, last_seen, created, created_by, last_set_by, credential_encoding) SELECT "
          "id, randomblob(44), rowid % 97, rowid % 89, rowid * 7919, 1700000000 + rowid, "
          "created_at, created_by, created_by, 'raw' FROM users");
  run_sql(*connection, "INSERT INTO registration_presence SELECT id, 1 FROM users");
  run_sql(*connection, "COMMIT");

  std::vector<kestrum::AccountId> ids;
  // The online users are spread over the name order, so most lie past the row limit.
  auto read = connection->prepare("SELECT id FROM users WHERE rowid % 10 = 0 ORDER BY rowid LIMIT " +
                                  std::to_string(kOnline));
  if (!read) {
    throw std::runtime_error(kestrum::error_text(read.error()));
  }
  while (read->step().value_or(false)) {
    ids.push_back(kestrum::account_id_from_bytes(read->read_blob(0).value()).value());
  }
  return ids;
}

std::shared_ptr<kestrum::SessionRegistry> online_registry(const std::vector<kestrum::AccountId>& ids) {
  auto registry = std::make_shared<kestrum::SessionRegistry>();
  for (std::uint32_t n = 0; n < ids.size(); ++n) {
    const std::string name = "online" + std::to_string(n);
    const auto handle =
        registry->reserve(kestrum::nick_key(name), kestrum::bench::session_id_of(n), 0).value();
    kestrum::CommitRequest request;
    request.handle = handle;
    request.control = kestrum::make_close_signal().first;
    request.identity.name = name;
    request.identity.client = "bench 1.0";
    request.identity.data_port = 6699;
    request.identity.account = ids[n];
    request.identity.transfer_counters.observed = true;
    request.address.octets = {198, 51, static_cast<std::uint8_t>(n >> 8),
                              static_cast<std::uint8_t>(n)};
    if (!registry->commit(std::move(request))) {
      throw std::runtime_error("commit failed");
    }
  }
  return registry;
}

class QuietShares final : public kestrum::LinkShareSource {
public:
  std::uint64_t epoch() const override { return 2; }
  std::optional<kestrum::ShareVisibleTotals> totals() const override {
    return kestrum::ShareVisibleTotals{1'000'000, 4'000'000'000};
  }
};

template <class T>
std::shared_ptr<kestrum::SetOnceWeak<T>> cell_of(const std::shared_ptr<T>& target) {
  auto cell = std::make_shared<kestrum::SetOnceWeak<T>>();
  (void)cell->set(target);
  return cell;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
