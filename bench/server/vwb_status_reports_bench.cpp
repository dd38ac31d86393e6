// The status reports the backup registry sends after one binding change: 1,000 bound
// sessions, each serving its own device (10 fragments held for the next owner), every one
// sent its 9331 through its outbox. Each report computes its device's allowance over all
// the other devices as holder candidates (read once for the pass), as the registry does
// under its lock. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_vwb_status_reports_bench [runs]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench_arguments.hpp"
#include "bench_vwb_registry.hpp"
#include "bench_vwb_sessions.hpp"
#include "vwb/database/registry_open.hpp"
#include "vwb/registry/status_reports.hpp"

namespace {

using kestrum::bench::must;

using Clock = std::chrono::steady_clock;

using kestrum::bench::kNow;
constexpr int kReportedSessions = 1'000;

// Owner i + 1 has device i + 1 for PC i, offering 10 MB, online at rate 0.5, holding 10
// fragments of 1,000 bytes of owner i's private unit.
void populate_status_reports(kestrum::Connection& connection) {
  must(connection.exec("BEGIN"), "begin");
  kestrum::bench::seed_vwb_owners_with_devices(connection, kReportedSessions);
  kestrum::bench::seed_vwb_private_units(connection, kReportedSessions, 10000);
  must(connection.exec(
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
           "INSERT INTO backup_fragments (object_id, fragment_index, device_id, size_bytes, "
           "merkle_root, created_at, earned_bytes) SELECT i / 10 + 1, i % 10, "
           "(i / 10 + 1) % 1000 + 1, 1000, randomblob(32), 1, 1000 FROM n"),
       "fragments");
  must(connection.exec("COMMIT"), "commit");
}

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 5);
  const auto folder = std::filesystem::temp_directory_path() / "kestrum-vwb-status-bench";
  const auto seeded =
      kestrum::bench::seeded_vwb_registry(folder, folder, kNow, populate_status_reports);
  if (!seeded) {
    return 1;
  }
  const kestrum::VwbBackupDatabase& database = *seeded;

  const kestrum::bench::VwbBenchSources sources;
  const kestrum::VwbRegistryContext call = kestrum::bench::vwb_bench_context(database.path(), kNow, &sources);
  kestrum::bench::VwbBenchSessions sessions(kReportedSessions, 10'000'000);
  kestrum::VwbRegistryTables& state = sessions.state;
  // The change: the last device was not served before.
  kestrum::VwbBindingSnapshot before = kestrum::session_binding_snapshot(state.table);
  before.pop_back();

  std::vector<double> times;
  std::size_t delivered = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    kestrum::send_status_reports_if_changed(state, call, before, std::nullopt);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    delivered = sessions.drain();
  }
  std::sort(times.begin(), times.end());
  std::printf("status reports to %d bound sessions after one binding change: median %.1f ms, "
              "min %.1f ms, max %.1f ms (%d runs, %zu reports a run)\n",
              kReportedSessions, times[times.size() / 2], times.front(), times.back(), runs,
              delivered);
  std::filesystem::remove_all(folder);
  return 0;
}
