#pragma once

// The SQLite layer: a small RAII wrapper over the system sqlite3 C API that every store
// uses. It owns connections and prepared statements, binds typed parameters, reads
// columns strictly and reports every failure as a `SqliteError` value.
//
// Strict reads: each column is read with one fixed kind and never coerced between
// SQLite's storage classes. Reading INTEGER from a TEXT value, TEXT from a BLOB, or any
// kind from NULL through a non-optional reader is `WrongColumnType`; text that is not
// well-formed UTF-8 is `InvalidUtf8`; a negative INTEGER read as unsigned is
// `NegativeUnsigned`. The `read_optional_*` readers accept NULL as "none" and are strict
// about every other class.
//
// Threading: a Connection and its Statements belong to one thread at a time (the
// connections are opened without a per-connection mutex). A Statement must not outlive
// the Connection that prepared it; a Transaction must not outlive its Connection.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrum {

// A failure of the SQLite layer: a struct with a `kind` plus the fields of that kind.
//   Sqlite                 SQLite itself reported the failure: `code` is its extended
//                          result code, `message` its error message (empty when SQLite
//                          gave none, e.g. when it could not even allocate a handle).
//   NoRows                 a single-row lookup found no row ("not found" to its caller).
//   WrongColumnType        `column` holds storage class `actual`, read as `read_as`.
//   InvalidUtf8            `column` holds TEXT that is not well-formed UTF-8.
//   NegativeUnsigned       `column` holds the negative INTEGER `value`, read as unsigned.
//   InvalidColumnIndex     `column` is not below the statement's `count` columns.
//   InvalidParameterCount  `count` parameters given to a statement that takes `parameters`.
//   NotOneStatement        text handed to prepare holds no statement (`count` 0) or more
//                          than one (`count` 2).
struct SqliteError {
  enum class Kind : std::uint8_t {
    Sqlite,
    NoRows,
    WrongColumnType,
    InvalidUtf8,
    NegativeUnsigned,
    InvalidColumnIndex,
    InvalidParameterCount,
    NotOneStatement,
  };
  // SQLite's fundamental datatypes as sqlite3_column_type numbers them.
  enum class StorageClass : std::uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

  Kind kind = Kind::Sqlite;
  int code = 0;                                 // Sqlite
  std::string message;                          // Sqlite
  int column = 0;                               // the column kinds
  StorageClass read_as = StorageClass::Integer; // WrongColumnType
  StorageClass actual = StorageClass::Integer;  // WrongColumnType
  std::int64_t value = 0;                       // NegativeUnsigned
  int count = 0;      // InvalidColumnIndex: columns; InvalidParameterCount: given; NotOneStatement
  int parameters = 0; // InvalidParameterCount: taken by the statement

  [[nodiscard]] static SqliteError from_sqlite(int code, std::string message);
  [[nodiscard]] static SqliteError of_kind(Kind kind);

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// Display text. For `Sqlite`: "{message} (code {code})", where the message falls back to
// SQLite's own description of the code when SQLite gave none. For the layer's own kinds,
// a short sentence such as "query returned no rows" or "column 2 holds TEXT, read as
// INTEGER".
[[nodiscard]] std::string error_text(const SqliteError& error);
// Debug form: the kind name followed by its fields, e.g.
// `Sqlite { code: 5, message: "database is locked" }` or `NoRows`.
[[nodiscard]] std::string error_debug(const SqliteError& error);
// The storage-class name as SQLite's documentation spells it ("INTEGER", "TEXT", ...).
[[nodiscard]] std::string_view storage_class_name(SqliteError::StorageClass storage_class);

[[nodiscard]] inline bool is_no_rows(const SqliteError& error) noexcept {
  return error.kind == SqliteError::Kind::NoRows;
}

// A parameter bound as BLOB rather than TEXT (both are byte strings in this codebase).
struct BlobParam {
  std::string_view bytes;
};
[[nodiscard]] inline BlobParam as_blob(std::string_view bytes) noexcept {
  return {bytes};
}

// A TEXT parameter that SQLite reads where it lies instead of copying it (see
// Statement::bind_text_in_place for how long it must stay).
struct TextInPlace {
  std::string_view text;
};

class Connection;

// A prepared statement. Move-only; finalized on destruction.
//
// Use: bind (by 1-based index, or all at once with `bind_all`), then `step` until it
// answers false; while a row is current, read its 0-based columns with the strict
// readers. `reset` makes the statement runnable again and keeps the bindings.
class Statement {
public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds to the 1-based parameter `index`. Text and blobs are copied by SQLite, so the
  // views need not outlive the call. An empty BLOB binds a zero-length BLOB, never NULL.
  [[nodiscard]] std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, SqliteError> bind_double(int index, double value);
  [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, std::string_view text);
  [[nodiscard]] std::expected<void, SqliteError> bind_blob(int index, std::string_view bytes);
  [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);
  // The same as bind_text without the copy: SQLite reads the text where it lies, so it
  // must stay alive and unchanged until that parameter is bound again or the statement is
  // destroyed. For bulk writes of large texts that the caller holds anyway.
  [[nodiscard]] std::expected<void, SqliteError> bind_text_in_place(int index,
                                                                    std::string_view text);

