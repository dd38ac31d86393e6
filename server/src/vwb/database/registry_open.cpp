/*
 * Brings the backup registry to a usable state in a fixed order: schema steps, singleton rows,
 * leftover uploads, then device rates. The order matters because each later stage uses tables that
 * the schema steps create. Repeating the open is harmless to the keys and the schema, as finished
 * steps are skipped and existing keys are kept. Helpers that can fail only in SQLite return its
 * error, which is wrapped in the registry's error type on the way out.
 */
#include "vwb/database/registry_open.hpp"

#include <array>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "platform/system_random.hpp"
#include "vwb/database/backup_schema.hpp"
#include "vwb/database/main_database_rates.hpp"
#include "vwb/database/rate_closing.hpp"

namespace kestrum {
namespace {

// Has to run before the step's own statements, since the counts cannot be taken once the tables
// are dropped. The outer SELECT has no FROM, so it gives exactly one row even when both tables are
// empty.
std::expected<void, SqliteError> report_legacy_rows(Connection& connection) {
  auto statement = connection.prepare("SELECT (SELECT COUNT(*) FROM backup_server_fragments), "
                                      "(SELECT COUNT(*) FROM backup_peer_storage)");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  auto fragments = statement->read_int64(0);
  auto peers = statement->read_int64(1);
  if (!fragments || !peers) {
    return std::unexpected(!fragments ? fragments.error() : peers.error());
  }
  if (*fragments != 0 || *peers != 0) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_LEGACY_ROWS_DROPPED")
        .field("server_fragments", *fragments)
        .field("peer_storage", *peers)
        .emit();
  }
  return {};
}

// SQLite keeps user_version in the database file, so it commits or rolls back together with the
// tables. A return before the commit therefore leaves both the old schema and the old number.
std::expected<void, SqliteError> run_schema_step(Connection& connection, int step) {
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return std::unexpected(std::move(transaction.error()));
  }
  if (step == 7) {
    if (auto reported = report_legacy_rows(connection); !reported) {
      return reported;
    }
  }
  if (auto ran = connection.exec(vwb_schema_step(step)); !ran) {
    return ran;
  }
  // The step number is one of a fixed few, so the pragma text is built from it alone.
  if (auto set = connection.exec("PRAGMA user_version = " + std::to_string(step)); !set) {
    return set;
  }
  return transaction->commit();
}

std::expected<void, VwbRegistryError> upgrade_schema(Connection& connection) {
  auto version = query_int64(connection, "PRAGMA user_version");
  if (!version) {
    return std::unexpected(std::move(version.error()));
  }
  // Checked before the cast to int below, so the cast only sees values from 0 to
  // kVwbSchemaVersion.
  if (*version > kVwbSchemaVersion || *version < 0) {
    return std::unexpected(VwbRegistryError::unknown_version(*version));
  }
  // A new file at 0 runs steps 1 to 7, a file at 5 runs 6 and 7, and a file at 7 skips the loop.
  for (int step = static_cast<int>(*version) + 1; step <= kVwbSchemaVersion; ++step) {
    if (auto ran = run_schema_step(connection, step); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  return {};
}

// Each table holds its single row under id 1, which is what makes INSERT OR IGNORE leave an
// existing row alone.
std::expected<void, VwbRegistryError> create_singleton_rows(Connection& connection,
                                                            const VwbRandomFill& random) {
  std::array<std::uint8_t, 16> ledger_key{};
  std::array<std::uint8_t, 32> mark_key{};
  // Both keys are drawn on every open, even when the ledger row exists and they end up unused, so
  // a failing random source stops the open in that case too.
  const bool drawn = random ? random(ledger_key) && random(mark_key)
                            : fill_system_random(ledger_key) && fill_system_random(mark_key);
  if (!drawn) {
    return std::unexpected(VwbRegistryError::random_failed());
  }
  auto bytes = [](const auto& key) {
    // The view carries an explicit length, so a zero byte inside a key does not cut it short.
    return as_blob(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  };
  if (auto ledger =
          execute(connection,
                  "INSERT OR IGNORE INTO backup_ledger (id, ledger_key, mark_key, created_at) "
                  "VALUES (1, ?1, ?2, CAST(strftime('%s', 'now') AS INTEGER))",
                  bytes(ledger_key), bytes(mark_key));
      !ledger) {
    return std::unexpected(std::move(ledger.error()));
  }
  if (auto storage =
          connection.exec("INSERT OR IGNORE INTO backup_server_storage (id, storage_seen_at) "
                          "VALUES (1, CAST(strftime('%s', 'now') AS INTEGER))");
      !storage) {
    return std::unexpected(std::move(storage.error()));
  }
  // A separate update rather than a column of the insert, so a row that already existed without a
  // key gets one as well. This key comes from SQLite's own generator, not from the random source
  // passed in.
  if (auto key = connection.exec("UPDATE backup_server_storage SET server_key = randomblob(16) "
                                 "WHERE id = 1 AND server_key IS NULL");
      !key) {
    return std::unexpected(std::move(key.error()));
  }
  return {};
}

std::expected<void, SqliteError> clear_catalog_uploads(Connection& connection) {
  auto cleared = execute_counted(connection, "DELETE FROM backup_catalog_uploads");
  if (!cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  if (*cleared > 0) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_STAGED_CLEARED").field("rows", *cleared).emit();
  }
  return {};
}

} // namespace

std::expected<void, VwbRegistryError> open_vwb_registry(const VwbRegistryOpenInputs& inputs) {
  {
    // The enclosing braces end this connection before the main database is read and the second
    // connection is opened.
    auto connection = open_backup_connection(inputs.registry);
    if (!connection) {
      return std::unexpected(std::move(connection.error()));
    }
    if (auto upgraded = upgrade_schema(*connection); !upgraded) {
      return upgraded;
    }
    if (auto rows = create_singleton_rows(*connection, inputs.random); !rows) {
      return rows;
    }
    if (auto cleared = clear_catalog_uploads(*connection); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  // This cannot fail the open. Without a last-alive time, t equals u, so no elapsed time is
  // applied to the rates and the devices are just recorded offline.
  const VwbRateClosingInputs rates = read_rate_closing_inputs(inputs.main_database_path);
  auto connection = open_backup_connection(inputs.registry);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  auto closed = close_device_rates(*connection, inputs.now, rates.last_alive, rates.days);
  if (!closed) {
    return std::unexpected(std::move(closed.error()));
  }
  if (*closed != 0) {
    DiagnosticLine("KESTRUM_VWB_BACKUP_RATES_CLOSED").field("rows", *closed).emit();
  }
  return {};
}

} // namespace kestrum
