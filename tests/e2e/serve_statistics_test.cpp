// The statistics route of a running server and the metric worker behind it: buckets
// stored before the start are read back, and a write lock held by another process across
// a minute boundary costs that minute only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <stdlib.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t statistics_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `serve` over `root` with the administration on a port of the system's choosing and the
// shutdown route the tests stop it by.
std::vector<std::string> stoppable_serve_args(const fs::path& root) {
  return {"serve",       "--data-root",     root.string(), "--admin-bind",
          "127.0.0.1:0", "--shutdown-path", "/test/stop"};
}

fs::path statistics_root(const std::string& name) {
  const fs::path root = fs::canonical(fresh_scratch(name)) / "root";
  const auto init = init_data_root(root);
  if (init.exit_code != 0) {
    throw std::runtime_error("init failed: " + init.err);
  }
  return root;
}

// Through the loopback administrator (a loopback peer naming an address literal); `host`
// another name leaves the request without an administrator.
std::string statistics_get(unsigned short port, const std::string& target,
                           const std::string& host = "127.0.0.1") {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: close\r\n\r\n");
}

void statistics_stop(ChildProcess& server, unsigned short port) {
  (void)admin_call(port, "POST", "/test/stop");
  (void)server.wait();
}

TEST(ServeStatistics, BucketsStoredBeforeTheStartAreReadThroughTheRoute) {
  const fs::path root = statistics_root("statistics-route");
  const std::int64_t minute = statistics_unix_now() / 60 * 60 - 600;
  sqlite_exec(root / "main.sqlite",
              "INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, cpu_average, "
              "cpu_maximum, memory_average, memory_maximum, sample_count) VALUES (" +
                  std::to_string(minute) + ", 60, 12.5, 20.0, 1024.0, 2048, 1), (" +
                  std::to_string(minute + 60) + ", 60, 3.0, 3.0, 1024.0, 1024, 1)");
  ChildProcess server(kestrum_binary(), stoppable_serve_args(root), root.parent_path());
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  const unsigned short port = listening_port(server.err_so_far());
  ASSERT_NE(port, 0) << server.err_so_far();

  const std::string day = statistics_get(port, "/api/v1/statistics?range=24h");
  EXPECT_TRUE(day.starts_with("HTTP/1.1 200 ")) << day;
  EXPECT_NE(day.find("{\"range\":\"24h\",\"points\":[{\"bucketStartUtc\":" + std::to_string(minute) +
                     ",\"bucketWidthSeconds\":60,\"cpuAverage\":12.5,\"cpuMaximum\":20.0,"
                     "\"memoryAverage\":1024.0,\"memoryMaximum\":2048,\"sampleCount\":1},"
                     "{\"bucketStartUtc\":" + std::to_string(minute + 60)),
            std::string::npos)
      << day;
  const std::string anonymous = statistics_get(port, "/api/v1/statistics?range=24h", "k");
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401 ")) << anonymous;
  EXPECT_EQ(anonymous.find("bucketStartUtc"), std::string::npos) << anonymous;
  const std::string refused = statistics_get(port, "/api/v1/statistics?range=1d");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_TRUE(refused.ends_with("{\"error\":\"invalid_statistics_query\"}")) << refused;
  statistics_stop(server, port);
}

// The server samples every two seconds here (the stored buckets stay minutes), so the
// boundaries this needs come within seconds: the first sample after the start has no CPU
// figure yet, the next meets the lock, and one after the commit is stored again.
TEST(ServeStatistics, AWriteLockHeldAcrossAMinuteLosesThatMinuteOnly) {
  const fs::path root = statistics_root("statistics-busy");
  ::setenv("KESTRUM_METRIC_SAMPLE_SECONDS", "2", 1);
  ChildProcess server(kestrum_binary(), stoppable_serve_args(root), root.parent_path());
  ::unsetenv("KESTRUM_METRIC_SAMPLE_SECONDS");
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  const unsigned short port = listening_port(server.err_so_far());
  ASSERT_NE(port, 0) << server.err_so_far();
  ASSERT_TRUE(wait_for_err(server, "KESTRUM_METRIC_SAMPLE_INTERVAL variable=KESTRUM_METRIC_SAMPLE_SECONDS "
                                       "seconds=2\n"))
      << server.err_so_far();

  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open((root / "main.sqlite").c_str(), &opened), SQLITE_OK);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder_scope(opened, sqlite3_close);
  sqlite3* holder = opened;
  // The server's own start-up writes may still hold the lock for a moment.
  sqlite3_busy_timeout(holder, 30000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // What was stored before the lock (on a slow start, a sample may have been): the one
  // stored after the commit must come later.
  const std::string before = sqlite_query(
      root / "main.sqlite",
      "SELECT COALESCE(MAX(bucket_start_utc), -1) FROM metric_buckets WHERE bucket_width_seconds=60");
  ASSERT_FALSE(before.empty());
  // The next sample meets the lock past the worker's 5 s busy timeout.
  EXPECT_TRUE(wait_for_err(server, "metric completed-minute lost while the database is busy: ",
                           std::chrono::seconds(60)))
      << server.err_so_far();
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  // Still serving, and a later minute is stored.
  const std::string ready = statistics_get(port, "/api/v1/ready");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 ")) << ready;
  std::string stored;
  for (int attempt = 0; attempt < 90 && stored.empty(); ++attempt) {
    std::this_thread::sleep_for(1s);
    stored = sqlite_query(root / "main.sqlite",
                          "SELECT MIN(bucket_start_utc) FROM metric_buckets WHERE "
                          "bucket_width_seconds=60 AND bucket_start_utc > " + before);
  }
  EXPECT_FALSE(stored.empty()) << server.err_so_far();
  const std::string day = statistics_get(port, "/api/v1/statistics?range=24h");
  EXPECT_NE(day.find("\"bucketStartUtc\":" + stored), std::string::npos) << day;
  statistics_stop(server, port);
}

} // namespace
} // namespace kestrum::e2e
