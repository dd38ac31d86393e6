#pragma once

// The share temp root: each run of the server keeps its share catalogue in a private
// directory under the data root, locked for the whole run, and sweeps away the
// directories that earlier runs left behind.
//
// Layout under the data root:
//   kestrum-server/                     the root, created with its parents
//   kestrum-server/kestrum-temp.lock    guard file; never truncated nor deleted
//   kestrum-server/<uuid>/              one run directory: a random version-4 UUID in its
//                                       36-character lower-case hyphenated form
//   kestrum-server/<uuid>/kestrum.lock  the run's lock file, locked for the whole run
//   kestrum-server/<uuid>/shares.sqlite the share catalogue (and its side files)
//
// Locks are exclusive whole-file locks that belong to the open file (flock), so a second
// open of the same file, in this process or another, does not get them: that is how the
// sweep tells a live run from a stale one. The guard's lock orders a creation against the
// examination of one run directory, so the sweep never judges a directory that a
// starting run has made but not yet locked.
//
// The sweep never fails: every problem becomes one line
//   KESTRUM_SHARE_TEMP_STALE_CLEANUP_WARNING operation=<word> directory=<name or -> error=<text>
// and one counted warning. A stale directory holding entries the sweep does not know
// keeps them (and its lock file) and writes
//   KESTRUM_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=<name>
// and a sweep that examined the root ends with
//   KESTRUM_SHARE_TEMP_STALE_CLEANUP removed=N in_use=N legacy_kept=N unknown_kept=N warning_count=N
// when any counter is not zero. Known files of a run directory: "shares.sqlite" and
// "operations.sqlite", alone or with "-journal", "-wal" or "-shm", and "kestrum.lock".
//
// Blocking file-system work: run it off the I/O threads.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>
#include <expected>

namespace kestrum {

// An open file descriptor, closed when dropped (which releases its lock). Move-only.
class LockedFile {
public:
  LockedFile() = default;
  explicit LockedFile(int fd) noexcept : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { close(); }

  void close() noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// The run's locked share directory; dropping it closes the lock file (the directory
// stays until close_share_temp_directory or a later sweep removes it).
struct ShareTempDirectory {
  std::filesystem::path directory;
  std::filesystem::path database_path; // directory / "shares.sqlite"
  LockedFile lock_file;
};

// A failed creation: the path the failing step worked on, its word
// ("create-share-temp-root", "open-share-temp-guard", "lock-share-temp-guard",
// "create-share-temp-directory", "create-share-temp-lock", "lock-share-temp-directory")
// and the system's error.
struct ShareTempError {
  std::filesystem::path path;
  std::string_view operation;
  std::error_code error;
};

struct ShareTempCleanupReport {
  std::uint64_t removed = 0;
  std::uint64_t in_use = 0;
  std::uint64_t legacy_kept = 0;
  std::uint64_t unknown_kept = 0;
  std::uint64_t warning_count = 0;

  friend bool operator==(const ShareTempCleanupReport&, const ShareTempCleanupReport&) = default;
};

// Creates and locks this run's directory under `data_root`.
[[nodiscard]] std::expected<ShareTempDirectory, ShareTempError>
create_share_temp_directory(const std::filesystem::path& data_root);

// Removes what earlier runs left under `data_root`; see the file comment.
ShareTempCleanupReport sweep_stale_share_temp_directories(const std::filesystem::path& data_root);

// Starts the detached thread "kestrum-temp-cleanup", which sweeps `data_root` once and
// ends. When the thread cannot start: "KESTRUM_SHARE_TEMP_STALE_CLEANUP_WARNING
// operation=thread error=<text>" and no sweep.
void start_share_temp_cleanup(const std::filesystem::path& data_root);

// Closes the run's lock file, then removes its directory tree. 1 when the removal failed
// with an error other than not-found, else 0.
[[nodiscard]] int close_share_temp_directory(ShareTempDirectory directory);

} // namespace kestrum
