#pragma once

// Schema checkpoints: proofs that the main database is exactly in the shape the
// migrations up to a given version produce (stored DDL texts, column lists and
// definitions, indexes, triggers and a few row invariants).
//
// A checkpoint only reads, on the caller's connection and inside its transaction, so it
// sees the migrations applied so far. Nothing here creates, alters or repairs anything:
// every difference is `InvalidSchema` ("database schema is invalid", with no detail of
// which check failed and no diagnostic line); an SQLite failure (for example a count on
// a table a damaged schema lacks) is `Storage` with SQLite's own error. Most
// checkpoints first run an earlier one, so the last checkpoint (67) re-verifies most of
// the final schema at every open.

#include <expected>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Checkpoint `version`: one of 1, 2, 4, 5, 6, 8, 9, 10, 12 to 19, 23 to 33, 36 to 43 and
// 59 to 67. Any other number is a programming error and throws std::logic_error.
[[nodiscard]] std::expected<void, AccountStoreError>
verify_schema_checkpoint(Connection& connection, int version);

} // namespace kestrum
