/*
 * Wraps SQLite's C handles in owning types that report failures as values. A Connection compiles
 * text into a Statement, which is bound, stepped and then read column by column; reads work only
 * while the last step left a row. Each read checks the stored class first, so SQLite's silent
 * conversions do not take place. SQLite's own failures pass through connection_error, which pairs
 * a code with a message only when they belong together. A Transaction borrows a Connection and
 * rolls back on destruction unless it was committed.
 */
#include "persistence/sqlite/sqlite.hpp"

#include <climits>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

using StorageClass = SqliteError::StorageClass;

// SQLite's message for `code`, or none when the connection's last error is another one
// (a bind or API-misuse failure need not have set it).
SqliteError connection_error(sqlite3* db, int code) {
  // Stays empty when the handle is null or its last error is a different one; error_text then
  // falls back on SQLite's general text for the code.
  std::string message;
  if (db != nullptr && sqlite3_extended_errcode(db) == code) {
    message = sqlite3_errmsg(db);
  }
  return SqliteError::from_sqlite(code, std::move(message));
}

std::expected<void, SqliteError> bind_result(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) {
    return std::unexpected(connection_error(db, rc));
  }
  return {};
}

// The switches over Kind have no default, so a compiler that warns about unhandled enumerators can
// point at each one when a kind is added. The return after the switch serves values outside the
// enumeration.
std::string_view kind_name(SqliteError::Kind kind) {
  switch (kind) {
  case SqliteError::Kind::Sqlite:
    return "Sqlite";
  case SqliteError::Kind::NoRows:
    return "NoRows";
  case SqliteError::Kind::WrongColumnType:
    return "WrongColumnType";
  case SqliteError::Kind::InvalidUtf8:
    return "InvalidUtf8";
  case SqliteError::Kind::NegativeUnsigned:
    return "NegativeUnsigned";
  case SqliteError::Kind::InvalidColumnIndex:
    return "InvalidColumnIndex";
  case SqliteError::Kind::InvalidParameterCount:
    return "InvalidParameterCount";
  case SqliteError::Kind::NotOneStatement:
    return "NotOneStatement";
  }
  return "SqliteError(?)";
}

} // namespace

SqliteError SqliteError::from_sqlite(int code, std::string message) {
  SqliteError error;
  error.kind = Kind::Sqlite;
  error.code = code;
  error.message = std::move(message);
  return error;
}

SqliteError SqliteError::of_kind(Kind kind) {
  SqliteError error;
  error.kind = kind;
  return error;
}

std::string_view storage_class_name(SqliteError::StorageClass storage_class) {
  switch (storage_class) {
  case StorageClass::Integer:
    return "INTEGER";
  case StorageClass::Real:
    return "REAL";
  case StorageClass::Text:
    return "TEXT";
  case StorageClass::Blob:
    return "BLOB";
  case StorageClass::Null:
    return "NULL";
  }
  return "UNKNOWN";
}

std::string error_text(const SqliteError& error) {
  using Kind = SqliteError::Kind;
  switch (error.kind) {
  case Kind::Sqlite:
    // An error with code 5 and no message reads "database is locked (code 5)". Both arms are
    // views, so the message is not copied before formatting.
    return fmt::format("{} (code {})",
                       error.message.empty() ? std::string_view(sqlite3_errstr(error.code))
                                             : std::string_view(error.message),
                       error.code);
  case Kind::NoRows:
    return "query returned no rows";
  case Kind::WrongColumnType:
    return fmt::format("column {} holds {}, read as {}", error.column,
                       storage_class_name(error.actual), storage_class_name(error.read_as));
  case Kind::InvalidUtf8:
    return fmt::format("column {} holds text that is not valid UTF-8", error.column);
  case Kind::NegativeUnsigned:
    return fmt::format("column {} holds negative value {}, read as unsigned", error.column,
                       error.value);
  case Kind::InvalidColumnIndex:
    return fmt::format("column index {} is out of range for {} columns", error.column, error.count);
  case Kind::InvalidParameterCount:
    return fmt::format("statement takes {} parameters, {} given", error.parameters, error.count);
  case Kind::NotOneStatement:
    // `count` is a marker here, not a tally: prepare sets 0 for text without a statement and 2 for
    // more than one, however many follow.
    return error.count == 0 ? "statement text holds no SQL statement"
                            : "statement text holds more than one SQL statement";
  }
  return "unknown SQLite layer error";
}

