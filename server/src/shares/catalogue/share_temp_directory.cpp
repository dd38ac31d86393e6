#include "shares/catalogue/share_temp_directory.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "async/thread_name.hpp"
#include "core/diagnostic_line.hpp"
#include "core/uuid.hpp"
#include "persistence/sqlite/random_uuid.hpp"

namespace kestrum {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootName = "kestrum-server";
constexpr std::string_view kGuardName = "kestrum-temp.lock";
constexpr std::string_view kRunLockName = "kestrum.lock";
constexpr std::string_view kDatabaseName = "shares.sqlite";
constexpr std::array<std::string_view, 8> kKnownFiles = {
    "shares.sqlite",          "shares.sqlite-journal",    "shares.sqlite-wal",
    "shares.sqlite-shm",      "operations.sqlite",        "operations.sqlite-journal",
    "operations.sqlite-wal",  "operations.sqlite-shm",
};

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<LockedFile, std::error_code> open_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  return LockedFile(fd);
}

std::error_code lock(const LockedFile& file, bool wait) {
  int result = 0;
  do {
    result = ::flock(file.fd(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? std::error_code{} : last_error();
}

std::error_code unlock(const LockedFile& file) {
  return ::flock(file.fd(), LOCK_UN) == 0 ? std::error_code{} : last_error();
}

std::expected<LockedFile, std::error_code> open_share_temp_guard(const fs::path& root) {
  return open_file(root / kGuardName, O_RDWR | O_CREAT);
}

// The 36-character lower-case hyphenated text of 16 UUID bytes.
std::string uuid_text(std::string_view bytes) {
  Uuid uuid;
  std::copy_n(bytes.begin(), uuid.bytes.size(), uuid.bytes.begin());
  return uuid_hyphenated(uuid);
}

bool is_known_file(std::string_view name) {
  for (std::string_view known : kKnownFiles) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

void write_warning(std::string_view operation, std::string_view directory,
                   std::string_view error) {
  DiagnosticLine("KESTRUM_SHARE_TEMP_STALE_CLEANUP_WARNING")
      .field("operation", operation)
      .field("directory", directory)
      .field("error", error)
      .emit();
}

void record_cleanup_warning(ShareTempCleanupReport& report, std::string_view operation,
                            const std::error_code& error) {
  write_warning(operation, "-", error.message());
  ++report.warning_count;
}

enum class Outcome : std::uint8_t { Removed, InUse, LegacyKept, UnknownKept, Vanished };

struct Warning {
  std::string_view operation;
  std::error_code error;
};

using Examination = std::variant<Outcome, Warning>;

enum class LockState : std::uint8_t { Absent, PlainFile, NotPlainFile };

// One run directory, with the guard lock held.
Examination examine_run_directory(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return Outcome::Vanished;
    }
    return Warning{"read-directory", error};
  }
  LockState lock_state = LockState::Absent;
  std::vector<fs::path> known;
  bool unknown = false;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      return Warning{"read-directory", error};
    }
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name == kRunLockName) {
      std::error_code status_error;
      const auto status = entry.symlink_status(status_error);
      const bool plain = !status_error && !fs::is_directory(status) && !fs::is_symlink(status);
      lock_state = plain ? LockState::PlainFile : LockState::NotPlainFile;
    } else if (is_known_file(name)) {
      known.push_back(entry.path());
    } else {
      unknown = true;
    }
  }
  if (error) {
    return Warning{"read-directory", error};
  }
  if (lock_state == LockState::NotPlainFile) {
    return Outcome::UnknownKept;
  }
  if (lock_state == LockState::PlainFile) {
    auto lock_file = open_file(directory / kRunLockName, O_RDONLY);
    if (!lock_file) {
      if (lock_file.error() == std::errc::no_such_file_or_directory) {
        return Outcome::Vanished;
      }
      return Warning{"open-lock", lock_file.error()};
    }
    if (auto locked = lock(*lock_file, false)) {
      if (locked == std::errc::operation_would_block ||
          locked == std::errc::resource_unavailable_try_again) {
        return Outcome::InUse;
      }
      return Warning{"lock", locked};
    }
  }
  std::optional<std::error_code> removal_failure;
  for (const fs::path& file : known) {
    std::error_code removal;
    fs::remove(file, removal);
    if (removal && removal != std::errc::no_such_file_or_directory && !removal_failure) {
      removal_failure = removal;
    }
  }
  if (removal_failure) {
    if (lock_state == LockState::Absent) {
      return Outcome::LegacyKept;
    }
    return Warning{"remove-file", *removal_failure};
  }
  if (unknown) {
    return Outcome::UnknownKept;
  }
  if (lock_state == LockState::PlainFile) {
    std::error_code removal;
    if (!fs::remove(directory / kRunLockName, removal)) {
      return Warning{"remove-lock",
                     removal ? removal : std::make_error_code(std::errc::no_such_file_or_directory)};
    }
  }
  std::error_code removal;
  if (!fs::remove(directory, removal)) {
    return Warning{"remove-directory",
                   removal ? removal : std::make_error_code(std::errc::no_such_file_or_directory)};
  }
  return Outcome::Removed;
}

} // namespace

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LockedFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<ShareTempDirectory, ShareTempError>
create_share_temp_directory(const fs::path& data_root) {
  const fs::path root = data_root / kRootName;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    return std::unexpected(ShareTempError{root, "create-share-temp-root", error});
  }
  const fs::path guard_path = root / kGuardName;
  auto guard = open_share_temp_guard(root);
  if (!guard) {
    return std::unexpected(ShareTempError{guard_path, "open-share-temp-guard", guard.error()});
  }
  if (auto locked = lock(*guard, true)) {
    return std::unexpected(ShareTempError{guard_path, "lock-share-temp-guard", locked});
  }
  const auto uuid = random_uuid_v4();
  const fs::path directory = root / (uuid ? uuid_text(*uuid) : std::string());
  if (!uuid) {
    return std::unexpected(ShareTempError{directory, "create-share-temp-directory",
                                          std::make_error_code(std::errc::io_error)});
  }
  if (!fs::create_directory(directory, error)) {
    return std::unexpected(ShareTempError{
        directory, "create-share-temp-directory",
        error ? error : std::make_error_code(std::errc::file_exists)});
  }
  const fs::path lock_path = directory / kRunLockName;
  auto lock_file = open_file(lock_path, O_RDWR | O_CREAT | O_EXCL);
  if (!lock_file) {
    return std::unexpected(ShareTempError{lock_path, "create-share-temp-lock", lock_file.error()});
  }
  if (auto locked = lock(*lock_file, false)) {
    return std::unexpected(ShareTempError{lock_path, "lock-share-temp-directory", locked});
  }
  (void)unlock(*guard);
  guard->close();
  return ShareTempDirectory{directory, directory / kDatabaseName, std::move(*lock_file)};
}

