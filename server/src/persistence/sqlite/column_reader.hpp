#pragma once

// ColumnReader: reads the columns of one result row with the store's fixed column kinds
// and keeps the first failure, so a row reader can read every field in a row and check
// once at the end. After a failure the remaining reads answer default values (their own
// results are dropped). Used by the row readers of the account, ban, channel and link
// tables; `columns` reads a row's fields in column order, `read_row` a whole row.
//
// Kinds beyond the SQLite layer's own: `boolean` (INTEGER, true when not 0) and
// `optional_real` (NULL, REAL, or an INTEGER converted to a double). Every other class
// is the layer's WrongColumnType error; nothing is coerced.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

class ColumnReader {
public:
  explicit ColumnReader(const Statement& row) noexcept : row_(row) {}

  [[nodiscard]] std::int64_t integer(int column) { return take(row_.read_int64(column)); }
  [[nodiscard]] std::optional<std::int64_t> optional_integer(int column) {
    return take(row_.read_optional_int64(column));
  }
  [[nodiscard]] std::uint64_t unsigned_integer(int column) {
    return take(row_.read_uint64(column));
  }
  [[nodiscard]] bool boolean(int column) { return integer(column) != 0; }
  [[nodiscard]] double real(int column) { return take(row_.read_double(column)); }
  [[nodiscard]] std::optional<double> optional_real(int column) {
    if (error_) {
      return std::nullopt;
    }
    auto value = row_.read_optional_double(column);
    if (!value && value.error().kind == SqliteError::Kind::WrongColumnType &&
        value.error().actual == SqliteError::StorageClass::Integer) {
      auto whole = row_.read_int64(column);
      if (whole) {
        return static_cast<double>(*whole);
      }
    }
    return take(std::move(value));
  }
  [[nodiscard]] std::string text(int column) { return take(row_.read_text(column)); }
  [[nodiscard]] std::optional<std::string> optional_text(int column) {
    return take(row_.read_optional_text(column));
  }
  [[nodiscard]] std::string blob(int column) { return take(row_.read_blob(column)); }
  [[nodiscard]] std::optional<std::string> optional_blob(int column) {
    return take(row_.read_optional_blob(column));
  }

  // Reads columns `first`, `first` + 1, ... into `fields` in order, each by its field's
  // type: std::int64_t, std::uint64_t, bool, double, std::string (TEXT) and the optional
  // std::int64_t, double and std::string (TEXT); a std::string or optional one wrapped in
  // blob_field reads a BLOB.
  template <class... Fields>
  void columns(int first, Fields&&... fields) {
    int column = first;
    (read_into(column++, std::forward<Fields>(fields)), ...);
  }

  // A std::string field (or an optional one) that holds a BLOB column.
  template <class String>
  struct BlobField {
    String& field;
  };

  // The first failure, if any.
  [[nodiscard]] const std::optional<SqliteError>& error() const noexcept { return error_; }

  // `value` when every read succeeded, else the first failure as a store error.
  template <class T, class E>
  [[nodiscard]] std::expected<T, E> finish(T value) {
    if (error_) {
      return std::unexpected(E(std::move(*error_)));
    }
    return value;
  }

private:
  void read_into(int column, std::int64_t& field) { field = integer(column); }
  void read_into(int column, std::optional<std::int64_t>& field) {
    field = optional_integer(column);
  }
  void read_into(int column, std::uint64_t& field) { field = unsigned_integer(column); }
  void read_into(int column, bool& field) { field = boolean(column); }
  void read_into(int column, double& field) { field = real(column); }
  void read_into(int column, std::optional<double>& field) { field = optional_real(column); }
  void read_into(int column, std::string& field) { field = text(column); }
  void read_into(int column, std::optional<std::string>& field) { field = optional_text(column); }
  void read_into(int column, BlobField<std::string> blob) { blob.field = this->blob(column); }
  void read_into(int column, BlobField<std::optional<std::string>> blob) {
    blob.field = optional_blob(column);
  }

  template <class T>
  T take(std::expected<T, SqliteError> read) {
    if (error_) {
      return T{};
    }
    if (!read) {
      error_ = std::move(read.error());
      return T{};
    }
    return std::move(*read);
  }

  const Statement& row_;
  std::optional<SqliteError> error_;
};

// Marks `field` as a BLOB column for ColumnReader::columns.
template <class String>
[[nodiscard]] ColumnReader::BlobField<String> blob_field(String& field) noexcept {
  return {field};
}

// One row read into a fresh `T` by `fill(reader, value)`, or the row's first failure as
// an `E`.
template <class T, class E, class Fill>
[[nodiscard]] std::expected<T, E> read_row(const Statement& row, Fill&& fill) {
  ColumnReader reader(row);
  T value;
  fill(reader, value);
  return reader.finish<T, E>(std::move(value));
}

} // namespace kestrum
