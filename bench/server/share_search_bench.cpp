// Share catalogue throughput and search latency at one million files. Run by hand
// (`make bench`); nothing asserts on the figures.
//
//   publish   1,000,000 files of 10,000 users (paths with artist and title words in
//             ASCII, full-width and katakana, common extensions), published through the
//             share writer's rounds; files per second.
//   search    typical searches through the search worker (run_share_search_worker with
//             the 10,000 owners logged in to a session registry, its blocking pool and a
//             reply queue of the usual size that a reader empties): p50 and p99 of the
//             time to the first line and to the end frame, and their ratio to the
//             search's statement run directly on a SQLite connection (one statement for
//             the search's whole limit); then the catalogue call alone
//             (build_share_search_query, one page of the search's limit) and the
//             statement without the word index (LIKE over every row) run directly.
//   browse    browses of one user's files through the browse worker: p50 and p99 of the
//             time to the first line and to the end frame (213).
//   memory    resident set size while 16 searches run at once.
//
// Usage: kestrum_share_bench [files]   (default 1000000)
//
//        kestrum_share_bench sessions [S] [F]   (defaults 100 and 2000)
//   publishes as S clients of `kestrum_load --mode share` would after their quiet seconds:
//   each session's F files (kestrum_load's names) as one AddCounts and chunks of 250 files,
//   all queued at once to the real share writer (its queue, scheduler and rounds of weight
//   1000), then a Shutdown. Reports files per second and the writer thread's CPU time per
//   file; under `valgrind --tool=callgrind --toggle-collect=*publish_as_sessions*` the
//   instructions of the publication alone, which machine load does not move.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"
#include "async/watch_value.hpp"
#include "bench/load/share_file_names.hpp"
#include "bench/server/bench_cpu_time.hpp"
#include "bench/server/bench_session_ids.hpp"
#include "bench/server/bench_share_batch.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_registry.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/catalogue/share_trigram_tokenizer.hpp"
#include "shares/search/search_conditions.hpp"
#include "shares/search/share_query_worker.hpp"
#include "shares/search/share_search_query.hpp"
#include "shares/search/share_search_sql.hpp"
#include "shares/writer/share_batch_state.hpp"
#include "shares/writer/share_writer.hpp"
#include "shares/writer/share_writer_batch.hpp"
#include "shares/writer/share_writer_health.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;
using protocol::SearchClause;
using Kind = protocol::SearchClauseKind;

constexpr int kSharingUsers = 10'000;

const std::vector<std::string> kArtists = {
    "beatles", "queen", "madonna", "nirvana", "radiohead", "ｂｌｕｒ", "ｏａｓｉｓ", "スピッツ",
    "ミスチル", "サザン", "ｳﾙﾌﾙｽﾞ", "coldplay", "metallica", "ガッツ", "u2", "abba"};
const std::vector<std::string> kTitles = {
    "love",  "song",   "night", "dream", "live",  "remix", "ｓｕｍｍｅｒ", "ラブ",
    "ソング", "ﾅｲﾄ",  "heart", "world", "rain",  "fire",  "winter",       "ドリーム",
    "blue",  "yellow", "star",  "road",  "angel", "ghost", "moon",         "sun"};
const std::vector<std::string> kExtensions = {".mp3", ".mp3", ".mp3", ".ogg", ".flac", ".wma"};

struct WorkerTimes {
  double first_ms = 0;
  double end_ms = 0;
  std::size_t lines = 0;
};

// Empties the reply queue as a session's writer would, noting when the first frame and
// the end frame (`end_type`: 202 or 213) arrive.
boost::asio::awaitable<void> read_replies(std::shared_ptr<ShareReplyQueue> replies,
                                          Clock::time_point start, WorkerTimes* times,
                                          std::uint16_t end_type) {
  for (;;) {
    auto frame = co_await replies->pop();
    if (!frame) {
      co_return;
    }
    const double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // An item holds one frame or several back to back.
    std::string_view bytes = frame->view();
    while (const auto packed = protocol::next_packed_frame(bytes)) {
      if (times->lines == 0 && packed->message_type != end_type) {
        times->first_ms = at;
      }
      if (packed->message_type == end_type) {
        times->end_ms = at;
        if (times->lines == 0) {
          times->first_ms = at; // no result: the end frame is the first line
        }
        co_return;
      }
      ++times->lines;
    }
  }
}

