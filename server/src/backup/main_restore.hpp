#pragma once

// The staged restore of the main database: a restore chosen in the administration
// interface is not written while the server runs; it waits as "state/pending-restore.sqlite"
// in the data root (restore_staging.hpp) and the next start puts it in place before
// anything opens "main.sqlite".
//
// The replacement moves the previous database family aside as
// "state/main-before-restore.sqlite", renames the pending file onto "main.sqlite", opens
// and migrates it and runs the caller's check; any failure puts the previous family back.
// A failure is Degraded when the previous database is in place again (the server may
// start on it) and Unrecoverable when it may not be. Blocking; it assumes nothing holds
// "main.sqlite" open (the start runs it under the data-root lock, before the first open).

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "persistence/database/database.hpp"

namespace kestrum {

struct MainRestoreNothingStaged {};
struct MainRestoreApplied {};
// The previous main database is in place; `error` is why the restore did not apply.
struct MainRestoreDegraded {
  std::string error;
};
// The data root is in a state the server must not start on.
struct MainRestoreUnrecoverable {
  std::string error;
};

using MainRestoreOutcome = std::variant<MainRestoreNothingStaged, MainRestoreApplied,
                                        MainRestoreDegraded, MainRestoreUnrecoverable>;

// Runs on the new main database once it has opened and migrated; a failure text undoes
// the replacement.
using MainRestoreCheck = std::function<std::expected<void, std::string>(Database)>;

[[nodiscard]] std::filesystem::path pending_restore_path(const std::filesystem::path& root);
[[nodiscard]] std::filesystem::path restore_rollback_path(const std::filesystem::path& root);

// Which members of a database family exist: `file` itself, then the same name with
// "-wal", "-shm" and "-journal", in that order (anything at the path counts, a
// directory too). A failure to look other than "not found" is returned.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code>
present_database_files(const std::filesystem::path& file);
// present_database_files of the pending restore of `root`.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code>
present_pending_restore_files(const std::filesystem::path& root);

// Applies the pending file of `root` with `check`. Refused while it stays pending: a
// pending file with a "-wal" or "-shm" ("pending restore is not a standalone SQLite
// database") or one that fails inspection (its error's display text). After a
// successful replacement the rollback copy is removed; when that fails,
// "KESTRUM_MAIN_RESTORE_ROLLBACK_CLEANUP_DEGRADED error=<text>" is printed and the
// restore still counts as applied.
[[nodiscard]] MainRestoreOutcome replace_main_database(const std::filesystem::path& root,
                                                       const MainRestoreCheck& check);

// The start's form: the check probes the schema and writes the "database.restore.applied"
// audit row by "system", so a restore whose row cannot be written is not applied.
[[nodiscard]] MainRestoreOutcome apply_pending_restore(const std::filesystem::path& root);

} // namespace kestrum
