// The backup registry between two linked servers: 100,000 records (5,000 owners, 10,000
// devices, 10,000 objects, 75,000 fragments) walked by the link dump, framed, read back
// and merged into an empty registry in one transaction, as a new link moves them. Each
// run starts from a fresh target. Run by hand; nothing asserts on the figures.
//
// Usage: kestrum_vwb_link_records_bench [runs]   (default 3)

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
#include "vwb/database/registry_open.hpp"
#include "vwb/link/link_dump_cursor.hpp"
#include "vwb/link/link_record_apply.hpp"
#include "vwb/link/link_record_codec.hpp"

namespace {

using kestrum::bench::must;

using Clock = std::chrono::steady_clock;

using kestrum::bench::kNow;
// Passed to vwb_record_link_frames as the size limit of a frame body. The limit is fixed, so the
// framing of a given record set does not vary between runs.
constexpr std::uint64_t kMaxBody = 65000;

// Rows are written parents first, with explicit ids for owners, devices and objects, so each later
// INSERT can compute its references by arithmetic instead of looking them up. Changing a row count
// or an id formula means changing the statements that refer to it.
void populate_link_records(kestrum::Connection& connection) {
  const std::string now = std::to_string(kNow);
  must(connection.exec("BEGIN"), "begin");
  // The recursive step stops at i = 4999, so n yields 0 to 4999 and the owners get ids 1 to 5000.
  // last_seen_at steps back one second per owner, at most 4,999 seconds before kNow.
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "4999) INSERT INTO backup_owners (id, username_key, owner_key, "
                       "last_seen_at, created_at, sync_revision) SELECT i + 1, 'user' || i, "
                       "randomblob(32), " +
                       now + " - i, 1, 1000 + i FROM n"),
       "owners");
  // Integer division gives each owner two devices: i = 0 and 1 go to owner 1, i = 9998 and 9999 to
  // owner 5000.
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "9999) INSERT INTO backup_devices (id, owner_id, pc_id, provided_bytes, "
                       "online_rate, rate_online, rate_updated_at, storage_seen_at, created_at, "
                       "sync_revision) SELECT i + 1, i / 2 + 1, randomblob(16), 1000000000, 0.5, "
                       "0, 1, " +
                       now + ", 1, 2000 + i FROM n"),
       "devices");
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "9999) INSERT INTO backup_objects (id, owner_id, object_key, kind, pc_id, "
                       "size_bytes, required_count, created_at, sync_revision) SELECT i + 1, i / "
                       "2 + 1, randomblob(16), 'private', randomblob(16), 10000000, 5, 1, 3000 + "
                       "i FROM n"),
       "objects");
  // i / 15 + 1 gives 15 fragments to each of objects 1 to 5000; objects 5001 to 10000 get none.
  // The device formula steps by two, so the fragments of one object land on 15 different devices
  // of 15 different owners: object 1 uses devices 3, 5, ... 31, and object 5000 wraps round to 1,
  // 3, ... 29.
  must(connection.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                       "74999) INSERT INTO backup_fragments (object_id, fragment_index, "
                       "device_id, size_bytes, merkle_root, created_at, earned_bytes, "
                       "sync_revision) SELECT i / 15 + 1, i % 15, (i / 15 * 2 + 2 + (i % 15) * 2) "
                       "% 10000 + 1, 1000000, randomblob(32), 1, 1000000, 4000 + i FROM n"),
       "fragments");
  must(connection.exec("COMMIT"), "commit");
}

struct Phases {
  double dump_ms = 0;
  double encode_ms = 0;
  double decode_ms = 0;
  double apply_ms = 0;
  // Counted after the dump, before framing or merging.
  std::size_t records = 0;
};

