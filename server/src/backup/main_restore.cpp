/*
 * Swaps a staged database file in for the main one at start-up, keeping the previous family as a
 * rollback copy until the new one has passed its check. replace_main_database first vets the
 * pending file without touching the main database, then moves main to rollback and pending to
 * main, and opens the result. The outcome type tells the caller whether the previous database is
 * back in place, so each failure path must choose between Degraded and Unrecoverable by what is on
 * disk at that moment.
 */
#include "backup/main_restore.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/backup_generation.hpp"
#include "backup/main_database_audit.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/data_root/data_root.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Looks at the directory entry without following it, so a dangling link counts as present.
bool has_metadata(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Step 11: take the rejected new database away and bring the previous one back.
MainRestoreOutcome undo_replacement(const fs::path& main, const fs::path& rollback, bool moved_any,
                                    std::string failure) {
  // The new family must go first, side files included: a leftover "-wal" of the rejected database
  // would otherwise sit beside the previous one. The pending file was renamed onto main, so this
  // also discards the staged copy and the next start does not retry it.
  if (auto removed = remove_database_family(main); !removed) {
    return MainRestoreUnrecoverable{"replacement failed: " + failure + "; cleanup failed: " +
                                    std::string(error_text(removed.error()))};
  }
  if (auto restored = restore_rollback_family(rollback, main, moved_any); !restored) {
    return MainRestoreUnrecoverable{std::move(restored.error())};
  }
  return MainRestoreDegraded{std::move(failure)};
}

} // namespace

fs::path pending_restore_path(const fs::path& root) {
  return root / "state" / "pending-restore.sqlite";
}

fs::path restore_rollback_path(const fs::path& root) {
  return root / "state" / "main-before-restore.sqlite";
}

std::expected<std::vector<fs::path>, std::error_code> present_database_files(const fs::path& file) {
  std::vector<fs::path> present;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path member = file;
    member += suffix;
    std::error_code error;
    // symlink_status: a link in the slot is something there, whatever it points at.
    const auto status = fs::symlink_status(member, error);
    // A missing member can show up as an error or as a plain not_found status; both mean absent.
    // Any other error ends the search, so a partial list is not returned as if it were complete.
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(error);
    }
    if (!error && status.type() != fs::file_type::not_found) {
      present.push_back(std::move(member));
    }
  }
  return present;
}

std::expected<std::vector<fs::path>, std::error_code> present_pending_restore_files(const fs::path& root) {
  return present_database_files(pending_restore_path(root));
}

MainRestoreOutcome replace_main_database(const fs::path& root, const MainRestoreCheck& check) {
  const fs::path pending = pending_restore_path(root);
  const fs::path rollback = restore_rollback_path(root);
  const fs::path main = root / kMainDatabaseFileName;
  std::error_code error;
  // Also taken when the path is a directory or cannot be examined: without a regular file there is
  // nothing to apply.
  if (!fs::is_regular_file(pending, error)) {
    return MainRestoreNothingStaged{};
  }
  // A pending file must hold all of its content itself: a log beside it would be
  // replayed into, or lost from, the new main database.
  if (has_metadata(database_family_path(pending, "-wal")) ||
      has_metadata(database_family_path(pending, "-shm"))) {
    return MainRestoreDegraded{"pending restore is not a standalone SQLite database"};
  }
  if (auto inspected = inspect_backup_database(pending, "pending-restore.sqlite"); !inspected) {
    return MainRestoreDegraded{std::string(error_text(inspected.error()))};
  }
  // The rename below moves one file, so side files left under the pending name would stay behind
  // and make a later pending restore look non-standalone.
  if (auto removed = remove_database_side_files(pending); !removed) {
    return MainRestoreDegraded{std::string(error_text(removed.error()))};
  }
  // Without a current database there is nothing to fall back on. This test comes before the old
  // rollback copy is cleared, so that copy survives this exit.
  if (!fs::is_regular_file(main, error)) {
    return MainRestoreUnrecoverable{"current main database is missing"};
  }
  // Clears what an earlier run may have left, so that old side files do not mix with the family
  // moved in next.
  if (auto removed = remove_database_family(rollback); !removed) {
    return MainRestoreDegraded{std::string(error_text(removed.error()))};
  }
  auto moved = move_database_family(main, rollback);
  if (!moved) {
    // RolledBack means the partly moved family was returned to its place, so the server may still
    // start on it.
    if (moved.error().kind == FamilyMoveError::Kind::RolledBack) {
      return MainRestoreDegraded{std::move(moved.error().text)};
    }
    return MainRestoreUnrecoverable{std::move(moved.error().text)};
  }
  const bool moved_any = *moved;
  // From here the pending name is gone: a failure after this point goes through undo_replacement,
  // while a failed rename leaves the pending file staged.
  fs::rename(pending, main, error);
  if (error) {
    if (auto restored = restore_rollback_family(rollback, main, moved_any); !restored) {
      return MainRestoreUnrecoverable{std::move(restored.error())};
    }
    return MainRestoreDegraded{error.message()};
  }
  // The inner block ends the life of `opened` before undo_replacement deletes or moves the files
  // it refers to.
  std::optional<std::string> failure;
  {
    auto opened = Database::open(main);
    if (!opened) {
      failure = error_text(opened.error());
    } else if (auto checked = check(std::move(*opened)); !checked) {
      failure = std::move(checked.error());
    }
  }
  if (failure) {
    return undo_replacement(main, rollback, moved_any, std::move(*failure));
  }
  if (auto removed = remove_database_family(rollback); !removed) {
    DiagnosticLine("KESTRUM_MAIN_RESTORE_ROLLBACK_CLEANUP_DEGRADED")
        .field("error", error_text(removed.error()))
        .emit();
  }
  return MainRestoreApplied{};
}

MainRestoreOutcome apply_pending_restore(const fs::path& root) {
  return replace_main_database(root, [](Database database) {
    return verify_restored_main_database(std::move(database));
  });
}

} // namespace kestrum