std::string error_debug(const SqliteError& error) {
  using Kind = SqliteError::Kind;
  const std::string_view name = kind_name(error.kind);
  switch (error.kind) {
  case Kind::Sqlite:
    // The `:?` format quotes and escapes the message, so a line break or quote inside it cannot
    // break up the debug text.
    return fmt::format("{} {{ code: {}, message: {:?} }}", name, error.code, error.message);
  case Kind::NoRows:
    return std::string(name);
  case Kind::WrongColumnType:
    return fmt::format("{} {{ column: {}, read_as: {}, actual: {} }}", name, error.column,
                       storage_class_name(error.read_as), storage_class_name(error.actual));
  case Kind::InvalidUtf8:
    return fmt::format("{} {{ column: {} }}", name, error.column);
  case Kind::NegativeUnsigned:
    return fmt::format("{} {{ column: {}, value: {} }}", name, error.column, error.value);
  case Kind::InvalidColumnIndex:
    return fmt::format("{} {{ column: {}, count: {} }}", name, error.column, error.count);
  case Kind::InvalidParameterCount:
    return fmt::format("{} {{ given: {}, parameters: {} }}", name, error.count, error.parameters);
  case Kind::NotOneStatement:
    return fmt::format("{} {{ count: {} }}", name, error.count);
  }
  return std::string(name);
}

