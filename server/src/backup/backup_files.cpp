/*
 * Handles a SQLite database as a family of files, the main one plus those whose names add a
 * suffix, and removes or moves them together. One helper builds member paths for removals, moves
 * and the temporary file of an atomic write. The result of moving a family to a rollback path is
 * what the restore later needs to know whether there is anything to move back. Files written here
 * get mode 0600, and failures come back as values that the last functions wrap by kind.
 */
#include "backup/backup_files.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "encoding/utf8.hpp"
#include "platform/fd_write.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The main file comes first, so a move that fails on it has touched nothing yet.
constexpr std::array<std::string_view, 3> kFamilySuffixes{"", "-wal", "-shm"};
constexpr std::size_t kFileChunk = 65536;

// Call this right after the failing call. The result is built before a FileDescriptor in the same
// scope closes, so close() cannot overwrite the errno being reported.
std::error_code last_errno() {
  return {errno, std::generic_category()};
}

// Removes one member; a member that is not there counts as removed.
std::expected<void, MainBackupError> remove_member(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(backup_io_error(error));
  }
  return {};
}

// Stops at the first failure and leaves the later suffixes in place. Calling again is fine, since
// members already gone count as removed.
std::expected<void, MainBackupError> remove_members(const fs::path& path,
                                                    std::initializer_list<std::string_view> suffixes) {
  for (const std::string_view suffix : suffixes) {
    if (auto removed = remove_member(database_family_path(path, suffix)); !removed) {
      return removed;
    }
  }
  return {};
}

// A dangling symbolic link counts as present, which matches rename(): that moves the link itself,
// not its target.
bool exists_without_following(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The file descriptor closes on every path out.
struct FileDescriptor {
  // Negative means there is nothing to close. A copy would close the same descriptor twice, so
  // keep one holder per descriptor.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Reads `fd` to its end in chunks, handing each to `take`; its failure ends the read.
template <class Take>
std::expected<void, std::error_code> read_to_end(int fd, Take take) {
  // The view given to `take` points into this buffer and the next read overwrites it, so `take`
  // must use the bytes before it returns.
  std::array<char, kFileChunk> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // A signal arrived before any byte was read, so nothing is lost by reading again.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(last_errno());
    }
    if (got == 0) {
      return {};
    }
    if (auto taken = take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        !taken) {
      return taken;
    }
  }
}

} // namespace

fs::path database_family_path(const fs::path& path, std::string_view suffix) {
  fs::path member = path;
  // Appends to the file name itself, where /= would start a new path component: "a.sqlite" with
  // "-wal" gives "a.sqlite-wal".
  member += std::string(suffix);
  return member;
}

std::expected<void, MainBackupError> remove_database_family(const fs::path& path) {
  return remove_members(path, {"", "-wal", "-shm"});
}

std::expected<void, MainBackupError> remove_database_family_with_journal(const fs::path& path) {
  return remove_members(path, {"", "-wal", "-shm", "-journal"});
}

std::expected<void, MainBackupError> remove_database_side_files(const fs::path& path) {
  // Used when the main file is replaced or kept: SQLite could replay a leftover write-ahead log
  // into a main file it does not belong to.
  return remove_members(path, {"-wal", "-shm"});
}

std::expected<void, MainBackupError> remove_database_side_files_with_journal(const fs::path& path) {
  // A leftover rollback journal is a similar hazard, as SQLite may roll its old pages back into
  // the main file.
  return remove_members(path, {"-wal", "-shm", "-journal"});
}

FamilyRemovalGuard::~FamilyRemovalGuard() {
  if (!armed_) {
    return;
  }
  // Tries every suffix even after a failure, unlike remove_members, because a destructor has
  // nobody to report to.
  for (const std::string_view suffix : kFamilySuffixes) {
    std::error_code ignored;
    fs::remove(database_family_path(path_, suffix), ignored);
  }
}

std::expected<bool, FamilyMoveError> move_database_family(const fs::path& from, const fs::path& to) {
  // Renames done so far, kept for undoing. If "a" moved to "b" and "a-wal" then fails, "b" is
  // renamed back to "a" and the error is RolledBack.
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const std::string_view suffix : kFamilySuffixes) {
    fs::path source = database_family_path(from, suffix);
    if (!exists_without_following(source)) {
      continue; // a missing side file is normal
    }
    fs::path destination = database_family_path(to, suffix);
    std::error_code error;
    fs::rename(source, destination, error);
    if (!error) {
      moved.emplace_back(std::move(source), std::move(destination));
      continue;
    }
    for (auto pair = moved.rbegin(); pair != moved.rend(); ++pair) {
      std::error_code undo;
      fs::rename(pair->second, pair->first, undo);
      if (undo) {
        // The family is now split between both paths, so this kind must stay distinct from
        // RolledBack, where the source is whole again.
        return std::unexpected(FamilyMoveError{FamilyMoveError::Kind::RollbackFailed,
                                               "move failed: " + error.message() +
                                                   "; rollback failed: " + undo.message()});
      }
    }
    return std::unexpected(FamilyMoveError{FamilyMoveError::Kind::RolledBack, error.message()});
  }
  // False means no member existed at `from`, which is not an error here; the restore below turns
  // it into one.
  return !moved.empty();
}

std::expected<void, std::string> restore_rollback_family(const fs::path& rollback,
                                                         const fs::path& main, bool moved_any) {
  // `moved_any` is the answer of the earlier move to the rollback path; without it there is
  // nothing to bring back.
  if (!moved_any) {
    return std::unexpected(std::string("replacement failed without a recoverable main database"));
  }
  auto moved = move_database_family(rollback, main);
  if (!moved) {
    return std::unexpected(std::move(moved.error().text));
  }
  if (!*moved) {
    return std::unexpected(std::string("rollback database family is missing"));
  }
  return {};
}

