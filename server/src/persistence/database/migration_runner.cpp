/*
 * Decides which migrations a database still needs and applies them as one unit. run_migrations
 * opens the transaction and calls migrate, which refuses newer or inconsistent databases, then
 * walks versions 1 to 69, runs and records those without a ledger row and verifies the checkpoints
 * on the way. The ledger and `user_version` must agree before the first step runs, and
 * `user_version` is written last. The verify functions apply the same ledger rules without
 * changing anything.
 */
#include "persistence/database/migration_runner.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/diagnostic_line.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "persistence/database/migration_steps.hpp"
#include "persistence/schema/schema_checkpoints.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/schema/schema_texts.hpp"
#include "persistence/sqlite/account_rows.hpp"
#include "persistence/sqlite/column_reader.hpp"

namespace kestrum {
namespace {

using Result = std::expected<void, AccountStoreError>;

constexpr std::string_view kLedgerExists =
    "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'schema_migrations'";

// Asks the schema table rather than the ledger itself, so that a missing ledger is an answer
// (false) and not a failed statement.
std::expected<bool, AccountStoreError> ledger_exists(Connection& connection) {
  auto count = query_count(connection, kLedgerExists);
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  return *count == 1;
}

// The ORDER BY is part of the contract: verify_migration_names compares by position, the first row
// with version 1, the second with version 2.
std::expected<std::vector<MigrationLedgerRow>, AccountStoreError>
read_ledger(Connection& connection) {
  std::size_t rows_read = 0;
  return query_rows(
      connection, "SELECT version, checksum FROM schema_migrations ORDER BY version",
      [&rows_read](const Statement& row) -> std::expected<MigrationLedgerRow, AccountStoreError> {
        // The ledger has at most 68 rows in any database this build accepts; a longer one
        // fails the name check, so stop reading there.
        if (rows_read++ > static_cast<std::size_t>(kTargetSchemaVersion)) {
          // With a target of 69, rows 1 to 70 are decoded and row 71 ends the read; exactly 70
          // rows fail the count comparison in verify_migration_names instead.
          return std::unexpected(AccountStoreError::invalid_schema());
        }
        return read_row<MigrationLedgerRow, AccountStoreError>(
            row, [](ColumnReader& columns, MigrationLedgerRow& ledger) {
              columns.columns(0, ledger.version, ledger.checksum);
            });
      });
}

// MAX over an empty table still yields one row, holding NULL, so an empty ledger comes back as an
// empty optional and not as an error.
std::expected<std::optional<std::int64_t>, AccountStoreError>
newest_ledger_version(Connection& connection) {
  auto statement = connection.prepare("SELECT MAX(version) FROM schema_migrations");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto newest = statement->read_optional_int64(0);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  return *newest;
}

// Shared by check_migration_ledger and verify_completed_migrations, which judge `user_version`
// differently before they come here.
Result check_ledger_rows(Connection& connection, std::int64_t user_version) {
  auto rows = read_ledger(connection);
  if (!rows) {
    return std::unexpected(std::move(rows.error()));
  }
  return verify_migration_names(user_version, *rows);
}

// Writes the row in the same transaction as the step it records, so neither is kept without the
// other. `version` must be 1 to 69, because migration_name throws outside that range.
Result record_migration(Connection& connection, std::int64_t version) {
  auto statement = connection.prepare("INSERT INTO schema_migrations (version, applied_at, "
                                      "checksum) VALUES (?1, unixepoch(), ?2)");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto bound = statement->bind_all(version, migration_name(version)); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto ran = statement->run(); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

// Steps 1 to 10 of the run, inside the transaction; reports the clamp of version 57
// when its step ran here.
Result migrate(Connection& connection, MigrationStepEffects& effects) {
  auto has_ledger = ledger_exists(connection);
  if (!has_ledger) {
    return std::unexpected(std::move(has_ledger.error()));
  }
  if (*has_ledger) {
    // Read ahead of the full ledger check, so that a ledger holding version 70 beside a lower
    // `user_version` is reported as newer; check_migration_ledger would call it InvalidSchema.
    auto newest = newest_ledger_version(connection);
    if (!newest) {
      return std::unexpected(std::move(newest.error()));
    }
    // An empty ledger (NULL) passes.
    if (*newest && **newest > kTargetSchemaVersion) {
      return std::unexpected(AccountStoreError::unsupported_migration(**newest));
    }
  }
  auto user_version = read_user_version(connection);
  if (!user_version) {
    return std::unexpected(std::move(user_version.error()));
  }
  // A newer version is reported first, so a foreign database at 70 is "newer".
  if (*user_version > kTargetSchemaVersion) {
    return std::unexpected(AccountStoreError::unsupported_migration(*user_version));
  }
  // Without a ledger only `user_version` 0, the value of a new SQLite file, may go on. A database
  // at 5 with no ledger has no record of which steps ran.
  if (!*has_ledger && *user_version != 0) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  if (auto created = connection.exec(schema_text::kCreateSchemaMigrations); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // A new database passes as well: its ledger has 0 rows and `user_version` is 0. From here on the
  // stored rows are exactly versions 1 to `user_version`.
  if (auto checked = check_migration_ledger(connection); !checked) {
    return checked;
  }
  if (*user_version == kTargetSchemaVersion) {
    return verify_schema_checkpoint(connection, kLastSchemaCheckpoint);
  }
  // A database at 66 has versions 1 to 66 compared by name, then 67, 68 and 69 run and recorded in
  // that order.
  for (std::int64_t version = 1; version <= kTargetSchemaVersion; ++version) {
    auto stored = stored_migration_checksum(connection, version);
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    if (stored->has_value()) {
      if (**stored != migration_name(version)) {
        return std::unexpected(AccountStoreError::invalid_schema());
      }
      // For these three versions a stored row must also be covered by `user_version`: with row 10
      // present, 9 is refused and 10 to 69 pass.
      if (version >= 9 && version <= 11) {
        auto again = read_user_version(connection);
        if (!again) {
          return std::unexpected(std::move(again.error()));
        }
        if (*again < version || *again > kTargetSchemaVersion) {
          return std::unexpected(AccountStoreError::invalid_schema());
        }
      }
    } else {
      // The step comes before its ledger row; if either fails, the rollback also undoes the
      // versions applied earlier in this run.
      if (auto stepped = run_migration_step(connection, version, effects); !stepped) {
        return stepped;
      }
      if (auto recorded = record_migration(connection, version); !recorded) {
        return recorded;
      }
    }
    // Checkpoints also run for versions stored by an earlier run, so each must accept a schema
    // that later migrations have already changed: an upgrade from 68 starts with checkpoint 1.
    if (const auto checkpoint = migration_checkpoint(version)) {
      if (auto verified = verify_schema_checkpoint(connection, *checkpoint); !verified) {
        return verified;
      }
    }
  }
  if (auto set = connection.exec(fmt::format("PRAGMA user_version = {}", kTargetSchemaVersion));
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return {};
}

} // namespace

std::expected<void, AccountStoreError> run_migrations(Connection& connection) {
  // The connection's default transaction behaviour, BEGIN DEFERRED: the write lock is
  // taken at the first write, and a current database is never written at all.
  auto transaction = Transaction::deferred(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  // Lives outside migrate so that what a step did is still known after the commit.
  MigrationStepEffects effects;
  if (auto migrated = migrate(connection, effects); !migrated) {
    return migrated; // the transaction scope rolls back
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // Only a committed clamp is reported.
  if (effects.max_sessions_clamp) {
    DiagnosticLine("KESTRUM_SETTINGS_MAX_SESSIONS_CLAMPED")
        .field("previous", effects.max_sessions_clamp->previous)
        .field("ceiling", effects.max_sessions_clamp->ceiling)
        .emit();
  }
  return {};
}

std::expected<void, AccountStoreError> check_migration_ledger(Connection& connection) {
  auto user_version = read_user_version(connection);
  if (!user_version) {
    return std::unexpected(std::move(user_version.error()));
  }
  if (*user_version > kTargetSchemaVersion) {
    // Tested before the rows are read, because verify_migration_names would report the same
    // database as InvalidSchema.
    return std::unexpected(AccountStoreError::unsupported_migration(*user_version));
  }
  return check_ledger_rows(connection, *user_version);
}

std::expected<void, AccountStoreError>
verify_migration_names(std::int64_t user_version, std::span<const MigrationLedgerRow> rows) {
  // The sign is tested before the cast, which would turn -1 into a huge count. The upper bound
  // keeps migration_name within its list.
  if (user_version < 0 || static_cast<std::uint64_t>(user_version) != rows.size() ||
      user_version > kTargetSchemaVersion) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  // Equal counts do not exclude a gap: rows 1, 2, 4 with `user_version` 3 fail at index 2, where
  // version 3 is expected.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto version = static_cast<std::int64_t>(i + 1);
    if (rows[i].version != version || rows[i].checksum != migration_name(version)) {
      return std::unexpected(AccountStoreError::invalid_schema());
    }
  }
  return {};
}

std::expected<void, AccountStoreError> verify_completed_migrations(Connection& connection) {
  auto user_version = read_user_version(connection);
  if (!user_version) {
    return std::unexpected(std::move(user_version.error()));
  }
  // Stricter than check_migration_ledger: 0 is refused, so an empty database is no candidate, and
  // a number above the target is InvalidSchema, not UnsupportedMigration.
  if (*user_version < 1 || *user_version > kTargetSchemaVersion) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  auto has_ledger = ledger_exists(connection);
  if (!has_ledger) {
    return std::unexpected(std::move(has_ledger.error()));
  }
  // Caught here so that a missing ledger is InvalidSchema; the SELECT in read_ledger would fail
  // with Storage.
  if (!*has_ledger) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return check_ledger_rows(connection, *user_version);
}

std::expected<void, AccountStoreError>
verify_database_file_migrations(const std::filesystem::path& path) {
  auto connection = Connection::open(path, SQLITE_OPEN_READONLY);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return verify_completed_migrations(*connection);
}

// No row and a failed query stay distinct: migrate runs the step for the first and stops on the
// second.
std::expected<std::optional<std::string>, AccountStoreError>
stored_migration_checksum(Connection& connection, std::int64_t version) {
  return query_optional_text(connection, "SELECT checksum FROM schema_migrations WHERE version = ?1",
                             version);
}

std::expected<std::int64_t, AccountStoreError> read_user_version(Connection& connection) {
  return query_count(connection, "PRAGMA user_version");
}

} // namespace kestrum
