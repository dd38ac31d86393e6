#include "vwb/database/backup_database.hpp"

#include <utility>
#include <variant>

#include "persistence/database/database.hpp"

namespace kestrum {

std::expected<Connection, VwbRegistryError>
open_backup_connection(const VwbBackupDatabase& database) {
  auto connection = open_wal_connection(database.path());
  if (!connection) {
    if (auto* refused = std::get_if<JournalModeRefused>(&connection.error())) {
      return std::unexpected(VwbRegistryError::journal_mode_refused(std::move(refused->actual)));
    }
    return std::unexpected(std::get<SqliteError>(std::move(connection.error())));
  }
  return std::move(*connection);
}

} // namespace kestrum