// ---- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)),
      has_row_(std::exchange(other.has_row_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the statement and then store its dead pointer
  // back. Finalizing a null pointer does nothing, so assigning to a moved-from statement works
  // too.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    has_row_ = std::exchange(other.has_row_, false);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

SqliteError Statement::last_error(int code) const {
  return connection_error(db_, code);
}

SqliteError Statement::too_big() {
  return SqliteError::from_sqlite(SQLITE_TOOBIG, {});
}

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(db_, sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind_double(int index, double value) {
  return bind_result(db_, sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL, so an empty view binds through a literal "".
  const char* data = text.empty() ? "" : text.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller may drop or change
  // the text right afterwards.
  return bind_result(
      db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Binds without a copy: SQLITE_STATIC makes SQLite keep the caller's pointer. The bytes must stay
// alive and unchanged until the parameter is bound again or the statement is finalized; a reset
// alone does not release them, because it keeps the bindings.
std::expected<void, SqliteError> Statement::bind_text_in_place(int index, std::string_view text) {
  const char* data = text.empty() ? "" : text.data();
  return bind_result(
      db_, sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::string_view bytes) {
  // An empty view may carry a null pointer, which sqlite3_bind_blob64 would bind as NULL. A
  // zeroblob of length 0 keeps the value an empty BLOB, so it reads back as a BLOB and not as
  // none.
  if (bytes.empty()) {
    return bind_result(db_, sqlite3_bind_zeroblob(stmt_, index, 0));
  }
  return bind_result(
      db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteError> Statement::bind_null(int index) {
  return bind_result(db_, sqlite3_bind_null(stmt_, index));
}

std::expected<void, SqliteError> Statement::check_parameter_count(int given) const {
  // This is the highest parameter index, not the number of placeholders: `?1` used twice counts as
  // 1, while `?3` alone counts as 3. The check matters because SQLite runs a statement with
  // unbound parameters and treats them as NULL.
  const int taken = sqlite3_bind_parameter_count(stmt_);
  if (given != taken) {
    SqliteError error = SqliteError::of_kind(SqliteError::Kind::InvalidParameterCount);
    error.count = given;
    error.parameters = taken;
    return std::unexpected(std::move(error));
  }
  return {};
}

// `has_row_` follows each outcome: set on a row, cleared at the end and on failure. The column
// readers depend on it, since SQLite's column functions are only defined while a row is current.
// Another step also ends the life of any view read from the previous row.
std::expected<bool, SqliteError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    has_row_ = true;
    return true;
  }
  has_row_ = false;
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(last_error(rc));
}

// Steps once and stays on the row, so the caller can read its columns next. Whether more rows
// follow is not looked at; an empty result becomes NoRows.
std::expected<void, SqliteError> Statement::step_row() {
  auto stepped = step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  if (!*stepped) {
    return std::unexpected(SqliteError::of_kind(SqliteError::Kind::NoRows));
  }
  return {};
}

std::expected<void, SqliteError> Statement::run() {
  // Rows are stepped over and dropped, because a statement that returns rows, such as an INSERT
  // with RETURNING, is complete only at SQLITE_DONE. Stopping at the first row would leave it
  // running, with its locks held.
  for (;;) {
    auto stepped = step();
    if (!stepped) {
      return std::unexpected(std::move(stepped.error()));
    }
    if (!*stepped) {
      return {};
    }
  }
}

void Statement::reset() noexcept {
  // The return value repeats the last step's error, which step already reported.
  (void)sqlite3_reset(stmt_);
  // Reads now throw until the next step finds a row. The bound values survive the reset and apply
  // to the next run unless they are bound again.
  has_row_ = false;
}

// The gate in front of each column read. Reading without a row is a mistake in the calling code
// and throws, whereas a bad index comes back as an error value. The final cast relies on the
// StorageClass enumerators having the numbers of SQLite's own type codes.
std::expected<StorageClass, SqliteError> Statement::storage_class_of(int column) const {
  if (!has_row_) {
    throw std::logic_error("column read without a current row");
  }
  const int count = sqlite3_column_count(stmt_);
  // For a row of 3 columns the valid indexes are 0 to 2, so 3 and -1 both end here. SQLite leaves
  // the result undefined for an index out of range.
  if (column < 0 || column >= count) {
    SqliteError error = SqliteError::of_kind(SqliteError::Kind::InvalidColumnIndex);
    error.column = column;
    error.count = count;
    return std::unexpected(std::move(error));
  }
  // Asked before any value accessor, so this is the class as stored, not a conversion.
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, column));
}

namespace {

SqliteError wrong_column_type(int column, StorageClass wanted, StorageClass actual) {
  SqliteError error = SqliteError::of_kind(SqliteError::Kind::WrongColumnType);
  error.column = column;
  error.read_as = wanted;
  error.actual = actual;
  return error;
}

} // namespace

// Stops SQLite from converting: without it, TEXT '12' would read as the integer 12 and TEXT 'abc'
// as 0, with no sign of a wrong column.
std::expected<void, SqliteError> Statement::require_class(int column, StorageClass wanted) const {
  auto actual = storage_class_of(column);
  if (!actual) {
    return std::unexpected(std::move(actual.error()));
  }
  if (*actual != wanted) {
    return std::unexpected(wrong_column_type(column, wanted, *actual));
  }
  return {};
}

std::expected<std::int64_t, SqliteError> Statement::read_int64(int column) const {
  if (auto ok = require_class(column, StorageClass::Integer); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::uint64_t, SqliteError> Statement::read_uint64(int column) const {
  auto value = read_int64(column);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // SQLite integers are signed 64-bit, so a stored -1 would turn into 18446744073709551615 in the
  // cast. The error carries the negative value instead.
  if (*value < 0) {
    SqliteError error = SqliteError::of_kind(SqliteError::Kind::NegativeUnsigned);
    error.column = column;
    error.value = *value;
    return std::unexpected(std::move(error));
  }
  return static_cast<std::uint64_t>(*value);
}

std::expected<double, SqliteError> Statement::read_double(int column) const {
  // An INTEGER value is refused as well. A column with REAL affinity hands 3 back as 3.0 and
  // passes, but an integer expression or a column without that affinity does not.
  if (auto ok = require_class(column, StorageClass::Real); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return sqlite3_column_double(stmt_, column);
}

// The view points into SQLite's memory and ends with the next step, the reset or the destruction
// of the statement. read_text copies it for callers that need the value longer.
std::expected<std::string_view, SqliteError> Statement::read_text_view(int column) const {
  if (auto ok = require_class(column, StorageClass::Text); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The text is fetched before its size, because fetching may convert the stored encoding to UTF-8
  // and so change the byte count.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // A null pointer after the class check is either an allocation failure, which must not pass for
  // an empty string, or text without bytes.
  if (data == nullptr) {
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) {
      return std::unexpected(last_error(SQLITE_NOMEM));
    }
    return std::string_view();
  }
  const std::string_view text(data, size);
  // SQLite stores whatever bytes were bound as TEXT without checking them, so the encoding is
  // verified on every read.
  if (!encoding::is_valid_utf8(text)) {
    SqliteError error = SqliteError::of_kind(SqliteError::Kind::InvalidUtf8);
    error.column = column;
    return std::unexpected(std::move(error));
  }
  return text;
}

std::expected<std::string, SqliteError> Statement::read_text(int column) const {
  auto text = read_text_view(column);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return std::string(*text);
}

std::expected<std::string_view, SqliteError> Statement::read_blob_view(int column) const {
  if (auto ok = require_class(column, StorageClass::Blob); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // BLOB bytes are passed on unchecked, and the size comes from SQLite, so embedded zero bytes are
  // kept. The view lives as long as one from read_text_view.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) {
    // A zero-length BLOB has no pointer; with a length it means SQLite ran out of memory.
    if (size != 0 || sqlite3_errcode(db_) == SQLITE_NOMEM) {
      return std::unexpected(last_error(SQLITE_NOMEM));
    }
    return std::string_view();
  }
  return std::string_view(data, size);
}

std::expected<std::string, SqliteError> Statement::read_blob(int column) const {
  auto blob = read_blob_view(column);
  if (!blob) {
    return std::unexpected(std::move(blob.error()));
  }
  return std::string(*blob);
}

namespace {

// NULL reads as none; any other class goes through the strict reader.
template <class T, class Read>
std::expected<std::optional<T>, SqliteError> unless_null(std::expected<bool, SqliteError> null,
                                                         Read read) {
  // A failed null check, such as a bad column index, is returned before `read` is called. A NULL
  // also skips `read`, whose class check would refuse it.
  if (!null) {
    return std::unexpected(std::move(null.error()));
  }
  if (*null) {
    return std::optional<T>();
  }
  std::expected<T, SqliteError> value = read();
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  return std::optional<T>(std::move(*value));
}

} // namespace

std::expected<bool, SqliteError> Statement::is_null(int column) const {
  auto actual = storage_class_of(column);
  if (!actual) {
    return std::unexpected(std::move(actual.error()));
  }
  return *actual == StorageClass::Null;
}

std::expected<std::optional<std::int64_t>, SqliteError>
Statement::read_optional_int64(int column) const {
  // One class check instead of is_null and read_int64's: search rows read several.
  auto actual = storage_class_of(column);
  if (!actual) {
    return std::unexpected(std::move(actual.error()));
  }
  if (*actual == StorageClass::Null) {
    return std::optional<std::int64_t>();
  }
  // The error is the same one read_int64 would give, so callers see no difference between the two
  // paths.
  if (*actual != StorageClass::Integer) {
    return std::unexpected(wrong_column_type(column, StorageClass::Integer, *actual));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::optional<double>, SqliteError>
Statement::read_optional_double(int column) const {
  // An INTEGER fails here with `actual` set to Integer; ColumnReader::optional_real looks for
  // exactly that and reads the value again as a whole number.
  return unless_null<double>(is_null(column), [&] { return read_double(column); });
}

std::expected<std::optional<std::string>, SqliteError>
Statement::read_optional_text(int column) const {
  return unless_null<std::string>(is_null(column), [&] { return read_text(column); });
}

std::expected<std::optional<std::string>, SqliteError>
Statement::read_optional_blob(int column) const {
  return unless_null<std::string>(is_null(column), [&] { return read_blob(column); });
}

std::expected<std::optional<std::string_view>, SqliteError>
Statement::read_optional_blob_view(int column) const {
  // Only the optional is new; the bytes still belong to the statement's current row.
  return unless_null<std::string_view>(is_null(column), [&] { return read_blob_view(column); });
}

// ---- Connection ------------------------------------------------------------------------

namespace {

// Before the library's first use: no memory statistics. With them on (the library's
// default) every allocation of every connection takes one process-wide lock, and the
// blocking pool's threads, each on a connection of its own, queue on it; nothing here
// reads the statistics. A configuration made too late (a library already in use)
// changes nothing.
void configure_library_once() {
  // sqlite3_config is not thread-safe. A static local is initialised once, and threads arriving
  // meanwhile wait for it, so simultaneous first opens make a single call, finished before any of
  // them goes on.
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

} // namespace

std::expected<Connection, SqliteError> Connection::open(const std::filesystem::path& path,
                                                        int flags) {
  configure_library_once();
  const std::string name = path.string();
  // c_str() ends at the first NUL for SQLite, so a path of "a.db", NUL, "x" would quietly open
  // "a.db".
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(
        SqliteError::from_sqlite(SQLITE_CANTOPEN, "database path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on most failures; it carries the message.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "";
    // The message was copied first because its memory belongs to the handle. Closing is needed
    // even though the open failed, or the handle would leak; a null handle is ignored.
    sqlite3_close_v2(db);
    return std::unexpected(SqliteError::from_sqlite(rc, std::move(message)));
  }
  // Later calls now return codes such as 2067 for a broken UNIQUE constraint instead of the plain
  // 19. connection_error compares against the extended code, so without this the two would differ
  // and the message would be dropped.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before the new one is taken over; statements still alive on it keep
    // it open until they are finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until any statement still alive is finalized, so a
// statement that outlives its connection by mistake never touches freed memory.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

// Accepts exactly one statement. Empty text skips the compiler, and text of only blanks or
// comments compiles to a null statement; both end as NotOneStatement with a count of 0.
std::expected<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text would be narrowed to a wrong or negative
  // length.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqliteError::from_sqlite(SQLITE_TOOBIG, {}));
  }
  const char* const end = sql.data() + sql.size();
  const char* tail = nullptr;
  sqlite3_stmt* raw = nullptr;
  int rc = SQLITE_OK;
  if (!sql.empty()) {
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  }
  if (rc != SQLITE_OK) {
    return std::unexpected(connection_error(db_, rc));
  }
  if (raw == nullptr) {
    SqliteError error = SqliteError::of_kind(SqliteError::Kind::NotOneStatement);
    error.count = 0;
    return std::unexpected(std::move(error));
  }
  // Owned from here on, so the error returns below finalize it.
  Statement statement(db_, raw);
  // Whatever follows the first statement must compile to nothing: SQLite would
  // otherwise ignore it silently.
  while (tail != nullptr && tail < end) {
    // For "SELECT 1; -- done" the rest compiles to nothing and `next` reaches the end, so the
    // first statement is returned. For "SELECT 1; SELECT 2" the rest yields a statement, which is
    // finalized and reported.
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &next);
    // Text that does not compile is not blank either: a second statement all the same.
    if (rc != SQLITE_OK || extra != nullptr) {
      sqlite3_finalize(extra);
      SqliteError error = SqliteError::of_kind(SqliteError::Kind::NotOneStatement);
      error.count = 2;
      return std::unexpected(std::move(error));
    }
    // No progress means nothing is left to compile; going on would loop forever.
    if (next == tail) {
      break;
    }
    tail = next;
  }
  return statement;
}

// Runs each statement of a script in turn. The first failure stops it, and what ran earlier stays
// in effect unless a surrounding transaction is rolled back. Text without any statement succeeds,
// unlike in prepare.
std::expected<void, SqliteError> Connection::exec(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SqliteError::from_sqlite(SQLITE_TOOBIG, {}));
  }
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // Each statement is compiled only after the one before it has run, so a script can create a
    // table and then insert into it.
    const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &next);
    if (rc != SQLITE_OK) {
      return std::unexpected(connection_error(db_, rc));
    }
    // Blanks and comments compile to null and are skipped. The Statement's scope finalizes it
    // before the next piece is compiled.
    if (raw != nullptr) {
      Statement statement(db_, raw);
      if (auto ran = statement.run(); !ran) {
        return ran;
      }
    }
    if (next == nullptr || next == rest) {
      break;
    }
    rest = next;
  }
  return {};
}

std::expected<void, SqliteError> Connection::set_busy_timeout(int milliseconds) {
  // The time applies to each wait for a lock on this connection; zero or less turns waiting off,
  // so a busy database fails at once.
  return bind_result(db_, sqlite3_busy_timeout(db_, milliseconds));
}

bool Connection::in_transaction() const noexcept {
  // Autocommit is off between BEGIN and its COMMIT or ROLLBACK. SQLite can end a transaction by
  // itself after some errors, such as a full disk, and this then turns false.
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const noexcept {
  // Counts the rows of the latest completed INSERT, UPDATE or DELETE, without those changed by
  // triggers. Other statements leave the number as it was, so it has to be read right after the
  // write.
  return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}

// ---- Transaction -----------------------------------------------------------------------

std::expected<Transaction, SqliteError> Transaction::immediate(Connection& connection) {
  // Takes the write lock at the start, so a busy database shows here and not halfway through the
  // work. On failure no Transaction exists and nothing needs undoing.
  if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

// Takes no lock yet: the snapshot starts with the first read. A write after that read can fail as
// busy if another connection has written in between.
std::expected<Transaction, SqliteError> Transaction::deferred(Connection& connection) {
  if (auto begun = connection.exec("BEGIN"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(connection);
}

// The source is emptied so that only one of the two rolls back. The connection is held by pointer
// and must neither move nor be destroyed before the transaction ends.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // The second test skips a transaction SQLite has already rolled back, where another ROLLBACK
  // would only fail.
  if (connection_ != nullptr && connection_->in_transaction()) {
    // Abandoned: the operation failed or returned early. A failed rollback leaves
    // nothing more to do; SQLite rolls back an open transaction when the connection
    // closes.
    (void)connection_->exec("ROLLBACK");
  }
}

std::expected<void, SqliteError> Transaction::commit() {
  if (connection_ == nullptr) {
    throw std::logic_error("transaction committed twice or after a move");
  }
  if (auto committed = connection_->exec("COMMIT"); !committed) {
    // `connection_` stays set, so the caller can try again after a busy error, and otherwise the
    // destructor rolls back.
    return committed;
  }
  connection_ = nullptr;
  return {};
}

} // namespace kestrum
