#pragma once

// Account import into a main database: the store-side checks of an import target.

#include <cstdint>
#include <expected>

#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"

namespace kestrum {

// The number of rows of `users` in the import target (every row, present or deleted:
// an import never merges into a store that ever held accounts). Opens its own
// connection; blocking. Errors: Storage.
[[nodiscard]] std::expected<std::uint64_t, AccountStoreError>
count_import_target_users(const Database& target);

} // namespace kestrum
