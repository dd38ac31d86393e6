/*
 * Takes and releases the exclusive lock on a data root and turns its failures into text. The
 * waiting form repeats the single attempt, which resolves the root, opens the lock file and asks
 * for the flock without blocking. On success the descriptor moves into a DataRootLock, whose
 * destructor closes it. Until then each failing path must close the descriptor itself.
 */
#include "persistence/data_root/data_root_lock.hpp"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

using LockKind = DataRootLockError::Kind;

// Must run directly after the failed call, because any later system or library call may overwrite
// errno.
std::error_code last_os_error() {
  return {errno, std::system_category()};
}

} // namespace

std::string display_path(const std::filesystem::path& path) {
  return encoding::decode_utf8_lossy(path.native());
}

std::string error_text(const DataRootLockError& error) {
  const std::string path = display_path(error.path);
  switch (error.kind) {
  case LockKind::Canonicalize:
    return fmt::format("failed to canonicalize data root {}: {}", path, error.os_error.message());
  case LockKind::OpenLockFile:
    return fmt::format("failed to open lock file {}: {}", path, error.os_error.message());
  case LockKind::AlreadyLocked:
    return "data root is already locked: " + path;
  case LockKind::Lock:
    return fmt::format("failed to lock {}: {}", path, error.os_error.message());
  }
  // Reached only when kind holds a value outside the enumerators; the switch has no default case.
  return "data root lock failed";
}

std::string error_debug(const DataRootLockError& error) {
  const std::string path = display_path(error.path);
  switch (error.kind) {
  case LockKind::Canonicalize:
    return fmt::format("Canonicalize {{ path: {:?}, error: {:?} }}", path,
                       error.os_error.message());
  case LockKind::OpenLockFile:
    return fmt::format("OpenLockFile {{ path: {:?}, error: {:?} }}", path,
                       error.os_error.message());
  case LockKind::AlreadyLocked:
    return fmt::format("AlreadyLocked({:?})", path);
  case LockKind::Lock:
    return fmt::format("Lock {{ path: {:?}, error: {:?} }}", path, error.os_error.message());
  }
  return "DataRootLockError";
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
DataRootLock::DataRootLock(DataRootLock&& other) noexcept
    : root_(std::move(other.root_)), fd_(std::exchange(other.fd_, -1)) {}

DataRootLock& DataRootLock::operator=(DataRootLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over, otherwise its
    // descriptor would leak and stay locked.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    root_ = std::move(other.root_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataRootLock::~DataRootLock() {
  if (fd_ >= 0) {
    ::close(fd_); // closing the last descriptor of the description releases the flock
  }
}

std::expected<DataRootLock, DataRootLockError>
acquire_data_root_lock(const std::filesystem::path& root) {
  std::error_code error;
  // Resolving fails for a root that does not exist, so this function never creates the directory.
  // The error then carries the path as given.
  std::filesystem::path canonical = std::filesystem::canonical(root, error);
  if (error) {
    return std::unexpected(DataRootLockError{LockKind::Canonicalize, root, error});
  }
  std::filesystem::path lock_file = canonical / kDataRootLockFileName;
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    return std::unexpected(DataRootLockError{LockKind::OpenLockFile, lock_file, last_os_error()});
  }
  // flock, not fcntl: an fcntl lock belongs to the process and would vanish when any
  // other descriptor of the file closed, and would not exclude a second opener in this
  // same process.
  int rc = 0;
  // A signal can interrupt flock before it decides; only that case is repeated.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may change errno.
    const std::error_code cause = last_os_error();
    ::close(fd);
    if (cause == std::errc::resource_unavailable_try_again ||
        cause == std::errc::operation_would_block) {
      return std::unexpected(DataRootLockError{LockKind::AlreadyLocked, canonical, {}});
    }
    return std::unexpected(DataRootLockError{LockKind::Lock, lock_file, cause});
  }
  return DataRootLock(std::move(canonical), fd);
}

std::expected<DataRootLock, DataRootLockError>
acquire_data_root_lock_waiting(const std::filesystem::path& root) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point first_attempt = Clock::now();
  for (;;) {
    auto attempt = acquire_data_root_lock(root);
    if (attempt || attempt.error().kind != LockKind::AlreadyLocked) {
      return attempt;
    }
    // The cast drops fractions: after 4.9 s the count is 4 and another attempt follows, after 5.0
    // s it is 5 and the last AlreadyLocked is returned.
    const auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first_attempt);
    if (whole_seconds.count() > 4) {
      return attempt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

} // namespace kestrum
