// Start-up cost of the schema proof: a database holding 100,000 registered accounts
// (each with its state, link-sync, presence and point rows) and 1,000 bans, opened as
// at every start. "CheckpointPass" times the last schema checkpoint alone, inside a
// deferred transaction as the migration runner runs it; "DatabaseOpen" times the whole
// Database::open (connection set-up, ledger check, checkpoint, commit).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/storage/bench_main_database.hpp"
#include "persistence/database/database.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "persistence/schema/schema_checkpoints.hpp"

namespace {

using kestrum::Connection;
using kestrum::Database;
using kestrum::bench::run_sql;

constexpr int kStoredAccounts = 100'000;
constexpr int kBans = 1'000;

// Builds the database once per process, in a folder removed at exit.
const std::filesystem::path& populated_database() {
  // Both benchmarks share this one database. Whichever runs first builds it, before its own timing
  // loop starts.
  static const std::filesystem::path path =
      kestrum::bench::scratch_main_database("kestrum-bench", [](Connection& connection) {
        // This counting prefix yields i from 1 to kStoredAccounts and ends in a space, so that the
        // INSERT can be appended to it directly.
        const std::string ids = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < " +
                                std::to_string(kStoredAccounts) + ") ";
        // Everything up to COMMIT is one transaction, which spares a commit for each insert.
        run_sql(connection, "BEGIN IMMEDIATE");
        run_sql(connection,
                ids + "INSERT INTO users (id, username, username_key, username_key_version, "
                      "password_hash, password_kind, level, enabled, created_at, updated_at, "
                      "created_by) SELECT randomblob(16), 'user' || i, 'user' || i, 1, 'hash', "
                      "'normal', 1, 1, 1700000000, 1700000000, 'bench' FROM n");
        run_sql(connection, "INSERT INTO user_state SELECT id, 'visible' FROM users");
        // Only the columns without a usable default need naming here; SQLite fills the others from
        // the table's definition.
        run_sql(connection,
                "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) "
                "SELECT id, created_at, created_by, created_by FROM users");
        run_sql(connection, "INSERT INTO registration_presence SELECT id, 1 FROM users");
        run_sql(connection, "INSERT INTO point_accounts SELECT id, 10, "
                            "'2024-01-01T00:00:00.000Z' FROM users");
        // The bans count with a query of their own, from 1 to kBans, and their names "user1" to
        // "user1000" are also names of stored accounts.
        run_sql(connection,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                "< " +
                    std::to_string(kBans) +
                    ") INSERT INTO ban_entries SELECT randomblob(16), 'user' || i, NULL, "
                    "'2024-01-01T00:00:00.000Z', NULL, 'bench' FROM n");
        // This reads the ids back from ban_entries because randomblob chose them inside the
        // previous statement.
        run_sql(connection, "INSERT INTO ban_link_sync (ban_id) SELECT id FROM ban_entries");
        run_sql(connection, "COMMIT");
      });
  return path;
}

void CheckpointPass(benchmark::State& state) {
  // Opening without the migration and connecting once, both ahead of the loop, leave only the
  // transaction and the checkpoint in the measured time.
  const Database db = Database::without_migration(populated_database());
  auto connection = db.open_connection();
  if (!connection) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    // The transaction belongs to the loop body, so its lifetime is one pass and the next pass
    // begins its own; SQLite does not nest BEGIN. A deferred one takes no lock until the first
    // statement that reads or writes.
    auto transaction = kestrum::Transaction::deferred(*connection);
    auto checked = kestrum::verify_schema_checkpoint(*connection, kestrum::kLastSchemaCheckpoint);
    if (!checked) {
      state.SkipWithError(kestrum::error_debug(checked.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(transaction);
  }
}
// The fixed count replaces the library's search for a suitable number of iterations, so a run
// makes 20 passes however long one takes.
BENCHMARK(CheckpointPass)->Unit(benchmark::kMillisecond)->Iterations(20);

void DatabaseOpen(benchmark::State& state) {
  // The first call builds and migrates the file, so the timed opens below meet a schema that is
  // already up to date.
  const auto& path = populated_database();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so closing the database counts towards
    // the time as well as opening it.
    auto opened = Database::open(path);
    if (!opened) {
      state.SkipWithError(kestrum::error_debug(opened.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(DatabaseOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
