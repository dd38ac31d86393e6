// Page times of the administration's registered-user listing over 100,000 accounts (each
// with its state, link-sync, presence, point and online-rate rows): the first page and a
// page deep into the name order (keyset cursor), a name search, the online-rate sort
// (computed by the SQL function for every row) and a deep offset page of the visit sort.
// Pages of 50 rows, as the administration page asks for them.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/storage/bench_main_database.hpp"
#include "persistence/accounts/registered_user_listing.hpp"
#include "persistence/database/database.hpp"

namespace {

using kestrum::Connection;
using kestrum::Database;
using kestrum::bench::run_sql;
using kestrum::ListingDirection;
using kestrum::RegisteredUserListRequest;

constexpr int kListedAccounts = 100'000;

// The static is built on the first call and returned by later ones, so the five benchmarks of this
// process share one database. list_pages calls this ahead of its timing loop, which keeps the
// build out of the measured time.
const std::filesystem::path& listing_database() {
  static const std::filesystem::path path =
      kestrum::bench::scratch_main_database("kestrum-listing-bench", [](Connection& connection) {
        // One explicit transaction spans the seven inserts; without it SQLite would commit after
        // each statement.
        run_sql(connection, "BEGIN IMMEDIATE");
        // The recursive query counts i from 1 to kListedAccounts. For i = 7 it yields username
        // "User7", key "user7" and level 2; the key is the lower-case form of the name, and the
        // later inserts take their ids from these rows.
        run_sql(
            connection,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(kListedAccounts) +
                ") INSERT INTO users (id, username, username_key, username_key_version, "
                "password_hash, password_kind, level, enabled, created_at, updated_at, created_by) "
                "SELECT randomblob(16), 'User' || i, 'user' || i, 1, 'hash', 'normal', i % 5, 1, "
                "1700000000, 1700000000, 'bench' FROM n");
        run_sql(connection, "INSERT INTO user_state SELECT id, 'visible' FROM users");
        // The values derive from the rowid, so a rebuilt database has the same spread even though
        // its ids are random. Rowid 20 gets 20 downloads, 20 uploads and a last_seen of 0, as
        // every tenth row does, while rowid 21 gets a last_seen of 1700000021.
        run_sql(connection,
                "INSERT INTO user_link_sync (user_id, downloads, uploads, last_ipv4, "
                "last_seen, created, created_by, last_set_by, credential_encoding) SELECT id, "
                "rowid % 97, rowid % 89, rowid * 7919, CASE WHEN rowid % 10 = 0 THEN 0 ELSE "
                "1700000000 + rowid END, created_at, created_by, created_by, 'raw' FROM users");
        run_sql(connection, "INSERT INTO registration_presence SELECT id, 1 FROM users");
        run_sql(connection, "INSERT INTO point_accounts SELECT id, rowid % 1000, "
                            "'2024-01-01T00:00:00.000Z' FROM users");
        // Dividing by 100.0 keeps the fraction, since an integer division would give 0 throughout.
        // Rowid 250 gets 0.5; only 100 different values occur, so many accounts tie.
        run_sql(connection,
                "INSERT INTO user_online_rates SELECT id, (rowid % 100) / 100.0, rowid % 2, "
                "1700000000 + rowid FROM users");
        run_sql(connection, "COMMIT");
      });
  return path;
}

void list_pages(benchmark::State& state, RegisteredUserListRequest request) {
  // The handle is opened once, without the migration, and the unchanged request is reused, so
  // every iteration asks for the same page.
  const Database db = Database::without_migration(listing_database());
  for (auto _ : state) {
    auto page = kestrum::list_registered_users(db, request);
    if (!page) {
      state.SkipWithError(kestrum::error_debug(page.error()).c_str());
      // A loop left through SkipWithError has to be ended by hand, so the first failed page ends
      // the benchmark.
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

RegisteredUserListRequest listing_page(ListingDirection direction, std::string sort_key) {
  RegisteredUserListRequest request;
  request.page_size = 50;
  request.direction = direction;
  request.sort_key = std::move(sort_key);
  return request;
}

void NameOrderFirstPage(benchmark::State& state) {
  list_pages(state, listing_page(ListingDirection::Unsorted, ""));
}
BENCHMARK(NameOrderFirstPage)->Unit(benchmark::kMillisecond);

void NameOrderDeepPage(benchmark::State& state) {
  RegisteredUserListRequest request = listing_page(ListingDirection::Unsorted, "");
  // The appended NUL makes the smallest key above "user8", so in byte order the cursor lies
  // between "user8" and "user80". Of the 100,000 keys, 77,779 sort below it: 11,111 for each
  // leading digit from 1 to 7, then "user100000" and "user8" itself.
  request.cursor = std::string("user8") + '\0';
  list_pages(state, std::move(request));
}
BENCHMARK(NameOrderDeepPage)->Unit(benchmark::kMillisecond);

void NameSearch(benchmark::State& state) {
  RegisteredUserListRequest request = listing_page(ListingDirection::Unsorted, "");
  // The text occurs in 111 names: User777, User7770 to User7779 and User77700 to User77799, which
  // is more than two pages of matches.
  request.search = "er777";
  list_pages(state, std::move(request));
}
BENCHMARK(NameSearch)->Unit(benchmark::kMillisecond);

void RateSortFirstPage(benchmark::State& state) {
  list_pages(state, listing_page(ListingDirection::Descending, "rate"));
}
BENCHMARK(RateSortFirstPage)->Unit(benchmark::kMillisecond);

void VisitSortDeepOffset(benchmark::State& state) {
  RegisteredUserListRequest request = listing_page(ListingDirection::Ascending, "visit");
  // For this sort the cursor is a decimal row offset and not a key, so 90000 leaves 10,000 of the
  // accounts behind it.
  request.cursor = "90000";
  list_pages(state, std::move(request));
}
BENCHMARK(VisitSortDeepOffset)->Unit(benchmark::kMillisecond);

} // namespace
