#pragma once

// The few moves every share catalogue statement makes, with each SQLite failure turned
// into the step's ShareStepFailure (class by classify_sqlite_failure, fallback
// transaction unless given): prepare through the connection's statement cache and bind,
// step, run to the end.
//
// Used on one connection by one thread, like the connection.

#include <expected>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shares/share_connection.hpp"
#include "shares/share_error.hpp"

namespace kestrum {

[[nodiscard]] inline std::unexpected<ShareStepFailure>
share_sql_failure(std::string_view step, const SqliteError& error,
                  ShareStorageFailureClass fallback = ShareStorageFailureClass::Transaction) {
  return std::unexpected(share_sqlite_failure(step, error, fallback));
}

// `sql` from the cache with `params` bound.
template <class... Params>
[[nodiscard]] std::expected<CachedShareStatement, ShareStepFailure>
share_prepare(ShareConnection& connection, std::string_view step, std::string_view sql,
              const Params&... params) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return share_sql_failure(step, statement.error());
  }
  if (auto bound = (*statement)->bind_all(params...); !bound) {
    return share_sql_failure(step, bound.error());
  }
  return std::move(*statement);
}

// Steps once: true with a current row.
[[nodiscard]] inline std::expected<bool, ShareStepFailure>
share_step(CachedShareStatement& statement, std::string_view step) {
  auto stepped = statement->step();
  if (!stepped) {
    return share_sql_failure(step, stepped.error());
  }
  return *stepped;
}

// Runs a statement that returns no rows (any rows are discarded).
template <class... Params>
[[nodiscard]] std::expected<void, ShareStepFailure>
share_execute(ShareConnection& connection, std::string_view step, std::string_view sql,
              const Params&... params) {
  auto statement = share_prepare(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  if (auto ran = (*statement)->run(); !ran) {
    return share_sql_failure(step, ran.error());
  }
  return {};
}

// Reads column `column` with `read` (a Statement member reader), as the step's failure.
template <class Read>
[[nodiscard]] auto share_read(CachedShareStatement& statement, std::string_view step, Read read,
                              int column)
    -> std::expected<typename std::invoke_result_t<Read, Statement&, int>::value_type,
                     ShareStepFailure> {
  auto value = std::invoke(read, *statement, column);
  if (!value) {
    return share_sql_failure(step, value.error());
  }
  return std::move(*value);
}

// A query of one row and one integer column, the row required.
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, ShareStepFailure>
share_query_int64(ShareConnection& connection, std::string_view step, std::string_view sql,
                  const Params&... params) {
  auto statement = share_prepare(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  auto row = (*statement)->step_row();
  if (!row) {
    return share_sql_failure(step, row.error());
  }
  return share_read(*statement, step, &Statement::read_int64, 0);
}

} // namespace kestrum
