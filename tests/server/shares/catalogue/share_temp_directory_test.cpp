// The share temp root on real directories: this run's locked directory, and the sweep
// of what earlier runs left (lines and counts).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "shares/catalogue/share_temp_directory.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// A lower-case UUID, the form of name the sweep looks for; the cases below use it as the directory
// of an earlier run.
const std::string kStale = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only the presence of the file matters to the sweep, not its content. The parent directory must
// already exist, because a failed open is not reported here.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

struct Sweep {
  ShareTempCleanupReport report;
  std::vector<std::string> lines;
};

// Runs one sweep and collects the diagnostic lines it prints. The sink ends with this function, so
// each call sees only its own lines.
Sweep sweep(const fs::path& data_root) {
  Sweep result;
  ScopedDiagnosticSink sink([&](std::string_view line) { result.lines.emplace_back(line); });
  result.report = sweep_stale_share_temp_directories(data_root);
  return result;
}

struct StaleSweepCase {
  std::string name;
  std::function<void(const fs::path& server_root)> prepare;
  ShareTempCleanupReport report;
  std::vector<std::string> lines;
  // Compared only when directory_left is true, and listed in sorted order.
  std::vector<std::string> left; // entries of the stale directory after the sweep
  bool directory_left = false;
};

// Builds the closing line in the same order as the fields of the report, so a case can be read as
// the same five numbers twice.
std::string summary(int removed, int in_use, int legacy, int unknown, int warnings) {
  return "KESTRUM_SHARE_TEMP_STALE_CLEANUP removed=" + std::to_string(removed) +
         " in_use=" + std::to_string(in_use) + " legacy_kept=" + std::to_string(legacy) +
         " unknown_kept=" + std::to_string(unknown) + " warning_count=" + std::to_string(warnings) +
         "\n";
}

TEST(ShareTempDirectory, SweepOfStaleDirectories) {
  // A run directory is removed only when everything in it is known. With an unknown file the
  // database still goes, but the lock file and the unknown file stay. If the lock itself is not a
  // plain file, nothing is touched, not even the database. Names that do not qualify produce no
  // counts and no line.
  const StaleSweepCase cases[] = {
      {"a stale run with its database and side file is removed",
       [](const fs::path& root) {
         fs::create_directories(root / kStale);
         touch(root / kStale / "kestrum.lock");
         touch(root / kStale / "shares.sqlite");
         touch(root / kStale / "shares.sqlite-wal");
       },
       {1, 0, 0, 0, 0}, {summary(1, 0, 0, 0, 0)}, {}, false},
      {"an unknown file is kept with the lock file, the database goes",
       [](const fs::path& root) {
         fs::create_directories(root / kStale);
         touch(root / kStale / "kestrum.lock");
         touch(root / kStale / "shares.sqlite");
         touch(root / kStale / "notes.txt");
       },
       {0, 0, 0, 1, 0},
       {"KESTRUM_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=" + kStale + "\n",
        summary(0, 0, 0, 1, 0)},
       {"kestrum.lock", "notes.txt"}, true},
      {"a lock file that is a directory keeps everything",
       [](const fs::path& root) {
         fs::create_directories(root / kStale / "kestrum.lock");
         touch(root / kStale / "shares.sqlite");
       },
       {0, 0, 0, 1, 0},
       {"KESTRUM_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=" + kStale + "\n",
        summary(0, 0, 0, 1, 0)},
       {"kestrum.lock", "shares.sqlite"}, true},
      {"an empty legacy directory is removed",
       [](const fs::path& root) { fs::create_directories(root / kStale); }, {1, 0, 0, 0, 0},
       {summary(1, 0, 0, 0, 0)}, {}, false},
      {"names that are not lower-case UUIDs, and files, are left alone",
       [](const fs::path& root) {
         fs::create_directories(root / "0F8FAD5B-D9CB-469F-A165-70867728950E");
         fs::create_directories(root / "other");
         // This name is a valid UUID, but it belongs to a file and not a directory, so it must be
         // passed over too.
         touch(root / "0f8fad5b-d9cb-469f-a165-70867728950f");
       },
       {0, 0, 0, 0, 0}, {}, {}, false},
  };
  for (const StaleSweepCase& c : cases) {
    testing::ScratchDir scratch;
    // The sweep receives the data root and finds this subdirectory itself, so the name has to
    // match the one it uses.
    const fs::path root = scratch.path() / "kestrum-server";
    fs::create_directories(root);
    c.prepare(root);
    const Sweep result = sweep(scratch.path());
    EXPECT_EQ(result.report, c.report) << c.name;
    EXPECT_EQ(result.lines, c.lines) << c.name;
    EXPECT_EQ(fs::exists(root / kStale), c.directory_left) << c.name;
    if (c.directory_left) {
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(root / kStale)) {
        left.push_back(entry.path().filename().string());
      }
      // A directory iterator gives its entries in no fixed order.
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, c.left) << c.name;
    }
  }
}

