#include "persistence/account_import.hpp"

#include <utility>

namespace kestrum {

std::expected<std::uint64_t, AccountStoreError> count_import_target_users(const Database& target) {
  auto connection = target.open_connection();
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto statement = connection->prepare("SELECT COUNT(*) FROM users");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto count = statement->read_uint64(0);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return *count;
}

} // namespace kestrum
