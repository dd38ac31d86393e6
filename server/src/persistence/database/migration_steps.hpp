#pragma once

// The step of each numbered migration of the main database: the statements it runs and,
// for the tolerant and strict steps, what it looks at first.
//
// `run_migration_step` runs the step of one version on the migration runner's
// connection, inside the runner's transaction; the ledger row and the checkpoint that
// follow a step are the runner's. Creating steps fail with `Storage` when their object
// already exists (SQLite refuses the CREATE), and so does any other failing statement;
// a refused schema or settings document is `InvalidSchema`. The runner rolls back
// everything on either.

#include <cstdint>
#include <expected>
#include <optional>

#include "persistence/database/settings_document_rewrites.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// What a step reports beyond success, for the runner to act on after its commit.
struct MigrationStepEffects {
  // Set by version 57 when it lowered the runtime document's "maxSessions".
  std::optional<MaxSessionsClamp> max_sessions_clamp;
};

// Runs the step of `version` (1 to 69). Any other number is a programming error and
// throws std::logic_error.
[[nodiscard]] std::expected<void, AccountStoreError>
run_migration_step(Connection& connection, std::int64_t version, MigrationStepEffects& effects);

} // namespace kestrum
