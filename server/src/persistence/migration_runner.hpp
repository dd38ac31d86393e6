#pragma once

// The schema migration runner of the main database: brings a connection's schema to
// kTargetSchemaVersion (persistence/database.hpp), or proves it is already there, in
// one transaction; a failed run leaves the file as it was.
//
// This is the place the numbered migrations, their ledger in `schema_migrations` and the
// schema checkpoints run. Until they are built it accepts every database unchanged.

#include <expected>

#include "persistence/account_store_error.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// Runs on a connection from Database::open_connection, which it has to itself for the
// whole run. Errors: Storage, InvalidSchema, UnsupportedMigration.
[[nodiscard]] std::expected<void, AccountStoreError> run_migrations(Connection& connection);

} // namespace kestrum
