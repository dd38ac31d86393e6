#pragma once

// Builds main databases as earlier program versions left them: the runner's ledger and
// the steps of versions 1 to N, recorded as the runner records them, with
// `user_version` N. Opening such a file with Database::open then upgrades it from N.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "persistence/database.hpp"
#include "persistence/migration_catalogue.hpp"
#include "persistence/migration_steps.hpp"
#include "persistence/schema_texts.hpp"

namespace kestrum::testing {

inline Connection connect_to(const std::filesystem::path& path) {
  auto connection = Database::without_migration(path).open_connection();
  if (!connection) {
    throw std::runtime_error(error_debug(connection.error()));
  }
  return std::move(*connection);
}

inline void exec_or_throw(Connection& connection, const std::string& sql) {
  if (auto ran = connection.exec(sql); !ran) {
    throw std::runtime_error(sql + ": " + error_text(ran.error()));
  }
}

// Runs the steps after `from` up to `to` on `connection` and records them.
inline void apply_steps(Connection& connection, std::int64_t from, std::int64_t to) {
  exec_or_throw(connection, std::string(schema_text::kCreateSchemaMigrations));
  for (std::int64_t version = from + 1; version <= to; ++version) {
    MigrationStepEffects effects;
    if (auto stepped = run_migration_step(connection, version, effects); !stepped) {
      throw std::runtime_error(fmt::format("step {}: {}", version, error_debug(stepped.error())));
    }
    exec_or_throw(connection,
                  fmt::format("INSERT INTO schema_migrations (version, applied_at, checksum) "
                              "VALUES ({}, unixepoch(), '{}')",
                              version, migration_name(version)));
  }
  exec_or_throw(connection, fmt::format("PRAGMA user_version = {}", to));
}

// A database file at version `version`.
inline void build_database_at(const std::filesystem::path& path, std::int64_t version) {
  Connection connection = connect_to(path);
  apply_steps(connection, 0, version);
}

} // namespace kestrum::testing
