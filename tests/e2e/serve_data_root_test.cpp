// `serve` and its data root through the real binary: the data-root failure lines, the
// lock that keeps a second server off a running server's root, and the orderly end on
// SIGINT and SIGTERM. Every server listens on a free loopback port.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


std::vector<std::string> serve_on(const fs::path& root) {
  return {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"};
}

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

std::string json_line(const std::string& stage, const fs::path& path, const std::string& recovery,
                      const std::string& source) {
  return R"({"stage":")" + stage + R"(","path":")" + path.string() + R"(","recovery":")" +
         recovery + R"(","source":")" + source + "\"}\n";
}

TEST(ServeDataRoot, FailureLines) {
  const std::string runtime_file = "replace the entry with the Kestrum-owned regular file";
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    std::string stage;
    std::string entry; // below the root
    std::string recovery;
    std::string source;
  };
  const Case cases[] = {
      {"sidecar-without-main", [](const fs::path& root) { touch(root / "main.sqlite-wal"); },
       "validate-main-database", "main.sqlite-wal",
       "move the leftover file aside; its main.sqlite is not in this data root",
       "main.sqlite sidecar exists without main.sqlite"},
      {"main-is-directory",
       [](const fs::path& root) { fs::create_directory(root / "main.sqlite"); },
       "validate-runtime-file", "main.sqlite", runtime_file,
       "runtime-owned entry must be a regular non-link file"},
      {"main-is-hard-linked",
       [](const fs::path& root) {
         touch(root / "main.sqlite");
         fs::create_hard_link(root / "main.sqlite", root / "copy.sqlite");
       },
       "validate-runtime-file", "main.sqlite", runtime_file,
       "runtime-owned entry must have one regular non-reparse identity"},
      {"logs-is-a-file", [](const fs::path& root) { touch(root / "logs"); },
       "create-layout-directory", "logs", "correct the path or permissions and retry",
       "File exists"},
  };
  for (const auto& c : cases) {
    const auto scratch = fresh_scratch("data-root-" + c.name);
    const fs::path root = fs::canonical(scratch) / "root";
    fs::create_directory(root);
    c.prepare(root);
    const auto result = run_to_end(kestrum_binary(), serve_on(root), scratch);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.err, json_line(c.stage, root / c.entry, c.recovery, c.source)) << c.name;
  }
}

// Counts the opens of one file from its construction on. The closes are watched too:
// the kernel folds an event into an identical one still unread, and an open followed by
// a close is never identical to the open before it.
class OpenCounter {
public:
  explicit OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      ADD_FAILURE() << "cannot watch " << file << ": " << std::strerror(errno);
    }
  }
  ~OpenCounter() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens seen so far (every event of a finished opener is queued already).
  int opens() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) {
        return opens_;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opens_ += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

private:
  int fd_ = -1;
  int opens_ = 0;
};

TEST(ServeDataRoot, SecondServerMeetsTheLockAfterAboutFiveSeconds) {
  const auto scratch = fs::canonical(fresh_scratch("data-root-lock"));
  const fs::path root = scratch / "root"; // created by the first server
  fs::create_directories(scratch / "first");
  fs::create_directories(scratch / "second");

  ChildProcess first(kestrum_binary(), serve_on(root), scratch / "first");
  ASSERT_TRUE(wait_for_err(first, kVersionLine)) << first.err_so_far();

  // Every attempt on the lock opens the lock file; the first server holds it open and
  // does not open it again.
  OpenCounter attempts(root / ".kestrum.lock");
  const auto started = std::chrono::steady_clock::now();
  const auto second = run_to_end(kestrum_binary(), serve_on(root), scratch / "second");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            json_line("acquire-data-root-lock", root,
                      "close the other Kestrum process or correct data-root permissions",
                      "data root is already locked: " + root.string()));
  // The five seconds count from the first attempt, which comes after the start.
  EXPECT_GE(waited, 5s);
  // Attempts 250 ms apart or more, the last one once five seconds have passed since the
  // first: at most 21. A slow machine can only make them fewer; one that tries for
  // longer than five seconds, or without a pause, makes them more.
  const int opened = attempts.opens();
  EXPECT_GE(opened, 2);
  EXPECT_LE(opened, 21);

  first.signal(SIGINT);
  const auto ended = first.wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(without_incidental_lines(ended.err),
            listening_line(listening_port(ended.err)) + kVersionLine);

  // The lock went with the first server: a new one starts at once.
  ChildProcess third(kestrum_binary(), serve_on(root), scratch / "second");
  ASSERT_TRUE(wait_for_err(third, kVersionLine)) << third.err_so_far();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait().exit_code, 0);
}

TEST(ServeDataRoot, StartsOnANewRootAndEndsCleanlyOnSigint) {
  const auto scratch = fs::canonical(fresh_scratch("data-root-new"));
  const fs::path root = scratch / "root";

  ChildProcess server(kestrum_binary(), serve_on(root), scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  server.signal(SIGINT);
  const auto result = server.wait();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(without_incidental_lines(result.err),
            listening_line(listening_port(result.err)) + kVersionLine);

  // The root and its layout are the owner's only; the write-ahead log was checkpointed.
  for (const char* entry : {"", "backups", "logs", "state"}) {
    struct stat info{};
    ASSERT_EQ(::stat((root / entry).c_str(), &info), 0) << entry;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << entry;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << entry;
  }
  for (const char* file : {"main.sqlite", ".kestrum.lock"}) {
    struct stat info{};
    ASSERT_EQ(::stat((root / file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  std::error_code absent;
  const auto wal_size = fs::file_size(root / "main.sqlite-wal", absent);
  EXPECT_TRUE(absent || wal_size == 0);
}

} // namespace
} // namespace kestrum::e2e