TEST(ShareTempDirectory, FreshRootAndALiveRun) {
  testing::ScratchDir scratch;
  // Nothing to sweep before the first run: no line at all.
  const Sweep before = sweep(scratch.path());
  EXPECT_EQ(before.report, ShareTempCleanupReport{});
  EXPECT_TRUE(before.lines.empty());

  auto run = create_share_temp_directory(scratch.path());
  ASSERT_TRUE(run) << run.error().operation << ": " << run.error().error.message();
  EXPECT_TRUE(fs::exists(scratch.path() / "kestrum-server" / "kestrum-temp.lock"));
  EXPECT_EQ(run->database_path, run->directory / "shares.sqlite");
  EXPECT_TRUE(fs::exists(run->directory / "kestrum.lock"));
  const std::string name = run->directory.filename().string();
  // 32 hex digits and 4 hyphens make 36 characters. Index 14 follows 8 digits, a hyphen, 4 digits
  // and another hyphen, so it is the first digit of the third group, which carries the UUID
  // version.
  EXPECT_EQ(name.size(), 36U);
  EXPECT_EQ(name[14], '4') << "a version-4 UUID";

  // The run's own sweep opens the lock file again and finds it held.
  const Sweep during = sweep(scratch.path());
  EXPECT_EQ(during.report, (ShareTempCleanupReport{0, 1, 0, 0, 0}));
  EXPECT_EQ(during.lines, std::vector<std::string>{summary(0, 1, 0, 0, 0)});
  EXPECT_TRUE(fs::exists(run->directory));

  // Once the run has gone without cleaning up, the next sweep removes its directory.
  const fs::path directory = run->directory;
  // Closing the file gives up the lock but leaves the directory in place, which is the state a run
  // leaves behind when it ends abruptly.
  run->lock_file.close();
  const Sweep after = sweep(scratch.path());
  EXPECT_EQ(after.report, (ShareTempCleanupReport{1, 0, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(directory));
}

TEST(ShareTempDirectory, RootThatIsNotAPlainDirectory) {
  testing::ScratchDir scratch;
  // A file takes the place of the root directory, so the sweep cannot list anything.
  touch(scratch.path() / "kestrum-server");
  const Sweep result = sweep(scratch.path());
  EXPECT_EQ(result.report, (ShareTempCleanupReport{0, 0, 0, 0, 1}));
  // The warning is the only line: the sweep stops at the root and prints no summary, although the
  // report counts one warning.
  EXPECT_EQ(result.lines, std::vector<std::string>{
                              "KESTRUM_SHARE_TEMP_STALE_CLEANUP_WARNING operation=inspect-root "
                              "directory=- error=not a plain directory\n"});
}

TEST(ShareTempDirectory, ClosingRemovesTheRunDirectory) {
  testing::ScratchDir scratch;
  auto run = create_share_temp_directory(scratch.path());
  ASSERT_TRUE(run);
  // Copied first, because the run is moved into the close call and must not be read afterwards.
  const fs::path directory = run->directory;
  // Gives the close a database file to remove, so the directory is not empty apart from its lock.
  touch(run->database_path);
  EXPECT_EQ(close_share_temp_directory(std::move(*run)), 0);
  EXPECT_FALSE(fs::exists(directory));
  // Only the run's own directory goes. The root and its lock file remain, ready for the next run.
  EXPECT_TRUE(fs::exists(scratch.path() / "kestrum-server" / "kestrum-temp.lock"));
}

} // namespace
} // namespace kestrum
