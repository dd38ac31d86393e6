/*
 * Reads rate data from the main database under two failure policies. The two calls that supply the
 * last-alive time and the time constant absorb a failure: they emit one diagnostic line and hand
 * back defaults, so the backup side keeps running when the main database cannot be read. The
 * per-user lookup passes the error text up instead, because a made-up zero would look the same as
 * a user who has no rate. They share one way of opening the file and one way of reading the time
 * constant.
 */
#include "vwb/database/main_database_rates.hpp"

#include <utility>

#include <sqlite3.h>

#include "core/diagnostic_line.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {
namespace {

void report_main_read_failure(std::string_view stage, const std::string& error) {
  DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
      .field("stage", stage)
      .field("error_id", "sqlite")
      .field("error", error)
      .emit();
}

// Flattens the settings loader's error into text, so callers can handle it exactly like a
// connection error turned into text by error_text.
std::expected<std::uint32_t, std::string> read_days(Connection& connection) {
  auto days = load_online_rate_settings(connection);
  if (!days) {
    return std::unexpected(describe_store_error(days.error()));
  }
  return *days;
}

} // namespace

std::expected<Connection, SqliteError> open_main_read_only(const std::filesystem::path& path) {
  // Without a create flag, a missing file is an error rather than a new empty database. No-mutex
  // requires that one thread at a time uses the connection, which holds for the readers below
  // because each keeps its connection local.
  return Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

VwbRateClosingInputs read_rate_closing_inputs(const std::filesystem::path& main_database_path) {
  // The lambda gives the connection and both reads one error type and one exit, so the report and
  // the fallback below are written once.
  auto read = [&]() -> std::expected<VwbRateClosingInputs, std::string> {
    auto connection = open_main_read_only(main_database_path);
    if (!connection) {
      return std::unexpected(error_text(connection.error()));
    }
    auto last_alive = last_metric_minute_end(*connection);
    if (!last_alive) {
      return std::unexpected(error_text(last_alive.error()));
    }
    auto days = read_days(*connection);
    if (!days) {
      return std::unexpected(std::move(days.error()));
    }
    return VwbRateClosingInputs{*last_alive, *days};
  };
  auto inputs = read();
  if (!inputs) {
    report_main_read_failure("last-alive", inputs.error());
    // All or nothing: if the last-alive time was read but the time constant was not, the time is
    // discarded too.
    return VwbRateClosingInputs{};
  }
  return *inputs;
}

std::uint32_t online_rate_days(const std::filesystem::path& main_database_path) {
  auto connection = open_main_read_only(main_database_path);
  if (!connection) {
    report_main_read_failure("time-constant", error_text(connection.error()));
    return kDefaultOnlineRateWindowDays;
  }
  auto days = read_days(*connection);
  if (!days) {
    report_main_read_failure("time-constant", days.error());
    return kDefaultOnlineRateWindowDays;
  }
  return *days;
}

std::expected<std::map<std::string, double>, std::string>
read_user_online_rates(const std::filesystem::path& main_database_path,
                       std::span<const std::string> username_keys, std::int64_t now) {
  auto connection = open_main_read_only(main_database_path);
  if (!connection) {
    return std::unexpected(error_text(connection.error()));
  }
  auto days = read_days(*connection);
  if (!days) {
    return std::unexpected(std::move(days.error()));
  }
  auto statement =
      connection->prepare("SELECT r.online_rate, r.rate_online, r.rate_updated_at FROM users u "
                          "JOIN user_online_rates r ON r.user_id = u.id WHERE u.username_key = ?1");
  if (!statement) {
    return std::unexpected(error_text(statement.error()));
  }
  std::map<std::string, double> rates;
  for (const std::string& key : username_keys) {
    // The statement is prepared once and reused; SQLite refuses new bindings on a statement that
    // has been stepped and not reset.
    statement->reset();
    auto row = [&]() -> std::expected<double, SqliteError> {
      if (auto bound = statement->bind_text(1, key); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      auto stepped = statement->step();
      if (!stepped) {
        return std::unexpected(std::move(stepped.error()));
      }
      if (!*stepped) {
        return 0.0;
      }
      auto rate = statement->read_double(0);
      auto online = statement->read_int64(1);
      auto updated = statement->read_int64(2);
      if (!rate || !online || !updated) {
        return std::unexpected(!rate ? rate.error() : !online ? online.error() : updated.error());
      }
      // With a stored rate of 0.5, state online, settled 7 days before now and a constant of 7
      // days, e is exp(-1), about 0.368, and the result is 0.632 + 0.5 x 0.368, about 0.816.
      return project_stored_online_rate(*rate, *online, *updated, now, *days);
    }();
    if (!row) {
      return std::unexpected(error_text(row.error()));
    }
    // A key given twice is queried twice and keeps one entry, so the map can be smaller than the
    // span.
    rates[key] = *row;
  }
  return rates;
}

} // namespace kestrum