ShareTempCleanupReport sweep_stale_share_temp_directories(const fs::path& data_root) {
  ShareTempCleanupReport report;
  const fs::path root = data_root / kRootName;
  std::error_code error;
  const auto root_status = fs::symlink_status(root, error);
  if (error || !fs::exists(root_status)) {
    if (!error || error == std::errc::no_such_file_or_directory) {
      return report;
    }
    write_warning("inspect-root", "-", error.message());
    report.warning_count = 1;
    return report;
  }
  if (!fs::is_directory(root_status) || fs::is_symlink(root_status)) {
    write_warning("inspect-root", "-", "not a plain directory");
    report.warning_count = 1;
    return report;
  }
  auto guard = open_share_temp_guard(root);
  if (!guard) {
    write_warning("open-guard", "-", guard.error().message());
    report.warning_count = 1;
    return report;
  }
  fs::directory_iterator entries(root, error);
  if (error) {
    write_warning("read-root", "-", error.message());
    report.warning_count = 1;
    return report;
  }
  for (auto it = entries; it != fs::directory_iterator();) {
    const fs::directory_entry entry = *it;
    it.increment(error);
    const std::string name = entry.path().filename().string();
    std::error_code status_error;
    const auto status = entry.symlink_status(status_error);
    if (status_error) {
      if (status_error != std::errc::no_such_file_or_directory) {
        record_cleanup_warning(report, "read-root", status_error);
      }
    } else if (parse_lower_uuid_hyphenated(name) && fs::is_directory(status) &&
               !fs::is_symlink(status)) {
      if (auto locked = lock(*guard, true)) {
        record_cleanup_warning(report, "lock-guard", locked);
        break;
      }
      const Examination result = examine_run_directory(entry.path());
      const std::error_code unlocked = unlock(*guard);
      if (const auto* warning = std::get_if<Warning>(&result)) {
        write_warning(warning->operation, name, warning->error.message());
        ++report.warning_count;
      } else {
        switch (std::get<Outcome>(result)) {
        case Outcome::Removed:
          ++report.removed;
          break;
        case Outcome::InUse:
          ++report.in_use;
          break;
        case Outcome::LegacyKept:
          ++report.legacy_kept;
          break;
        case Outcome::UnknownKept:
          ++report.unknown_kept;
          DiagnosticLine("KESTRUM_SHARE_TEMP_STALE_KEPT")
              .field("reason", "unknown-files")
              .field("directory", name)
              .emit();
          break;
        case Outcome::Vanished:
          break;
        }
      }
      if (unlocked) {
        record_cleanup_warning(report, "unlock-guard", unlocked);
        break;
      }
    }
    if (error) {
      record_cleanup_warning(report, "read-root", error);
      break;
    }
  }
  if (report != ShareTempCleanupReport{}) {
    DiagnosticLine("KESTRUM_SHARE_TEMP_STALE_CLEANUP")
        .field("removed", report.removed)
        .field("in_use", report.in_use)
        .field("legacy_kept", report.legacy_kept)
        .field("unknown_kept", report.unknown_kept)
        .field("warning_count", report.warning_count)
        .emit();
  }
  return report;
}

void start_share_temp_cleanup(const fs::path& data_root) {
  try {
    std::thread([data_root] {
      set_current_thread_name("kestrum-temp-cleanup");
      (void)sweep_stale_share_temp_directories(data_root);
    }).detach();
  } catch (const std::system_error& failure) {
    DiagnosticLine("KESTRUM_SHARE_TEMP_STALE_CLEANUP_WARNING")
        .field("operation", "thread")
        .field("error", failure.code().message())
        .emit();
  }
}

int close_share_temp_directory(ShareTempDirectory directory) {
  directory.lock_file.close();
  std::error_code error;
  fs::remove_all(directory.directory, error);
  return error && error != std::errc::no_such_file_or_directory ? 1 : 0;
}

} // namespace kestrum