Phases one_run(const std::filesystem::path& source_file, const std::filesystem::path& target_root) {
  auto source = kestrum::open_vwb_connection(kestrum::VwbBackupDatabase(source_file));
  const auto target_database = kestrum::VwbBackupDatabase::in_data_root(target_root);
  // The registry is opened in the target root before a plain connection to the same database is
  // taken below. If the source failed to open, this call is skipped.
  if (!source || !kestrum::open_vwb_registry({target_database, target_root / "main.sqlite", kNow, {}})) {
    throw std::runtime_error("open");
  }
  auto target = kestrum::open_vwb_connection(target_database);
  if (!target) {
    throw std::runtime_error("target");
  }
  Phases phases;
  std::vector<kestrum::VwbLinkRecord> records;
  // Reserved before the clock starts, so growing the vector for the expected 100,000 records is
  // not charged to the dump.
  records.reserve(100'001);
  auto start = Clock::now();
  kestrum::VwbLinkDumpCursor cursor;
  // The cursor carries the position from call to call. must unwraps the outer result, and an empty
  // inner value ends the walk.
  while (auto next = must(kestrum::vwb_records::next_link_dump_record(*source, cursor), "dump")) {
    records.push_back(std::move(*next));
  }
  phases.dump_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  phases.records = records.size();

  start = Clock::now();
  std::vector<kestrum::protocol::Frame> frames;
  frames.reserve(records.size());
  for (const auto& record : records) {
    for (auto& frame : kestrum::vwb_record_link_frames(record, kMaxBody)) {
      frames.push_back(std::move(frame));
    }
  }
  phases.encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  start = Clock::now();
  std::vector<kestrum::VwbLinkRecord> received;
  received.reserve(frames.size());
  for (const auto& frame : frames) {
    auto line = kestrum::decode_vwb_link_8042(frame.payload.view());
    if (!line) {
      throw std::runtime_error("decode");
    }
    // Each frame has to decode to one whole record; std::get throws if the line holds another
    // alternative.
    received.push_back(std::get<kestrum::VwbLinkRecord>(std::move(*line)));
  }
  phases.decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  start = Clock::now();
  auto transaction = must(kestrum::RecordTransaction::begin(*target, kNow), "begin");
  bool joined = false;
  for (const auto& record : received) {
    // Both cutoffs derive from kNow rather than the wall clock, so the seeded ages mean the same
    // whenever the bench runs.
    const auto outcome = must(kestrum::vwb_records::apply_link_record(
                                  transaction, record, kNow - kestrum::kLinkStaleSeconds,
                                  kNow - kestrum::kLinkSupersededSeconds, joined),
                              "apply");
    // Once one record reports a ledger change, joined stays true and is passed to every later
    // apply call, so the record order matters.
    joined = joined || outcome.ledger_changed;
  }
  (void)must(transaction.commit(), "commit");
  // Taken after the commit, so the apply figure includes writing the transaction out.
  phases.apply_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return phases;
}

} // namespace

int main(int argc, char** argv) {
  const int runs = kestrum::bench::count_argument(argc, argv, 1, 3);
  const auto folder = std::filesystem::temp_directory_path() / "kestrum-vwb-link-records-bench";
  // Seeded once; the runs all dump this same source, each into its own target folder.
  const auto seeded =
      kestrum::bench::seeded_vwb_registry(folder, folder / "source", kNow, populate_link_records);
  if (!seeded) {
    return 1;
  }
  const kestrum::VwbBackupDatabase& seed = *seeded;
  std::vector<Phases> all;
  for (int run = 0; run < runs; ++run) {
    const auto target = folder / ("target" + std::to_string(run));
    std::filesystem::create_directories(target);
    all.push_back(one_run(seed.path(), target));
    const Phases& p = all.back();
    // Only the four timed phases count; opening the databases is left out. For example, 100,000
    // records in 2,000 ms print as 50,000 records/s.
    const double total = p.dump_ms + p.encode_ms + p.decode_ms + p.apply_ms;
    std::printf("run %d: %zu records; dump %.1f ms, encode %.1f ms, decode %.1f ms, apply %.1f "
                "ms; %.0f records/s end to end\n",
                run, p.records, p.dump_ms, p.encode_ms, p.decode_ms, p.apply_ms,
                p.records / (total / 1000.0));
  }
  std::filesystem::remove_all(folder);
  return 0;
}
