/*
 * Decides whether a data root may receive an import, and hands back its opened main database when
 * it may. The two file checks look only at which restore and rollback files exist; the content
 * check needs an open database. The first refusal ends the chain, and failures travel as error
 * values that name the obstacle. The file checks must stay ahead of the open, because opening can
 * migrate the database.
 */
#include "import/writing/vantrel_import_target.hpp"

#include <algorithm>

#include "backup/main_restore.hpp"
#include "import/writing/import_target.hpp"
#include "persistence/links/linked_server_rows.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    texts.push_back(path.string());
  }
  return texts;
}

std::unexpected<VantrelImportError> restore_check_failure(const std::error_code& error) {
  return std::unexpected(VantrelImportError{VantrelImportError::RestoreCheck{{error.message()}}});
}

} // namespace

// The status call does not follow symbolic links, so a link at `pending` stays in the list even
// when it leads to a regular file. A failed status query is not a regular file either, so the path
// stays then too.
std::vector<fs::path> filter_restore_leftovers(std::vector<fs::path> paths,
                                               const fs::path& pending) {
  std::error_code error;
  if (fs::is_regular_file(fs::symlink_status(pending, error))) {
    std::erase(paths, pending);
  }
  return paths;
}

std::expected<void, VantrelImportError> check_no_pending_restore(const fs::path& root) {
  auto present = present_pending_restore_files(root);
  if (!present) {
    return restore_check_failure(present.error());
  }
  if (present->empty()) {
    return {};
  }
  const fs::path pending = pending_restore_path(root);
  // Side files without the pending file itself are a separate case, decided before any filtering.
  if (std::ranges::find(*present, pending) == present->end()) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::PendingRestoreLeftovers{path_texts(*present)}});
  }
  auto rest = filter_restore_leftovers(std::move(*present), pending);
  // With the pending file and one side file found, `rest` holds the side file and the result is
  // RestoreBlocked. A directory alone at the pending path also survives the filter and blocks.
  if (rest.empty()) {
    return std::unexpected(VantrelImportError{VantrelImportError::RestorePending{}});
  }
  std::ranges::sort(rest);
  return std::unexpected(VantrelImportError{VantrelImportError::RestoreBlocked{path_texts(rest)}});
}

std::expected<void, VantrelImportError> check_no_rollback_copy(const fs::path& root) {
  const auto present = present_database_files(restore_rollback_path(root));
  if (!present) {
    return restore_check_failure(present.error());
  }
  if (!present->empty()) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::RollbackCopyPresent{path_texts(*present)}});
  }
  return {};
}

std::expected<void, VantrelImportError> check_import_target_contents(const Database& database) {
  if (auto empty = ensure_import_target_empty(database); !empty) {
    return empty;
  }
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(import_error_from_store(std::move(connection.error())));
  }
  const auto servers = count_linked_servers(*connection);
  if (!servers) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::TargetLinkSettings{{error_debug(servers.error())}}});
  }
  if (*servers > 0) {
    // The count is positive here, so the cast to unsigned cannot wrap.
    return std::unexpected(VantrelImportError{
        VantrelImportError::TargetHasLinkedServers{static_cast<std::uint64_t>(*servers)}});
  }
  // Two layers of result: the outer one tells whether the read worked, the inner optional whether
  // settings are stored.
  const auto settings = load_open_nap_settings_if_initialized(database);
  if (!settings) {
    return std::unexpected(
        VantrelImportError{VantrelImportError::TargetSettings{{error_debug(settings.error())}}});
  }
  if (settings->has_value()) {
    return std::unexpected(VantrelImportError{VantrelImportError::TargetHasSettings{}});
  }
  return {};
}

std::expected<Database, VantrelImportError> open_import_target(const fs::path& root) {
  if (auto checked = check_no_pending_restore(root); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_no_rollback_copy(root); !checked) {
    return std::unexpected(checked.error());
  }
  auto database = Database::open(root / "main.sqlite");
  if (!database) {
    return std::unexpected(import_error_from_store(std::move(database.error())));
  }
  if (auto checked = check_import_target_contents(*database); !checked) {
    return std::unexpected(checked.error());
  }
  // `*database` is an lvalue, so it needs the move to hand the open database over to the caller.
  return std::move(*database);
}

} // namespace kestrum
