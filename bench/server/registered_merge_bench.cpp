// The registered-account merge of an initial sync: a Kestrum peer's rows (each a new
// account, so each costs one Argon2id hash) merged into a fresh main database through
// the lanes the server uses, while a timer on the same event loop ticks every 10 ms and
// a local account logs in every 250 ms (its password checked on the same blocking pool,
// as a client login's is). Prints rows per second, the peak resident memory, the worst
// lateness of a tick (how long the event loop was kept from its other work) and the
// logins' latency (median, 99th percentile, worst). Run by hand; nothing asserts on the
// figures.
//
// Usage: kestrum_registered_merge_bench [rows] [lanes]   (defaults 44096 and the
//        processors the process may use; lanes 1 merges one row after another)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "bench/server/bench_resident_memory.hpp"
#include "links/initial_sync/registered_rows_merge.hpp"
#include "persistence/accounts/account_registration.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/database/database.hpp"
#include "persistence/passwords/password_hash.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::vector<kestrum::RegisteredAccountRow> make_rows(std::uint64_t count) {
  std::vector<kestrum::RegisteredAccountRow> rows;
  rows.reserve(count);
  for (std::uint64_t n = 0; n < count; ++n) {
    kestrum::RegisteredAccountRow row;
    row.name = fmt::format("user{:06}", n);
    std::string credential =
        kestrum::encode_link_credential_text(fmt::format("password{:06}", n), false);
    row.credential = kestrum::SecretBytes::take(credential);
    row.level = 1;
    row.count_a = static_cast<std::int64_t>(n);
    row.time_1 = 1'700'000'000 + static_cast<std::int64_t>(n);
    row.time_2 = 1'600'000'000;
    row.text_a = "peer";
    row.text_b = "peer";
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 44'096;
  const std::uint64_t lanes =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kestrum::system_processor_count();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("kestrum-registered-merge-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    auto db = kestrum::Database::open(dir / "main.sqlite");
    if (!db) {
      throw std::runtime_error(kestrum::error_debug(db.error()));
    }
    kestrum::BlockingPool pool;
    asio::io_context io;
    bool done = false;
    Clock::duration worst_tick{};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          while (!done) {
            const Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            worst_tick = std::max(worst_tick, Clock::now() - due);
          }
        },
        asio::detached);
    kestrum::RegisterAccountRequest local;
    local.username = "local";
    local.password = "local-password";
    local.created_by = "bench";
    local.account_id = *kestrum::account_id_from_bytes(std::string(16, '\x42'));
    const auto local_id = kestrum::register_account(*db, std::move(local));
    if (!local_id) {
      throw std::runtime_error(kestrum::error_debug(local_id.error()));
    }
    std::vector<double> login_ms;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          while (!done) {
            const Clock::time_point asked = Clock::now();
            const auto checked = co_await pool.run(
                [&] { return kestrum::verify_registered_password(*db, *local_id, "local-password"); });
            if (!checked || !checked->is_accepted()) {
              throw std::runtime_error("the local login was refused");
            }
            login_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            timer.expires_after(std::chrono::milliseconds(250));
            co_await timer.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    std::vector<kestrum::RegisteredAccountRow> rows = make_rows(count);
    kestrum::bench::reset_peak_memory();
    const Clock::time_point start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await kestrum::merge_registered_rows(*db, &pool, std::move(rows), nullptr, lanes);
          done = true;
        },
        asio::detached);
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("rows %llu, lanes %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(lanes));
    std::printf("merge: %.1f s, %.1f rows/s, peak %.0f MiB, worst tick lateness %.1f ms\n",
                seconds, static_cast<double>(count) / seconds, kestrum::bench::peak_memory_mib(),
                std::chrono::duration<double, std::milli>(worst_tick).count());
    std::ranges::sort(login_ms);
    if (!login_ms.empty()) {
      const auto at = [&](double share) {
        return login_ms[std::min(login_ms.size() - 1,
                                 static_cast<std::size_t>(share * static_cast<double>(login_ms.size())))];
      };
      std::printf("local logins: %zu, median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
                  login_ms.size(), at(0.5), at(0.99), login_ms.back());
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
