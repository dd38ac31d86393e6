#pragma once

// Reading registry rows: RowReader, the strict reads of one current row, keeping the first
// error so that a row of many columns reads in straight lines (`finish` answers that
// error, if any; counts and sizes below 0 read as 0, keys need their exact length, else
// WrongColumnType); `read_first_row`, which reads the first row of a query of the caller's
// own; `each_row`, which steps a statement to its end handing every row to a
// callable that may fail; and the generic queries `query_ids` and `query_decay_rows` for
// statements of the callers' own, which read all rows before the caller acts on them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/records/backup_key_columns.hpp"
#include "vwb/records/vwb_connection.hpp"

namespace kestrum::vwb_records {

// An unsigned size or amount as it is bound: at most 2^63 - 1.
[[nodiscard]] constexpr std::int64_t bound_amount(std::uint64_t value) noexcept {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

class RowReader {
public:
  explicit RowReader(const Statement& statement) noexcept : statement_(statement) {}

  [[nodiscard]] std::int64_t int64(int column) { return take(statement_.read_int64(column), 0); }
  [[nodiscard]] std::optional<std::int64_t> optional_int64(int column) {
    return take(statement_.read_optional_int64(column), std::nullopt);
  }
  [[nodiscard]] std::uint64_t count(int column) {
    const std::int64_t value = int64(column);
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  [[nodiscard]] bool flag(int column) { return int64(column) != 0; }
  [[nodiscard]] double real(int column) { return take(statement_.read_double(column), 0.0); }
  [[nodiscard]] std::string text(int column) {
    return take(statement_.read_text(column), std::string());
  }
  [[nodiscard]] std::string bytes(int column) {
    return take(statement_.read_blob(column), std::string());
  }
  [[nodiscard]] std::optional<std::string> optional_text(int column) {
    return take(statement_.read_optional_text(column), std::nullopt);
  }
  [[nodiscard]] BackupKey16 key16(int column) {
    return take(read_key16_column(column, statement_.read_blob_view(column)), BackupKey16{});
  }
  [[nodiscard]] BackupKey32 key32(int column) {
    return take(read_key32_column(column, statement_.read_blob_view(column)), BackupKey32{});
  }
  [[nodiscard]] std::optional<BackupKey32> optional_key32(int column) {
    return take(read_optional_key32_column(column, statement_.read_optional_blob_view(column)),
                std::optional<BackupKey32>{});
  }

  // The first error of the reads so far, or success.
  [[nodiscard]] std::expected<void, SqliteError> finish() {
    if (error_) {
      SqliteError error = std::move(*error_);
      error_.reset();
      return std::unexpected(std::move(error));
    }
    return {};
  }

private:
  template <class T, class D>
  T take(std::expected<T, SqliteError> value, D fallback) {
    if (value) {
      return std::move(*value);
    }
    if (!error_) {
      error_ = std::move(value.error());
    }
    return T(std::move(fallback));
  }

  const Statement& statement_;
  std::optional<SqliteError> error_;
};

// The first row of `sql` with `params` as `read(RowReader&)` makes it, or none without a
// row. A failed read answers its first error, whatever `read` made of the row.
template <class Read, class... Params>
[[nodiscard]] auto read_first_row(VwbConnection& connection, std::string_view sql, Read&& read,
                                  const Params&... params)
    -> std::expected<std::optional<std::invoke_result_t<Read&, RowReader&>>, SqliteError> {
  using Value = std::invoke_result_t<Read&, RowReader&>;
  auto found = connection.first_row(sql, params...);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    return std::nullopt;
  }
  RowReader row(***found);
  Value value = read(row);
  if (auto finished = row.finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return std::optional<Value>(std::move(value));
}

// Steps `statement` to its end; `on_row(RowReader&)` reads each row and answers
// std::expected<void, SqliteError>. The first error (a step, a read, or the callable's)
// ends the walk.
template <class OnRow>
[[nodiscard]] std::expected<void, SqliteError> each_row(Statement& statement, OnRow&& on_row) {
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return {};
    }
    RowReader row(statement);
    std::expected<void, SqliteError> handled = on_row(row);
    if (auto read = row.finish(); !read) {
      return read;
    }
    if (!handled) {
      return handled;
    }
  }
}

// `ids` as a JSON array ("[1,2]"): one parameter for "IN (SELECT value FROM json_each(?1))".
[[nodiscard]] inline std::string json_id_list(std::span<const std::int64_t> ids) {
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (list.size() > 1) {
      list += ',';
    }
    list += std::to_string(id);
  }
  list += ']';
  return list;
}

// Column 0 of every row of `sql` with `params`, read to the end.
template <class... Params>
[[nodiscard]] std::expected<std::vector<std::int64_t>, SqliteError>
query_ids(VwbConnection& connection, std::string_view sql, const Params&... params) {
  auto statement = connection.bound(sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<std::int64_t> ids;
  auto walked = each_row(**statement, [&ids](RowReader& row) -> std::expected<void, SqliteError> {
    ids.push_back(row.int64(0));
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return ids;
}

// A contribution that may decay: a fragment, holding or decay row, its credited owner, its
// earned bytes and its decay start (none while it does not decay).
struct DecayRow {
  std::int64_t id = 0;
  std::int64_t owner_id = 0;
  std::int64_t earned_bytes = 0;
  std::optional<std::int64_t> decay_started_at;
  friend bool operator==(const DecayRow&, const DecayRow&) = default;
};

// The rows of a statement that selects (id, owner id, earned bytes, decay start or NULL),
// read to the end before the caller acts on them.
template <class... Params>
[[nodiscard]] std::expected<std::vector<DecayRow>, SqliteError>
query_decay_rows(VwbConnection& connection, std::string_view sql, const Params&... params) {
  auto statement = connection.bound(sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  std::vector<DecayRow> rows;
  auto walked = each_row(**statement, [&rows](RowReader& row) -> std::expected<void, SqliteError> {
    rows.push_back({row.int64(0), row.int64(1), row.int64(2), row.optional_int64(3)});
    return {};
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return rows;
}

} // namespace kestrum::vwb_records
