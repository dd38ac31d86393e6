#pragma once

// Checks on the main database an import writes into.

#include <expected>

#include "import/errors/vantrel_import_error.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// Succeeds when the target holds no user rows. A target with n > 0 user rows (counted,
// or reported by the store as its import-target-not-empty error) is TargetHasUsers with
// n; any other store failure is TargetDatabase carrying it. Opens its own connection;
// blocking.
[[nodiscard]] std::expected<void, VantrelImportError> ensure_import_target_empty(Database target);

} // namespace kestrum
