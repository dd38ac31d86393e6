// The operation log under 16 recording threads: events per second through
// OperationLog::record and the latency of one record (median, p99, max), with the file
// writer and the operations store running as in the server (queue capacity 10000). A
// plain program, run by hand:
//   build/bench/bench/kestrum_operation_log_bench [events-per-thread] [directory]
// The directory (default: a fresh one under /tmp) receives logs/operations.jsonl and the
// store; it is removed at the end when the program made it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "observability/operation_log.hpp"

namespace {

constexpr int kThreads = 16;

}

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int per_thread = argc > 1 ? std::stoi(argv[1]) : 20000;
  const bool own_directory = argc <= 2;
  const std::filesystem::path directory =
      own_directory ? std::filesystem::temp_directory_path() /
                          ("kestrum-oplog-bench-" + std::to_string(::getpid()))
                    : std::filesystem::path(argv[2]);
  std::filesystem::create_directories(directory / "store");
  std::vector<std::vector<std::int64_t>> latencies(kThreads);
  double seconds = 0;
  kestrum::OperationLogHealth health;
  {
    auto started = kestrum::OperationLog::start(
        {kestrum::Database::without_migration(directory / "main.sqlite"), directory / "logs",
         kestrum::kOperationQueueLimit, directory / "store"});
    if (!started) {
      fmt::print(stderr, "operation log did not start: {}\n", kestrum::error_text(started.error()));
      return 1;
    }
    const kestrum::OperationLog log = std::move(*started);
    const kestrum::IpAddress address = kestrum::parse_ip_address("198.51.100.7").value();
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::int64_t>& mine = latencies[static_cast<std::size_t>(t)];
        mine.reserve(static_cast<std::size_t>(per_thread));
        const std::string name = "user" + std::to_string(t);
        for (int i = 0; i < per_thread; ++i) {
          const auto before = Clock::now();
          (void)log.record(kestrum::LoginAccepted{name, "bench client 1.0", address, std::nullopt});
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before)
                             .count());
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    log.shut_down();
    health = log.health();
  }
  std::vector<std::int64_t> all;
  for (const auto& mine : latencies) {
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::ranges::sort(all);
  const auto at = [&all](double q) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))];
  };
  fmt::print("threads {} events {} seconds {:.3f} events/s {:.0f}\n", kThreads, all.size(), seconds,
             static_cast<double>(all.size()) / seconds);
  fmt::print("record latency ns: median {} p99 {} max {}\n", at(0.5), at(0.99), all.back());
  fmt::print("file: written {} dropped {}\n", health.file_written_events,
             health.file_enqueue_dropped_events);
  if (own_directory) {
    std::filesystem::remove_all(directory);
  }
  return 0;
}