  // Binds every parameter in order, starting at index 1. Integers (not bool) bind as
  // INTEGER (an unsigned value above INT64_MAX is SQLite's TOOBIG error), floating
  // point as REAL, strings as TEXT, BlobParam as BLOB, std::nullopt (or an empty
  // optional) as NULL. Fails with `InvalidParameterCount` unless the statement takes
  // exactly that many parameters.
  template <class... Params>
  [[nodiscard]] std::expected<void, SqliteError> bind_all(const Params&... params) {
    if (auto counted = check_parameter_count(static_cast<int>(sizeof...(Params))); !counted) {
      return counted;
    }
    int index = 0;
    std::expected<void, SqliteError> result;
    (void)((result = bind_param(++index, params), result.has_value()) && ...);
    return result;
  }

  // Runs to the next row: true when a row is current, false when the statement is done.
  [[nodiscard]] std::expected<bool, SqliteError> step();
  // Like step, but a statement that yields no row is `NoRows`: for single-row lookups.
  [[nodiscard]] std::expected<void, SqliteError> step_row();
  // Runs the statement to completion, discarding any rows.
  [[nodiscard]] std::expected<void, SqliteError> run();
  // Resets the statement so it can run again; bindings are kept.
  void reset() noexcept;

  // Strict column reads of the current row (0-based). Reading with no current row is a
  // programming error and throws std::logic_error.
  [[nodiscard]] std::expected<std::int64_t, SqliteError> read_int64(int column) const;
  [[nodiscard]] std::expected<std::uint64_t, SqliteError> read_uint64(int column) const;
  [[nodiscard]] std::expected<double, SqliteError> read_double(int column) const;
  // TEXT, checked to be UTF-8; returned as an owned copy.
  [[nodiscard]] std::expected<std::string, SqliteError> read_text(int column) const;
  // BLOB bytes as an owned copy (a zero-length BLOB reads as an empty string).
  [[nodiscard]] std::expected<std::string, SqliteError> read_blob(int column) const;

  // The same reads without a copy: the view points into the statement's row and is valid
  // until the next step, reset or read of that column as another type.
  [[nodiscard]] std::expected<std::string_view, SqliteError> read_text_view(int column) const;
  [[nodiscard]] std::expected<std::string_view, SqliteError> read_blob_view(int column) const;
  // NULL reads as none, like the read_optional_* readers.
  [[nodiscard]] std::expected<std::optional<std::string_view>, SqliteError>
  read_optional_blob_view(int column) const;

  [[nodiscard]] std::expected<std::optional<std::int64_t>, SqliteError>
  read_optional_int64(int column) const;
  [[nodiscard]] std::expected<std::optional<double>, SqliteError>
  read_optional_double(int column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, SqliteError>
  read_optional_text(int column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, SqliteError>
  read_optional_blob(int column) const;

private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}

  [[nodiscard]] std::expected<void, SqliteError> check_parameter_count(int given) const;
  // Validates the column index and that a row is current; returns the value's class.
  [[nodiscard]] std::expected<SqliteError::StorageClass, SqliteError>
  storage_class_of(int column) const;
  [[nodiscard]] std::expected<void, SqliteError> require_class(int column,
                                                               SqliteError::StorageClass) const;
  [[nodiscard]] std::expected<bool, SqliteError> is_null(int column) const;
  [[nodiscard]] SqliteError last_error(int code) const;

  template <std::integral T>
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, T value) {
    static_assert(!std::same_as<T, bool>, "bind flags as an explicit 0 or 1");
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(too_big());
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, T value) {
    return bind_double(index, static_cast<double>(value));
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, std::string_view text) {
    return bind_text(index, text);
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, const std::string& text) {
    return bind_text(index, text);
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, const char* text) {
    return bind_text(index, text);
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, BlobParam blob) {
    return bind_blob(index, blob.bytes);
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, TextInPlace text) {
    return bind_text_in_place(index, text.text);
  }
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index, std::nullopt_t) {
    return bind_null(index);
  }
  template <class T>
  [[nodiscard]] std::expected<void, SqliteError> bind_param(int index,
                                                            const std::optional<T>& value) {
    return value ? bind_param(index, *value) : bind_null(index);
  }
  [[nodiscard]] static SqliteError too_big();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool has_row_ = false;
};

