#pragma once

// The data-root lock: an exclusive advisory lock (flock) on the file ".kestrum.lock" in
// the data root, so that only one process works on a data root at a time. The lock is
// held by an open file description; it is released when the `DataRootLock` is dropped or
// when the process ends, however it ends. The descriptor is close-on-exec, so a child
// process never inherits the lock. The lock file is created with mode 0600 and is never
// removed.
//
// DataRootLockError is a struct with a `kind` and the fields every kind carries: `path`
// (the data root for Canonicalize and AlreadyLocked, the lock file for OpenLockFile and
// Lock) and `os_error` (empty for AlreadyLocked). Display texts:
//   Canonicalize   "failed to canonicalize data root " P ": " E
//   OpenLockFile   "failed to open lock file " P ": " E
//   AlreadyLocked  "data root is already locked: " P
//   Lock           "failed to lock " P ": " E
// P is the path as text (bytes that are not UTF-8 shown as U+FFFD), E the operating
// system's message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrum {

inline constexpr std::string_view kDataRootLockFileName = ".kestrum.lock";

struct DataRootLockError {
  enum class Kind : std::uint8_t { Canonicalize, OpenLockFile, AlreadyLocked, Lock };
  Kind kind = Kind::AlreadyLocked;
  std::filesystem::path path;
  std::error_code os_error;
};

[[nodiscard]] std::string error_text(const DataRootLockError& error);
// e.g. `AlreadyLocked("/srv/kestrum")`, `Lock { path: "/srv/kestrum/.kestrum.lock",
// error: "Permission denied" }`.
[[nodiscard]] std::string error_debug(const DataRootLockError& error);

// A held data-root lock. Move-only; dropping it releases the lock.
class DataRootLock {
public:
  DataRootLock(DataRootLock&& other) noexcept;
  DataRootLock& operator=(DataRootLock&& other) noexcept;
  DataRootLock(const DataRootLock&) = delete;
  DataRootLock& operator=(const DataRootLock&) = delete;
  ~DataRootLock();

  // The data root in canonical form (absolute, no links, no "." or "..").
  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

private:
  friend std::expected<DataRootLock, DataRootLockError>
  acquire_data_root_lock(const std::filesystem::path& root);
  DataRootLock(std::filesystem::path root, int fd) noexcept : root_(std::move(root)), fd_(fd) {}

  std::filesystem::path root_;
  int fd_ = -1;
};

// One attempt: canonicalises `root`, opens (creating) its lock file and takes the lock
// without waiting. AlreadyLocked when another holder has it, including another
// DataRootLock of this process.
[[nodiscard]] std::expected<DataRootLock, DataRootLockError>
acquire_data_root_lock(const std::filesystem::path& root);

// As acquire_data_root_lock, but while another holder has the lock it sleeps 250 ms
// and tries again for as long as the whole seconds elapsed since the
// first attempt are at most 4, so it gives up once 5 seconds have passed and answers
// AlreadyLocked. Any other error is answered at once. Blocks the calling thread.
[[nodiscard]] std::expected<DataRootLock, DataRootLockError>
acquire_data_root_lock_waiting(const std::filesystem::path& root);

// The path as display text: its bytes, with sequences that are not UTF-8 replaced.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace kestrum
