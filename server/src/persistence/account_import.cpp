#include "persistence/account_import.hpp"

#include <utility>

#include "persistence/schema_inspection.hpp"

namespace kestrum {

std::expected<std::uint64_t, AccountStoreError> count_import_target_users(const Database& target) {
  auto connection = target.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto count = count_rows(*connection, IntegrityCount::Users);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  // COUNT(*) is never negative.
  return static_cast<std::uint64_t>(*count);
}

} // namespace kestrum