// Runs one worker (`start(job)` gives its task) with a reader that empties its queue.
template <class Start>
WorkerTimes run_worker(boost::asio::io_context& io, const ShareQuerySources& sources,
                       const ShareQueryRequester& requester, std::uint16_t end_type, Start start) {
  auto replies = std::make_shared<ShareReplyQueue>(io.get_executor(), kShareReplyQueueCapacity);
  ShareQueryJob job{sources, requester, ShareQueryLimits{}, replies, nullptr};
  WorkerTimes times;
  const auto started = Clock::now();
  boost::asio::co_spawn(io, start(std::move(job)), boost::asio::detached);
  boost::asio::co_spawn(io, read_replies(replies, started, &times, end_type), boost::asio::detached);
  io.run();
  io.restart();
  return times;
}

WorkerTimes run_worker_search(boost::asio::io_context& io, const ShareQuerySources& sources,
                              const ShareQueryRequester& requester,
                              const std::vector<SearchClause>& clauses) {
  return run_worker(
      io, sources, requester, protocol::wire(protocol::MessageType::SearchEnd),
      [&clauses](ShareQueryJob job) { return run_share_search_worker(std::move(job), clauses); });
}

WorkerTimes run_worker_browse(boost::asio::io_context& io, const ShareQuerySources& sources,
                              const ShareQueryRequester& requester, const std::string& target) {
  return run_worker(
      io, sources, requester, protocol::wire(protocol::MessageType::BrowseEnd),
      [&target](ShareQueryJob job) { return run_share_browse_worker(std::move(job), target); });
}

std::size_t resident_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      return static_cast<std::size_t>(std::stoull(line.substr(std::string(key).size())));
    }
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The catalogue reads of a worker's search alone, page by page with the worker's page
// sizes and cursor (no owners, lines or queue): the part of the worker's time that is
// SQL, statement restarts included.
std::size_t run_worker_pages(const ShareStorage& storage, const std::vector<SearchClause>& clauses,
                             std::uint64_t watermark, std::uint64_t limit) {
  std::uint64_t cursor = 0;
  std::uint64_t page_rows = kShareQueryPageRows;
  std::size_t rows = 0;
  while (rows < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(limit - rows, page_rows);
    page_rows = kShareQueryMaxPageRows;
    auto page = build_share_search_query(storage, "bench", clauses, cursor, watermark, want);
    if (!page || page->rows.empty()) {
      break;
    }
    rows += page->rows.size();
    if (page->rows.size() < want || !page->next_cursor) {
      break;
    }
    cursor = static_cast<std::uint64_t>(*page->next_cursor);
  }
  return rows;
}

// The statement run directly on a connection: prepare, bind, step every row.
std::size_t run_direct(sqlite3* db, const ShareSearchSql& sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.text.c_str(), static_cast<int>(sql.text.size()), &statement, nullptr);
  int index = 0;
  for (const auto& parameter : sql.parameters) {
    ++index;
    if (const auto* number = std::get_if<std::int64_t>(&parameter)) {
      sqlite3_bind_int64(statement, index, *number);
    } else if (const auto* text = std::get_if<std::string>(&parameter)) {
      sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    } else {
      const auto& blob = std::get<ShareSqlBlob>(parameter).bytes;
      sqlite3_bind_blob(statement, index, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    }
  }
  std::size_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
  }
  sqlite3_finalize(statement);
  return rows;
}

// kestrum_load's file `file` of client `client` (its share mode), as a path.
std::string load_client_file(std::size_t client, std::size_t file, std::size_t files) {
  const bench::ShareFile shared = bench::share_file(client, file, files);
  return shared.directory + shared.name;
}

// The writer's part of the share mode of kestrum_load: every request queued before the
// writer starts, so its thread does nothing but the rounds. Answers the writer's CPU seconds.
__attribute__((noinline)) double publish_as_sessions(ShareWriterParams params) {
  const double before = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const ShareWriterOutcome outcome = run_share_writer(std::move(params));
  if (!outcome) {
    fmt::print(stderr, "publish failed at {}\n", outcome.error().step);
    std::exit(1);
  }
  return bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - before;
}

