#pragma once

// VwbConnection: one connection to the backup registry database with the cache of its
// prepared statements, which the record operations share: a statement text is compiled
// once per connection. Move-constructible, not assignable; one thread at a time, like
// any connection. The cache goes before the connection it belongs to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"
#include "persistence/sqlite/statement_cache.hpp"
#include "vwb/database/backup_database.hpp"
#include "vwb/database/vwb_registry_error.hpp"

namespace kestrum {

class VwbConnection {
public:
  explicit VwbConnection(Connection connection) noexcept : connection_(std::move(connection)) {}
  VwbConnection(VwbConnection&&) noexcept = default;
  VwbConnection& operator=(VwbConnection&&) = delete;

  [[nodiscard]] Connection& raw() noexcept { return connection_; }
  // The cached statement for `sql` (exactly one statement).
  [[nodiscard]] std::expected<CachedStatement, SqliteError> cached(std::string_view sql) {
    return statements_.prepare(connection_, sql);
  }

  // The cached statement for `sql` with `params` bound (as Statement::bind_all binds).
  template <class... Params>
  [[nodiscard]] std::expected<CachedStatement, SqliteError> bound(std::string_view sql,
                                                                  const Params&... params) {
    auto statement = cached(sql);
    if (!statement) {
      return statement;
    }
    if (auto bound = (*statement)->bind_all(params...); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    return statement;
  }

  // The same, stepped once: the statement with its first row current, or none when it
  // yields no row.
  template <class... Params>
  [[nodiscard]] std::expected<std::optional<CachedStatement>, SqliteError>
  first_row(std::string_view sql, const Params&... params) {
    auto statement = bound(sql, params...);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    auto stepped = (*statement)->step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return std::nullopt;
    }
    return std::optional<CachedStatement>(std::move(*statement));
  }

  // Column 0 of the first row as an integer; none without a row. A statement that writes
  // with RETURNING has made all its changes by then.
  template <class... Params>
  [[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
  first_int64(std::string_view sql, const Params&... params) {
    auto row = first_row(sql, params...);
    if (!row || !*row) {
      return row ? std::expected<std::optional<std::int64_t>, SqliteError>(std::nullopt)
                 : std::unexpected(std::move(row.error()));
    }
    auto value = (**row)->read_int64(0);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    return *value;
  }

  // Runs `sql` with `params` to its end.
  template <class... Params>
  [[nodiscard]] std::expected<void, SqliteError> run(std::string_view sql,
                                                     const Params&... params) {
    auto statement = bound(sql, params...);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    return (*statement)->run();
  }

  // The same, answering how many rows the statement changed.
  template <class... Params>
  [[nodiscard]] std::expected<std::int64_t, SqliteError> run_counted(std::string_view sql,
                                                                     const Params&... params) {
    if (auto ran = run(sql, params...); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    return connection_.changes();
  }

private:
  Connection connection_;
  StatementCache statements_;
};

// A registry connection set up as open_backup_connection does.
[[nodiscard]] inline std::expected<VwbConnection, VwbRegistryError>
open_vwb_connection(const VwbBackupDatabase& database) {
  auto connection = open_backup_connection(database);
  if (!connection) {
    return std::unexpected(std::move(connection.error()));
  }
  return VwbConnection(std::move(*connection));
}

} // namespace kestrum
