// One owner pass of the backup registry (upkeep, the catalog-upload prune and the due
// clears, in one write transaction, as the registry runs it while it holds its lock) over
// 10,000 owners, 20,000 devices and 200,000 fragments (or the number given), then the
// whole pass as the registry runs it (`VwbRegistry::run_owner_pass`, with its in-memory
// steps, no bound session and the server storage participant off): the time of that
// call is the time the registry lock is held. Each run starts from a fresh copy of the same
// registry file. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_vwb_owner_pass_bench [runs [fragments]]   (default 5, 200000)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_arguments.hpp"
#include "bench_vwb_registry.hpp"
#include "bench_vwb_sessions.hpp"
#include "vwb/database/registry_open.hpp"
#include "vwb/records/catalogs.hpp"
#include "vwb/records/owner_upkeep.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace {

using kestrum::bench::must;

using Clock = std::chrono::steady_clock;

using kestrum::bench::kNow;
constexpr int kBackupOwners = 10'000;
int fragments_seeded = 200'000;

// 10,000 owners (every tenth an older record of another user, due for a clear; every
// fiftieth, not in the seen list, unseen for 100 days), two devices each, 20,000 objects of
// 10 fragments each on the devices of the next owners (every tenth fragment decaying since
// 91 days, every twentieth absent since 95 days), and a share holding per device whose
// share no object carries.
void populate_owner_pass(kestrum::Connection& connection) {
  const std::string now = std::to_string(kNow);
  must(connection.exec("BEGIN"), "begin");
  must(connection.exec(
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
           "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
           "clear_requested_at, clear_due_at) SELECT i + 1, 'user' || (i - i % 10 * (i % 10 = 9)), "
           "randomblob(32), CASE WHEN i % 50 = 1 THEN " +
           now + " - 8640000 ELSE " + now +
           " - i END, 1, CASE WHEN i % 10 = 9 THEN 1 END, CASE WHEN i % 10 = 9 THEN " + now +
           " END FROM n"),
       "owners");
  must(connection.exec(
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
           "INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, online_rate, "
           "rate_online, "
           "rate_updated_at, storage_seen_at, created_at) SELECT i + 1, i / 2 + 1, randomblob(16), "
           "1000000000, 0.5, 0, 1, " +
           now + ", 1 FROM n"),
       "devices");
  must(connection.exec(
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
           "INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, size_bytes, "
           "required_count, created_at) SELECT i + 1, i / 2 + 1, randomblob(16), 'private', "
           "randomblob(16), 10000000, 5, 1 FROM n"),
       "objects");
  must(connection.exec(
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(fragments_seeded - 1) + ") "
           "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
           "merkle_root, created_at, earned_bytes, decay_started_at, absent_at) SELECT i / 10 + 1, "
           "i % 10, (i / 10 * 2 + 2 + (i % 10) * 2) % 20000 + 1, 1000000, randomblob(32), 1, "
           "1000000, "
           "CASE WHEN i % 10 = 3 THEN " +
           now + " - 7862400 END, CASE WHEN i % 20 = 7 THEN " + now + " - 8208000 END FROM n"),
       "fragments");
  must(connection.exec("INSERT INTO backup_share_holders (share_hash, device_id, pc_id, "
                       "earned_bytes, pc_seen_at) "
                       "SELECT randomblob(32), id, pc_id, 0, " +
                       now + " FROM backup_devices"),
       "holders");
  must(connection.exec("COMMIT"), "commit");
}

double one_pass(const std::filesystem::path& file) {
  auto connection = kestrum::open_vwb_connection(kestrum::VwbBackupDatabase(file));
  if (!connection) {
    throw std::runtime_error("connection");
  }
  kestrum::vwb_records::OwnerUpkeepInput input;
  for (std::int64_t id = 1; id <= kBackupOwners; id += 2) {
    input.seen_owner_ids.push_back(id);
  }
  const auto start = Clock::now();
  auto transaction = must(kestrum::RecordTransaction::begin(*connection, kNow), "begin");
  const auto counts = must(kestrum::vwb_records::run_owner_upkeep(
                               transaction, input, kNow - kestrum::vwb_records::kOwnerStaleSeconds,
                               kNow - kestrum::vwb_records::kSupersededStaleSeconds,
                               kestrum::vwb_records::kOwnerStaleSeconds),
                           "upkeep");
  const auto uploads =
      must(kestrum::vwb_records::prune_catalog_uploads(transaction.connection(), {}), "uploads");
  const auto cleared = must(kestrum::vwb_records::run_due_clears(transaction), "clears");
  const auto changes = must(transaction.commit(), "commit");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf(
      "  settled %llu, holders %llu, devices %llu, fragments %llu, owners %llu, uploads %llu, "
      "tombstones %llu, cleared %zu, changes %zu\n",
      static_cast<unsigned long long>(counts.settled_decays),
      static_cast<unsigned long long>(counts.holders_expired),
      static_cast<unsigned long long>(counts.devices_expired),
      static_cast<unsigned long long>(counts.fragments_expired),
      static_cast<unsigned long long>(counts.owners_removed),
      static_cast<unsigned long long>(uploads),
      static_cast<unsigned long long>(counts.tombstones_purged), cleared.size(), changes.size());
  return ms;
}

// The registry's own pass, with no session bound (its in-memory steps are then small).
double one_registry_pass(const std::filesystem::path& file) {
  kestrum::VwbRegistry registry;
  kestrum::VwbRegistryContext call = kestrum::bench::vwb_bench_context(file, kNow);
  call.link_outbox = std::make_shared<kestrum::NoLinkOutbox>();
  const auto start = Clock::now();
  const auto counts = registry.run_owner_pass(call);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!counts) {
    throw std::runtime_error("registry pass: " + counts.error());
  }
  return ms;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 5);
  fragments_seeded = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200'000;
  const auto folder = std::filesystem::temp_directory_path() / "kestrum-vwb-owner-pass-bench";
  const auto seeded = kestrum::bench::seeded_vwb_registry(
      folder, folder / "seed", kNow, [](kestrum::Connection& connection) {
        populate_owner_pass(connection);
        must(connection.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
      });
  if (!seeded) {
    return 1;
  }
  const kestrum::VwbBackupDatabase& seed = *seeded;
  std::vector<double> times;
  std::vector<double> locked;
  for (int run = 0; run < runs; ++run) {
    const auto copy = folder / ("run" + std::to_string(run));
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(seed.path(), copy / kestrum::kVwbBackupFileName);
    times.push_back(one_pass(copy / kestrum::kVwbBackupFileName));
    const auto again = folder / ("registry" + std::to_string(run));
    std::filesystem::create_directories(again);
    std::filesystem::copy_file(seed.path(), again / kestrum::kVwbBackupFileName);
    locked.push_back(one_registry_pass(again / kestrum::kVwbBackupFileName));
  }
  std::sort(times.begin(), times.end());
  std::sort(locked.begin(), locked.end());
  std::printf(
      "owner pass over %d owners, 20000 devices, %d fragments: median %.1f ms, min %.1f ms, "
      "max %.1f ms (%d runs)\n",
      kBackupOwners, fragments_seeded, times[times.size() / 2], times.front(), times.back(), runs);
  std::printf("registry lock held by the whole pass: median %.1f ms, min %.1f ms, max %.1f ms\n",
              locked[locked.size() / 2], locked.front(), locked.back());
  std::filesystem::remove_all(folder);
  return 0;
}