// An open SQLite connection. Move-only; closed on destruction.
class Connection {
public:
  // Opens `path` with the given sqlite3_open_v2 flags. Extended result codes are
  // switched on, so `SqliteError::code` is always the extended code. A failed open
  // leaves nothing open. New files get SQLite's default mode (0644) narrowed by the
  // process umask; the database's -wal and -shm files take the database file's mode.
  [[nodiscard]] static std::expected<Connection, SqliteError>
  open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Compiles exactly one statement; trailing whitespace, comments and semicolons are
  // allowed, no statement or a second one is `NotOneStatement`.
  [[nodiscard]] std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // Runs every statement in `sql` in order, discarding rows; stops at the first error.
  [[nodiscard]] std::expected<void, SqliteError> exec(std::string_view sql);
  // Retry time for statements that meet another connection's lock.
  [[nodiscard]] std::expected<void, SqliteError> set_busy_timeout(int milliseconds);

  // True while an explicit transaction is open (the connection is not in autocommit).
  [[nodiscard]] bool in_transaction() const noexcept;
  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  // For the few calls the wrapper does not cover; stays owned by the Connection.
  [[nodiscard]] sqlite3* native_handle() const noexcept { return db_; }

private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Single-value queries, for the many lookups that read one column of one row: each
// prepares `sql`, binds `params` as Statement::bind_all does, steps once and reads
// column 0 strictly. query_int64 fails with NoRows when there is no row; the optional
// form answers none then. execute runs a statement to completion (any rows discarded);
// execute_counted does the same and answers how many rows the statement changed.
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, SqliteError>
query_int64(Connection& connection, std::string_view sql, const Params&... params);
template <class... Params>
[[nodiscard]] std::expected<std::optional<std::string>, SqliteError>
query_optional_text(Connection& connection, std::string_view sql, const Params&... params);
template <class... Params>
[[nodiscard]] std::expected<void, SqliteError> execute(Connection& connection,
                                                       std::string_view sql,
                                                       const Params&... params);
template <class... Params>
[[nodiscard]] std::expected<std::int64_t, SqliteError>
execute_counted(Connection& connection, std::string_view sql, const Params&... params);

// A transaction scope. The store's write rule is `Transaction::immediate`: it executes
// "BEGIN IMMEDIATE", which takes the database's write lock at once (waiting up to the
// busy timeout); `commit` executes "COMMIT". When the scope ends without a successful
// commit (an error on any step, an early return or an exception) and the connection is
// still inside a transaction, "ROLLBACK" is executed and its own failure ignored, so an
// abandoned write leaves no partial rows. `deferred` ("BEGIN") is for the migration
// run, which reads before it decides what to write.
class Transaction {
public:
  [[nodiscard]] static std::expected<Transaction, SqliteError> immediate(Connection& connection);
  [[nodiscard]] static std::expected<Transaction, SqliteError> deferred(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Executes "COMMIT". On failure the scope still rolls back when it ends.
  [[nodiscard]] std::expected<void, SqliteError> commit();

private:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_; // null once committed or moved from
};

namespace sqlite_detail {
template <class... Params>
std::expected<Statement, SqliteError> prepared(Connection& connection, std::string_view sql,
                                               const Params&... params) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return statement;
  }
  if (auto bound = statement->bind_all(params...); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return statement;
}
} // namespace sqlite_detail

template <class... Params>
std::expected<std::int64_t, SqliteError> query_int64(Connection& connection, std::string_view sql,
                                                     const Params&... params) {
  auto statement = sqlite_detail::prepared(connection, sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto row = statement->step_row(); !row) {
    return std::unexpected(std::move(row.error()));
  }
  return statement->read_int64(0);
}

template <class... Params>
std::expected<std::optional<std::string>, SqliteError>
query_optional_text(Connection& connection, std::string_view sql, const Params&... params) {
  auto statement = sqlite_detail::prepared(connection, sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto stepped = statement->step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  if (!*stepped) {
    return std::optional<std::string>{};
  }
  auto text = statement->read_text(0);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

template <class... Params>
std::expected<void, SqliteError> execute(Connection& connection, std::string_view sql,
                                         const Params&... params) {
  auto statement = sqlite_detail::prepared(connection, sql, params...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return statement->run();
}

template <class... Params>
std::expected<std::int64_t, SqliteError>
execute_counted(Connection& connection, std::string_view sql, const Params&... params) {
  if (auto ran = execute(connection, sql, params...); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return connection.changes();
}

} // namespace kestrum
