// A linked server's sync dump at the row limit: 65,535 registered users (and as many
// ban rows) prepared (checked, Argon2id-hashed and sealed, spread over the given number
// of threads, by default the login authority's password-work limit on this machine)
// and then applied to a fresh main database in one transaction. Prints rows per second
// and the peak resident memory of each half. Run by hand; nothing asserts on the
// figures.
//
// Usage: kestrum_link_sync_bench [rows] [jobs]   (defaults 65535 and
//        password_work_permits of the processors the system reports)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "persistence/database/database.hpp"
#include "persistence/links/link_sync_dump.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using kestrum::bench::peak_memory_mib;
using kestrum::bench::reset_peak_memory;

kestrum::LinkSyncDump make_dump(std::uint64_t rows) {
  kestrum::LinkSyncDump dump;
  dump.users.emplace();
  dump.bans.emplace();
  dump.users->reserve(rows);
  dump.bans->reserve(rows);
  for (std::uint64_t n = 0; n < rows; ++n) {
    kestrum::LinkRegisteredUserRow user;
    user.username = fmt::format("user{:05}", n);
    user.password = fmt::format("hgpkbmflodncaeij{:05}", n); // a legacy-form credential
    user.level = 1;
    user.downloads = n;
    user.uploads = n / 2;
    user.last_seen = 1'700'000'000 + n;
    user.created = 1'600'000'000;
    user.created_by = "peer";
    user.last_set_by = "peer";
    user.full_row = true;
    dump.users->push_back(std::move(user));
    kestrum::LinkBanRow ban;
    ban.admin = "op";
    ban.reason = "bench";
    ban.address_mask = fmt::format("10.{}.{}.{}", n >> 16, (n >> 8) & 255, n & 255);
    ban.banned_at = 1'700'000'000;
    dump.bans->push_back(std::move(ban));
  }
  return dump;
}

} // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 65'535;
  const std::uint64_t jobs =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10)
               : kestrum::password_work_permits(kestrum::system_processor_count());
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("kestrum-link-sync-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto db = kestrum::Database::open(dir / "main.sqlite");
  if (!db) {
    throw std::runtime_error(kestrum::error_debug(db.error()));
  }
  const kestrum::LinkSyncDeadline deadline{Clock::now() + std::chrono::hours(24)};

  // Helpers are plain threads here; the server posts them to its blocking-work pool.
  std::vector<std::thread> helpers;
  kestrum::LinkSyncWorkers workers;
  workers.helpers = jobs > 1 ? jobs - 1 : 0;
  workers.post = [&helpers](std::move_only_function<void()> job) {
    helpers.emplace_back(std::move(job));
    return true;
  };

  kestrum::LinkSyncDump dump = make_dump(rows);
  reset_peak_memory();
  const Clock::time_point prepare_start = Clock::now();
  auto prepared = kestrum::prepare_link_sync_dump(*db, std::move(dump), deadline, workers);
  const double prepare_seconds =
      std::chrono::duration<double>(Clock::now() - prepare_start).count();
  const double prepare_peak = peak_memory_mib();
  for (std::thread& helper : helpers) {
    helper.join();
  }
  if (!prepared) {
    throw std::runtime_error(kestrum::error_debug(prepared.error()));
  }

  reset_peak_memory();
  const Clock::time_point apply_start = Clock::now();
  auto applied = kestrum::apply_prepared_link_sync_dump(*db, std::move(*prepared), deadline);
  const double apply_seconds = std::chrono::duration<double>(Clock::now() - apply_start).count();
  const double apply_peak = peak_memory_mib();
  if (!applied) {
    throw std::runtime_error(kestrum::error_debug(applied.error()));
  }

  std::printf("rows %llu, hashing jobs %llu\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(jobs));
  std::printf("prepare: %.1f s, %.0f rows/s, peak %.0f MiB\n", prepare_seconds,
              static_cast<double>(rows) / prepare_seconds, prepare_peak);
  std::printf("apply:   %.2f s, %.0f rows/s (each a user and a ban), peak %.0f MiB\n",
              apply_seconds, static_cast<double>(rows) / apply_seconds, apply_peak);
  std::filesystem::remove_all(dir);
  return 0;
}