bool is_bare_sqlite_file_name(std::string_view name) noexcept {
  // Both separators are refused, so the name cannot reach into another folder. NUL is valid UTF-8
  // but would cut the path short in a C call, hence its own test.
  return name.size() >= 7 && name.ends_with(".sqlite") && encoding::is_valid_utf8(name) && name != "." &&
         name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<void, std::error_code> create_private_directory(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(error);
  }
  // Also applies to a folder that already existed. Parents created on the way keep their default
  // mode.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) {
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> create_private_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) {
    return std::unexpected(last_errno());
  }
  // An existing file keeps its mode through O_CREAT.
  if (::fchmod(file.fd, 0600) != 0) {
    return std::unexpected(last_errno());
  }
  return {};
}

std::expected<void, std::error_code> sync_path(const fs::path& path) {
  // Read-only opening lets this serve directories too, which cannot be opened for writing.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return std::unexpected(last_errno());
  }
  if (::fsync(file.fd) != 0) {
    return std::unexpected(last_errno());
  }
  return {};
}

std::expected<void, std::error_code> write_private_file_atomically(const fs::path& path,
                                                                   std::string_view bytes) {
  // The temporary sits in the same folder, so the rename stays within one directory. Its name is
  // fixed, so two writes to one path must not overlap.
  const fs::path temporary = database_family_path(path, ".tmp");
  auto written = [&]() -> std::expected<void, std::error_code> {
    FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
      return std::unexpected(last_errno());
    }
    if (::fchmod(file.fd, 0600) != 0) {
      return std::unexpected(last_errno());
    }
    if (auto all = try_write_all_to_fd(file.fd, bytes); !all) {
      return all;
    }
    // Must come before the rename; otherwise a crash could leave the final name on a file whose
    // bytes never reached the disk.
    if (::fsync(file.fd) != 0) {
      return std::unexpected(last_errno());
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
      return std::unexpected(error);
    }
    return {};
  }();
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return written;
  }
  // Makes the rename itself durable. A bare file name has an empty parent, hence ".". An error
  // here comes after the new content is already in place.
  return sync_path(path.parent_path().empty() ? fs::path(".") : path.parent_path());
}

std::expected<void, std::error_code> copy_private_file(const fs::path& from, const fs::path& to) {
  // Opened before the target, so a missing source leaves the target untouched. The two paths must
  // differ, since opening the target truncates it.
  FileDescriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) {
    return std::unexpected(last_errno());
  }
  FileDescriptor target{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (target.fd < 0) {
    return std::unexpected(last_errno());
  }
  if (::fchmod(target.fd, 0600) != 0) {
    return std::unexpected(last_errno());
  }
  if (auto copied = read_to_end(
          source.fd, [&](std::string_view bytes) { return try_write_all_to_fd(target.fd, bytes); });
      !copied) {
    return copied;
  }
  if (::fsync(target.fd) != 0) {
    return std::unexpected(last_errno());
  }
  return {};
}

std::string backup_read_only_uri(const fs::path& path) {
  std::string text = path.generic_string();
  std::string uri;
  uri.reserve(text.size() + 32);
  uri += text.starts_with('/') ? "file://" : "file:///";
  for (const char c : text) {
    switch (c) {
    case ' ':
      uri += "%20";
      break;
    case '#':
      uri += "%23";
      break;
    case '%':
      uri += "%25";
      break;
    case '?':
      uri += "%3f";
      break;
    case '\\':
      uri += '/';
      break;
    default:
      uri += c;
    }
  }
  // With immutable=1 SQLite takes no locks and ignores a write-ahead log, so the file must be
  // complete and must not change while open.
  uri += "?mode=ro&immutable=1";
  return uri;
}

std::expected<Connection, SqliteError> open_backup_read_only(const fs::path& path) {
  // Without SQLITE_OPEN_URI the whole text could be taken as a plain file name. NOMUTEX means one
  // thread at a time may use the connection.
  return Connection::open(fs::path(backup_read_only_uri(path)),
                          SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

std::expected<BackupFileFacts, MainBackupError> backup_file_facts(const fs::path& path) {
  std::error_code error;
  // Size and digest come from separate reads, so they describe the same content only if nobody
  // writes to the file meanwhile.
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  auto digest = sha256_file_hex(path);
  if (!digest) {
    return std::unexpected(backup_io_error(digest.error()));
  }
  return BackupFileFacts{size, std::move(*digest)};
}

// Sets only the field that belongs to its kind, as do the next two, so readers must check the kind
// first.
MainBackupError backup_io_error(std::error_code error) {
  MainBackupError failure;
  failure.kind = MainBackupError::Kind::Io;
  failure.io = error;
  return failure;
}

MainBackupError backup_sqlite_error(SqliteError error) {
  MainBackupError failure;
  failure.kind = MainBackupError::Kind::Sqlite;
  failure.sqlite = std::move(error);
  return failure;
}

MainBackupError backup_persistence_error(AccountStoreError error) {
  MainBackupError failure;
  failure.kind = MainBackupError::Kind::Persistence;
  failure.persistence = std::move(error);
  return failure;
}

MainBackupError backup_invalid() {
  // Relies on the default kind of MainBackupError; changing that default changes what this
  // reports.
  return MainBackupError{};
}

} // namespace kestrum
