#pragma once

// Builds main databases as earlier program versions left them: the runner's ledger and
// the steps of versions 1 to N, recorded as the runner records them, with
// `user_version` N. Opening such a file with Database::open then upgrades it from N.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "persistence/database/database.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "persistence/database/migration_steps.hpp"
#include "persistence/schema/schema_texts.hpp"
#include "server/persistence/scratch_dir.hpp"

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

// A file at `version` built once per test program, from a copy of the nearest version
// below it that was built before: running every step from 1 on each file a test needs
// takes most of the time of the migration tests. The file is complete once its
// connection closes (the last one to close folds the write-ahead log back in).
inline const std::filesystem::path& built_database_template(std::int64_t version) {
  static std::mutex mutex;
  static const ScratchDir dir;
  static std::map<std::int64_t, std::filesystem::path> built;
  const std::lock_guard lock(mutex);
  if (const auto found = built.find(version); found != built.end()) {
    return found->second;
  }
  const std::filesystem::path file = dir.file(fmt::format("version-{}.sqlite", version));
  std::int64_t from = 0;
  if (auto below = built.lower_bound(version); below != built.begin()) {
    --below;
    std::filesystem::copy_file(below->second, file);
    from = below->first;
  }
  {
    Connection connection = connect_to(file);
    apply_steps(connection, from, version);
  }
  return built.emplace(version, file).first->second;
}

// A database file at version `version`. A file already there gets the steps run on it.
inline void build_database_at(const std::filesystem::path& path, std::int64_t version) {
  if (std::filesystem::exists(path)) {
    Connection connection = connect_to(path);
    apply_steps(connection, 0, version);
    return;
  }
  std::filesystem::copy_file(built_database_template(version), path);
}

} // namespace kestrum::testing