int run_sessions(std::size_t sessions, std::size_t files) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-share-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto storage = open_share_storage(dir / "shares.sqlite").value();
  auto watch = std::make_shared<WatchValue<ShareStorageState>>(std::nullopt);
  auto [sender, receiver] = make_share_writer_queue();
  ShareWriterParams params{.storage = storage,
                           .shared = {},
                           .observer = nullptr,
                           .round_budget = kShareRoundBudget,
                           .queue = std::move(receiver),
                           .report = std::nullopt,
                           .clock = unix_millis_now,
                           .connection_hook = {}};
  if (const char* budget = std::getenv("KESTRUM_SHARE_BENCH_ROUND_BUDGET")) {
    params.round_budget = std::stoul(budget);
  }
  // Settings to try on the writer connection before it starts, e.g. "PRAGMA secure_delete=OFF".
  if (const char* sql = std::getenv("KESTRUM_SHARE_BENCH_WRITER_SQL")) {
    params.connection_hook = [text = std::string(sql)](ShareConnection& connection) {
      if (!connection.connection().exec(text)) {
        fmt::print(stderr, "KESTRUM_SHARE_BENCH_WRITER_SQL failed\n");
        std::exit(1);
      }
    };
  }
  params.shared.health = std::make_shared<ShareWriterHealth>(storage.health(), watch);
  constexpr std::size_t kChunk = 250;
  for (std::size_t client = 0; client < sessions; ++client) {
    SessionId id;
    id.bytes[15] = static_cast<std::uint8_t>(client);
    id.bytes[14] = static_cast<std::uint8_t>(client >> 8);
    const SessionHandle session{id, 1};
    (void)params.shared.sessions->register_session_entry(session);
    const ShareOwnerKey owner = make_share_owner_key(fmt::format("client{}", client));
    SpoolEntries entries;
    entries.reserve(files);
    std::int64_t bytes = 0;
    for (std::size_t file = 0; file < files; ++file) {
      SpoolAddEntry entry;
      entry.file_name = load_client_file(client, file, files);
      entry.size = 3'000'000 + static_cast<std::int64_t>(file % 5'000'000);
      entry.audio = ShareAudioFigures{128, 44100, 180};
      bytes += entry.size;
      entries.emplace_back(std::move(entry));
    }
    sender.push(ShareWriterRequest{std::nullopt, share_command::AddCounts{{}, session,
                                                                           static_cast<std::int64_t>(files), bytes}});
    auto shared = std::make_shared<const SpoolEntries>(std::move(entries));
    for (std::size_t start = 0; start < files; start += kChunk) {
      sender.push(ShareWriterRequest{
          std::nullopt, share_command::PublishChunk{owner, shared, session, start, std::min(files, start + kChunk)}});
    }
  }
  sender.push(ShareWriterRequest{std::nullopt, share_command::Shutdown{}});
  const auto started = Clock::now();
  double cpu = 0;
  std::thread writer([&params, &cpu] { cpu = publish_as_sessions(std::move(params)); });
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto published = static_cast<std::uint64_t>(storage.share_watermark().value());
  fmt::print("sessions: {} files of {} sessions in {:.3f} s, {:.0f} files/s; writer cpu {:.3f} s, {:.2f} us/file\n",
             published, sessions, seconds, static_cast<double>(published) / seconds, cpu,
             cpu / static_cast<double>(published) * 1e6);
  storage.close();
  std::filesystem::remove_all(dir);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "sessions") {
    return run_sessions(argc > 2 ? std::stoul(argv[2]) : 100, argc > 3 ? std::stoul(argv[3]) : 2000);
  }
  const long files = argc > 1 ? std::stol(argv[1]) : 1'000'000;
  const int per_user = static_cast<int>(std::max<long>(1, files / kSharingUsers));
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kestrum-share-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "shares.sqlite";

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto storage = open_share_storage(path).value();
  bench::BenchShareBatch batch(storage);

  SessionRegistry registry;
  std::vector<SessionHandle> owners;
  owners.reserve(kSharingUsers);
  for (int user = 0; user < kSharingUsers; ++user) {
    owners.push_back(bench::log_in_numbered(registry, fmt::format("user{}", user),
                                            static_cast<std::uint32_t>(user)));
  }
  ShareQueryRequester requester;
  requester.handle = bench::log_in_numbered(registry, "bench", kSharingUsers);
  requester.nick = "bench";
  requester.data_port = 6699;

  // Publish: each user's files as one chunk; rounds of ten users (weight about 1000).
  std::mt19937 random(7);
  const auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[random() % from.size()];
  };
  const auto publish_start = Clock::now();
  std::vector<ShareWriterRequest> round;
  for (int user = 0; user < kSharingUsers; ++user) {
    std::vector<SpoolOperation> entries;
    entries.reserve(static_cast<std::size_t>(per_user));
    for (int i = 0; i < per_user; ++i) {
      SpoolAddEntry entry;
      entry.file_name = fmt::format("C:\\music\\{}\\{} {} {}{}", pick(kArtists), pick(kArtists),
                                    pick(kTitles), i, pick(kExtensions));
      entry.size = 3'000'000 + i;
      entry.audio = ShareAudioFigures{128, 44100, 200};
      entries.emplace_back(std::move(entry));
    }
    auto shared = std::make_shared<const SpoolEntries>(std::move(entries));
    const std::size_t end = shared->size();
    round.push_back(ShareWriterRequest{
        std::nullopt, share_command::PublishChunk{make_share_owner_key(fmt::format("user{}", user)),
                                                  std::move(shared), owners[static_cast<std::size_t>(user)], 0, end}});
    if (round.size() == 10 || user + 1 == kSharingUsers) {
      auto outcome = apply_share_batch(batch.context, round);
      if (!outcome) {
        fmt::print(stderr, "publish failed at {}\n", outcome.error().step);
        return 1;
      }
      round.clear();
    }
  }
  const double publish_seconds = std::chrono::duration<double>(Clock::now() - publish_start).count();
  // close() waits for every connection, the writer's too.
  batch.connection.reset();
  const auto watermark = static_cast<std::uint64_t>(storage.share_watermark().value());
  fmt::print("publish: {} files in {:.2f} s, {:.0f} files/s\n", watermark, publish_seconds,
             static_cast<double>(watermark) / publish_seconds);

  struct Query {
    const char* name;
    std::vector<SearchClause> clauses;
  };
  const std::vector<Query> queries = {
      {"one common word", {{.kind = Kind::FilenameContains, .text = "love"}}},
      {"two words", {{.kind = Kind::FilenameContains, .text = "queen night"}}},
      {"rare word", {{.kind = Kind::FilenameContains, .text = "zzzrare"}}},
      {"katakana word", {{.kind = Kind::FilenameContains, .text = "ソング"}}},
      {"TYPE", {{.kind = Kind::FilenameContains, .text = "song"}, {.kind = Kind::Type, .text = "mp3"}}},
      {"EXCLUDES",
       {{.kind = Kind::FilenameContains, .text = "love"}, {.kind = Kind::FilenameExcludes, .text = "live"}}},
      {"MAX_RESULTS 100",
       {{.kind = Kind::FilenameContains, .text = "dream"}, {.kind = Kind::MaxResults, .value = 100, .text = {}}}},
  };
  // The word index's tokenizer must be known to every connection that reads it.
  Connection direct_connection = Connection::open(path, SQLITE_OPEN_READONLY).value();
  if (!register_share_trigram_tokenizer(direct_connection)) {
    fmt::print(stderr, "the word index's tokenizer did not register\n");
    return 1;
  }
  sqlite3* direct = direct_connection.native_handle();
  constexpr int kRuns = 100;

  boost::asio::io_context io;
  BlockingPool pool(16);
  const ShareQuerySources sources{storage, &registry, &pool};
  for (const Query& query : queries) {
    const SplitSearch split = split_search_conditions(query.clauses);
    std::uint64_t limit = ShareQueryLimits{}.search_results;
    for (const auto& clause : query.clauses) {
      if (clause.kind == Kind::MaxResults) {
        limit = std::min<std::uint64_t>(clause.value, limit);
      }
    }
    const auto sql = build_share_search_sql("bench", split.clauses, 0, watermark, limit).value();
    std::vector<double> first;
    std::vector<double> end;
    std::vector<double> plain;
    std::vector<double> paged;
    std::size_t lines = 0;
    for (int run = 0; run < kRuns; ++run) {
      const WorkerTimes times = run_worker_search(io, sources, requester, split.clauses);
      first.push_back(times.first_ms);
      end.push_back(times.end_ms);
      lines = times.lines;
      auto start = Clock::now();
      (void)run_direct(direct, sql);
      plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      start = Clock::now();
      (void)run_worker_pages(storage, split.clauses, watermark, limit);
      paged.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    fmt::print("worker {:<16} lines {:>5}  first line p50 {:7.2f} ms p99 {:7.2f} ms  end p50 {:7.2f} ms "
               "p99 {:7.2f} ms  direct p50 {:7.2f} ms  ratio end/direct {:.2f}  its pages alone p50 {:7.2f} ms\n",
               query.name, lines, percentile(first, 0.5), percentile(first, 0.99), percentile(end, 0.5),
               percentile(end, 0.99), percentile(plain, 0.5),
               percentile(end, 0.5) / std::max(percentile(plain, 0.5), 1e-6), percentile(paged, 0.5));
  }

  {
    // Browses of one user's files (all of them: under the browse limit) through the
    // browse worker, a different user each run.
    std::vector<double> first;
    std::vector<double> end;
    std::size_t lines = 0;
    for (int run = 0; run < 10 * kRuns; ++run) {
      const WorkerTimes times = run_worker_browse(
          io, sources, requester, fmt::format("user{}", (run * 37) % kSharingUsers));
      first.push_back(times.first_ms);
      end.push_back(times.end_ms);
      lines = times.lines;
    }
    fmt::print("worker browse           lines {:>5}  first line p50 {:7.2f} ms p99 {:7.2f} ms  end p50 {:7.2f} ms "
               "p99 {:7.2f} ms\n",
               lines, percentile(first, 0.5), percentile(first, 0.99), percentile(end, 0.5), percentile(end, 0.99));
  }

  for (const Query& query : queries) {
    const SplitSearch split = split_search_conditions(query.clauses);
    std::uint64_t limit = 10'000;
    for (const auto& clause : query.clauses) {
      if (clause.kind == Kind::MaxResults) {
        limit = clause.value;
      }
    }
    const auto sql = build_share_search_sql("bench", split.clauses, 0, watermark, limit).value();
    const auto scan_sql =
        build_share_search_sql("bench", split.clauses, 0, watermark, limit, ShareSearchPlan::Scan)
            .value();
    std::vector<double> ours;
    std::vector<double> plain;
    std::vector<double> scan;
    std::size_t rows = 0;
    for (int run = 0; run < kRuns; ++run) {
      auto start = Clock::now();
      auto page = build_share_search_query(storage, "bench", split.clauses, 0, watermark, limit);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!page) {
        fmt::print(stderr, "search {} failed at {}\n", query.name, page.error().step);
        return 1;
      }
      rows = page->rows.size();
      start = Clock::now();
      (void)run_direct(direct, sql);
      plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (run % 10 == 0) {
        start = Clock::now();
        (void)run_direct(direct, scan_sql);
        scan.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    fmt::print("search {:<16} rows {:>5}  p50 {:8.2f} ms  p99 {:8.2f} ms  direct p50 {:8.2f} ms  "
               "ratio {:.2f}  without index p50 {:8.2f} ms\n",
               query.name, rows, percentile(ours, 0.5), percentile(ours, 0.99),
               percentile(plain, 0.5), percentile(ours, 0.5) / std::max(percentile(plain, 0.5), 1e-6),
               percentile(scan, 0.5));
  }

  const std::size_t before = resident_kib("VmRSS:");
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&storage, &queries, t, watermark] {
      const SplitSearch split = split_search_conditions(queries[static_cast<std::size_t>(t) % queries.size()].clauses);
      for (int i = 0; i < 5; ++i) {
        (void)build_share_search_query(storage, "bench", split.clauses, 0, watermark, 10'000);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  fmt::print("memory: rss before {} KiB, peak {} KiB with 16 concurrent searches\n", before,
             resident_kib("VmHWM:"));

  storage.close();
  std::filesystem::remove_all(dir);
  return 0;
}
