/*
 * Counts the target's user rows and refuses any count above 0; a failed count goes through
 * import_error_from_store, which sorts out its kind.
 */
#include "import/writing/import_target.hpp"

#include <utility>

#include "persistence/import/account_import.hpp"

namespace kestrum {

std::expected<void, VantrelImportError> ensure_import_target_empty(Database target) {
  const auto users = count_import_target_users(target);
  if (!users) {
    return std::unexpected(import_error_from_store(users.error()));
  }
  if (*users > 0) {
    return std::unexpected(VantrelImportError{VantrelImportError::TargetHasUsers{*users}});
  }
  return {};
}

} // namespace kestrum
