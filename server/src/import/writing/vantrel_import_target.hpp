#pragma once

// The checks that a data root may take an import: no staged restore or import waiting in
// "state/pending-restore.sqlite", no rollback copy "state/main-before-restore.sqlite"
// left by a replacement, and a main database with no users, no linked servers and no
// saved OpenNap settings (initialised but never served). Nothing here writes to the data
// root. Blocking file and database work: run on the blocking-work pool.

#include <expected>
#include <filesystem>
#include <vector>

#include "import/errors/vantrel_import_error.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// `paths` without `pending` when `pending` names a regular file.
[[nodiscard]] std::vector<std::filesystem::path>
filter_restore_leftovers(std::vector<std::filesystem::path> paths,
                         const std::filesystem::path& pending);

// RestorePending (the pending file alone), RestoreBlocked (with the other members, sorted;
// a directory in the file's place stays among them), PendingRestoreLeftovers (side files
// without the file, as found), RestoreCheck (a failure to look).
[[nodiscard]] std::expected<void, VantrelImportError>
check_no_pending_restore(const std::filesystem::path& root);

// RollbackCopyPresent with every member of the rollback family found, RestoreCheck.
[[nodiscard]] std::expected<void, VantrelImportError>
check_no_rollback_copy(const std::filesystem::path& root);

// The main database's part of the checks: no users, no linked servers, no saved
// OpenNap settings.
[[nodiscard]] std::expected<void, VantrelImportError>
check_import_target_contents(const Database& database);

// Both restore checks, then "main.sqlite" opened (migrated and verified) and refused
// when it has users (TargetHasUsers), linked servers (TargetHasLinkedServers) or stored
// OpenNap settings (TargetHasSettings); store failures are TargetDatabase,
// TargetLinkSettings and TargetSettings.
[[nodiscard]] std::expected<Database, VantrelImportError>
open_import_target(const std::filesystem::path& root);

} // namespace kestrum
