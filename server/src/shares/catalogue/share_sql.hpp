#pragma once

// The few moves every share catalogue statement makes, with each SQLite failure turned
// into the step's ShareStepFailure (class by classify_sqlite_failure, fallback
// transaction unless given): prepare through the connection's statement cache and bind,
// step, run to the end.
//
// Used on one connection by one thread, like the connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "shares/catalogue/share_connection.hpp"
#include "shares/catalogue/share_error.hpp"

namespace kestrum {

[[nodiscard]] inline std::unexpected<ShareStepFailure>
share_sql_failure(std::string_view step, const SqliteError& error,
                  ShareStorageFailureClass fallback = ShareStorageFailureClass::Transaction) {
  return std::unexpected(share_sqlite_failure(step, error, fallback));
}

// `sql` from the cache with `params` bound.
template <class... Params>
[[nodiscard]] std::expected<CachedStatement, ShareStepFailure>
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

// As share_prepare, with a step of its own for the prepare (and its fallback class) and
// one for the binding.
template <class... Params>
[[nodiscard]] std::expected<CachedStatement, ShareStepFailure>
share_prepare_in_steps(ShareConnection& connection, std::string_view prepare_step,
                       ShareStorageFailureClass prepare_fallback, std::string_view bind_step,
                       std::string_view sql, const Params&... params) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return share_sql_failure(prepare_step, statement.error(), prepare_fallback);
  }
  if (auto bound = (*statement)->bind_all(params...); !bound) {
    return share_sql_failure(bind_step, bound.error());
  }
  return std::move(*statement);
}

// Steps once: true with a current row.
[[nodiscard]] inline std::expected<bool, ShareStepFailure>
share_step(CachedStatement& statement, std::string_view step) {
  auto stepped = statement->step();
  if (!stepped) {
    return share_sql_failure(step, stepped.error());
  }
  return *stepped;
}

// Steps `statement` through its rows, handing each to `on_row` (called with the statement
// on the row, returning std::expected<void, ShareStepFailure>); the first failure, of a
// step (as `step`'s) or of `on_row`, ends it.
template <class OnRow>
[[nodiscard]] std::expected<void, ShareStepFailure>
share_each_row(CachedStatement& statement, std::string_view step, OnRow on_row) {
  for (;;) {
    auto stepped = share_step(statement, step);
    if (!stepped) {
      return std::unexpected(stepped.error());
    }
    if (!*stepped) {
      return {};
    }
    if (auto read = on_row(statement); !read) {
      return read;
    }
  }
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

// As share_execute, answering how many rows the statement changed.
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, ShareStepFailure>
share_execute_counted(ShareConnection& connection, std::string_view step, std::string_view sql,
                      const Params&... params) {
  if (auto ran = share_execute(connection, step, sql, params...); !ran) {
    return std::unexpected(ran.error());
  }
  return connection.connection().changes();
}

// As share_execute, for a statement that one caller runs many times in a row: `kept` holds
// it between the runs (lent from the cache on the first, given back when `kept` is
// dropped), so each further run skips the cache's look-up. The statement is reset after
// every run, so another statement may run between two of them.
template <class... Params>
[[nodiscard]] std::expected<void, ShareStepFailure>
share_execute_kept(std::optional<CachedStatement>& kept, ShareConnection& connection,
                   std::string_view step, std::string_view sql, const Params&... params) {
  if (!kept) {
    auto statement = connection.prepare(sql);
    if (!statement) {
      return share_sql_failure(step, statement.error());
    }
    kept.emplace(std::move(*statement));
  }
  Statement& statement = **kept;
  if (auto bound = statement.bind_all(params...); !bound) {
    return share_sql_failure(step, bound.error());
  }
  auto ran = statement.run();
  statement.reset();
  if (!ran) {
    return share_sql_failure(step, ran.error());
  }
  return {};
}

// Reads column `column` with `read` (a Statement member reader), as the step's failure.
template <class Read>
[[nodiscard]] auto share_read(CachedStatement& statement, std::string_view step, Read read,
                              int column)
    -> std::expected<typename std::invoke_result_t<Read, Statement&, int>::value_type,
                     ShareStepFailure> {
  auto value = std::invoke(read, *statement, column);
  if (!value) {
    return share_sql_failure(step, value.error());
  }
  return std::move(*value);
}

// `sql` with `params` bound, stepped to its first row; no row is the step's failure.
template <class... Params>
[[nodiscard]] std::expected<CachedStatement, ShareStepFailure>
share_query_row(ShareConnection& connection, std::string_view step, std::string_view sql,
                const Params&... params) {
  auto statement = share_prepare(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  if (auto row = (*statement)->step_row(); !row) {
    return share_sql_failure(step, row.error());
  }
  return std::move(*statement);
}

// As share_query_row, but no row is none.
template <class... Params>
[[nodiscard]] std::expected<std::optional<CachedStatement>, ShareStepFailure>
share_query_optional_row(ShareConnection& connection, std::string_view step, std::string_view sql,
                         const Params&... params) {
  auto statement = share_prepare(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  auto found = share_step(*statement, step);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!*found) {
    return std::optional<CachedStatement>();
  }
  return std::optional<CachedStatement>(std::move(*statement));
}

// Reads the current row's first columns, in order, as integers into `places`.
[[nodiscard]] inline std::expected<void, ShareStepFailure>
share_read_integers(CachedStatement& statement, std::string_view step,
                    std::initializer_list<std::int64_t*> places) {
  int column = 0;
  for (std::int64_t* place : places) {
    auto value = statement->read_int64(column++);
    if (!value) {
      return share_sql_failure(step, value.error());
    }
    *place = *value;
  }
  return {};
}

// A query of one row and one integer column, the row required.
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, ShareStepFailure>
share_query_int64(ShareConnection& connection, std::string_view step, std::string_view sql,
                  const Params&... params) {
  auto statement = share_query_row(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  return share_read(*statement, step, &Statement::read_int64, 0);
}
// A query of at most one row and one integer column; none without a row.
template <class... Params>
[[nodiscard]] std::expected<std::optional<std::int64_t>, ShareStepFailure>
share_query_optional_int64(ShareConnection& connection, std::string_view step, std::string_view sql,
                           const Params&... params) {
  auto statement = share_query_optional_row(connection, step, sql, params...);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  if (!*statement) {
    return std::optional<std::int64_t>();
  }
  auto value = share_read(**statement, step, &Statement::read_int64, 0);
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::optional<std::int64_t>(*value);
}

} // namespace kestrum
