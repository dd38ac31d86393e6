#pragma once

// The files of main-database backups: database file families, the private folders and
// files they live in, the read-only way copies are opened, and their digests.
//
// A database family is a path P with P + "-wal" and P + "-shm" (the suffix appended to
// the whole path text); some removals also take P + "-journal". Every removal treats a
// member that does not exist as removed; the first other failure stops it (later members
// are left) and is Io.
//
// Copies carry the installation secret and every sealed credential, so the "backups" and
// "state" folders are made 0700 and every file this subsystem writes 0600, whatever the
// umask. Everything here blocks; asynchronous callers run it on the blocking-work pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/main_backup_error.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "platform/file_digest.hpp"

namespace kestrum {

// P with `suffix` appended to its text ("main.sqlite" + "-wal").
[[nodiscard]] std::filesystem::path database_family_path(const std::filesystem::path& path,
                                                         std::string_view suffix);

[[nodiscard]] std::expected<void, MainBackupError>
remove_database_family(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, MainBackupError>
remove_database_family_with_journal(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, MainBackupError>
remove_database_side_files(const std::filesystem::path& path);
[[nodiscard]] std::expected<void, MainBackupError>
remove_database_side_files_with_journal(const std::filesystem::path& path);

// Removes P, P-wal and P-shm when dropped while armed, ignoring every failure: held over
// a file being created, disarmed once it is complete.
class FamilyRemovalGuard {
public:
  explicit FamilyRemovalGuard(std::filesystem::path path) : path_(std::move(path)) {}
  FamilyRemovalGuard(const FamilyRemovalGuard&) = delete;
  FamilyRemovalGuard& operator=(const FamilyRemovalGuard&) = delete;
  ~FamilyRemovalGuard();

  void disarm() noexcept { armed_ = false; }

private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// A family move that failed: RolledBack when every member moved so far went back (the
// text is the failed rename's error), RollbackFailed when an undo failed too ("move
// failed: <error>; rollback failed: <error>").
struct FamilyMoveError {
  enum class Kind : std::uint8_t { RolledBack, RollbackFailed };
  Kind kind = Kind::RolledBack;
  std::string text;
  friend bool operator==(const FamilyMoveError&, const FamilyMoveError&) = default;
};

// Renames P, P-wal, P-shm of `from` onto those of `to` (replacing what is there); a
// member that is not there is passed over. True when at least one member moved.
[[nodiscard]] std::expected<bool, FamilyMoveError>
move_database_family(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the family at `rollback` back to `main` after a failed replacement; the failure
// text when the previous main database cannot be put back. `moved_any` says whether it
// was moved aside at all.
[[nodiscard]] std::expected<void, std::string>
restore_rollback_family(const std::filesystem::path& rollback, const std::filesystem::path& main,
                        bool moved_any);

// ---- Names, folders, files ----------------------------------------------------------

// A single valid-UTF-8 path component (no directory, root, "." or ".."), at least 7
// bytes, ending in ".sqlite" (case-sensitive).
[[nodiscard]] bool is_bare_sqlite_file_name(std::string_view name) noexcept;

// Creates `folder` with its missing parents and leaves it 0700.
[[nodiscard]] std::expected<void, std::error_code>
create_private_directory(const std::filesystem::path& folder);

// Creates (or truncates) `path` as a 0600 file, empty.
[[nodiscard]] std::expected<void, std::error_code>
create_private_file(const std::filesystem::path& path);

// Writes `bytes` to `path` through `path` + ".tmp" (0600, flushed to disk), renamed onto
// `path`, and then flushes the folder; the temporary file is removed on failure.
[[nodiscard]] std::expected<void, std::error_code>
write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Copies `from` into a new 0600 file `to` (replacing one), flushed to disk.
[[nodiscard]] std::expected<void, std::error_code> copy_private_file(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to);

// Flushes a file, or a folder's entries, to stable storage.
[[nodiscard]] std::expected<void, std::error_code> sync_path(const std::filesystem::path& path);

// The "file:" URI that opens `path` read-only and immutable: space, "#", "%" and "?"
// escaped, backslashes turned into slashes, "?mode=ro&immutable=1" appended.
[[nodiscard]] std::string backup_read_only_uri(const std::filesystem::path& path);

// Opens a copy strictly read-only through that URI (SQLite writes nothing and makes no
// side files), flags read-only | URI | no mutex, no pragmas.
[[nodiscard]] std::expected<Connection, SqliteError>
open_backup_read_only(const std::filesystem::path& path);

// The length and SHA-256 of a finished copy, as its manifest records them; Io on failure.
struct BackupFileFacts {
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
[[nodiscard]] std::expected<BackupFileFacts, MainBackupError>
backup_file_facts(const std::filesystem::path& path);

[[nodiscard]] MainBackupError backup_io_error(std::error_code error);
[[nodiscard]] MainBackupError backup_sqlite_error(SqliteError error);
[[nodiscard]] MainBackupError backup_persistence_error(AccountStoreError error);
[[nodiscard]] MainBackupError backup_invalid();

} // namespace kestrum
