/*
 * Exercises the SQLite wrapper against a real database file: opening, preparing, binding,
 * stepping, typed reads, and the errors each step reports. The fixture opens one connection per
 * test, and the tests prepare their statements from it, bind where needed, step to a row and only
 * then read columns. Failures come back as values, so the tests compare errors built by small
 * helpers with those returned. Table-driven tests turn each read into text first, which lets
 * readers of different types share one table.
 */
#include "persistence/sqlite/sqlite.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using SqliteKind = SqliteError::Kind;
using SqliteStorageClass = SqliteError::StorageClass;

class SqliteTest : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test reaches `db()` while
  // `connection_` is still empty.
  void SetUp() override {
    auto opened =
        Connection::open(dir_.file("test.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.has_value()) << error_text(opened.error());
    connection_.emplace(std::move(*opened));
  }

  Connection& db() { return *connection_; }

  // The storage class SQLite recorded for the single value `sql` selects.
  std::string type_of(const std::string& sql) {
    // The query passed in must name its column `v`, and only its first row is looked at. EXPECT is
    // used since ASSERT cannot return from a function with a result. The fallback "?" matches no
    // storage class, so a failed read also fails the caller's comparison.
    auto statement = db().prepare("SELECT typeof(v) FROM (" + sql + ")");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step_row().has_value());
    return statement->read_text(0).value_or("?");
  }

  // Members are destroyed in reverse order, so the connection goes before the directory object
  // that its file belongs to. Keep this order.
  testing::ScratchDir dir_;
  std::optional<Connection> connection_;
};

// `read_as` is the class the reader demands and `actual` the one the column holds. Swapping them
// would still compile, since both have the same type.
SqliteError wrong_type(int column, SqliteStorageClass read_as, SqliteStorageClass actual) {
  SqliteError error = SqliteError::of_kind(SqliteKind::WrongColumnType);
  error.column = column;
  error.read_as = read_as;
  error.actual = actual;
  return error;
}

SqliteError invalid_utf8(int column) {
  SqliteError error = SqliteError::of_kind(SqliteKind::InvalidUtf8);
  error.column = column;
  return error;
}

SqliteError negative_unsigned(int column, std::int64_t value) {
  SqliteError error = SqliteError::of_kind(SqliteKind::NegativeUnsigned);
  error.column = column;
  error.value = value;
  return error;
}

// Lets a table row name a read method as plain data; `read_with` maps each value to its call. A
// new reader needs an entry in both places.
enum class Reader {
  Int64,
  Uint64,
  Double,
  Text,
  Blob,
  TextView,
  BlobView,
  OptInt64,
  OptText,
  OptBlob,
  OptBlobView
};

// Formats a successful read as text and passes an error on unchanged, so results of different
// types can be compared as one type.
template <class T>
std::expected<std::string, SqliteError> shown(const std::expected<T, SqliteError>& read) {
  if (!read) {
    return std::unexpected(read.error());
  }
  return fmt::format("{}", *read);
}

template <class T>
std::expected<std::string, SqliteError>
shown(const std::expected<std::optional<T>, SqliteError>& read) {
  if (!read) {
    return std::unexpected(read.error());
  }
  return *read ? fmt::format("{}", **read) : std::string("<none>");
}

// The view readers' results are formatted into an owned string before this returns, so no caller
// holds a view into the row.
std::expected<std::string, SqliteError> read_with(const Statement& row, Reader reader, int column) {
  switch (reader) {
  case Reader::Int64:
    return shown(row.read_int64(column));
  case Reader::Uint64:
    return shown(row.read_uint64(column));
  case Reader::Double:
    return shown(row.read_double(column));
  case Reader::Text:
    return shown(row.read_text(column));
  case Reader::Blob:
    return shown(row.read_blob(column));
  case Reader::TextView:
    return shown(row.read_text_view(column));
  case Reader::BlobView:
    return shown(row.read_blob_view(column));
  case Reader::OptInt64:
    return shown(row.read_optional_int64(column));
  case Reader::OptText:
    return shown(row.read_optional_text(column));
  case Reader::OptBlob:
    return shown(row.read_optional_blob(column));
  case Reader::OptBlobView:
    return shown(row.read_optional_blob_view(column));
  }
  // Each enumerator returns above, so this is reached only by a value outside the enumeration.
  return "unreachable";
}

TEST_F(SqliteTest, ColumnsAreReadStrictlyByStorageClass) {
  // Columns count from 0 to 10, and the cases below refer to them by index. Column 8 is TEXT made
  // of the byte 0xFF, which never occurs in valid UTF-8; column 9 is TEXT with a NUL in its
  // middle. Adding or moving a column shifts the indexes and the count of 11 expected in the
  // errors.
  auto row = db().prepare("SELECT 42, -7, 1.5, '42', 'text', x'00ff', x'', NULL,"
                          " CAST(x'ff' AS TEXT), CAST(x'610062' AS TEXT), 2.0");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->step_row().has_value());

  struct Case {
    Reader reader;
    int column;
    std::expected<std::string, SqliteError> result;
  };
  const SqliteError negative = negative_unsigned(1, -7);
  SqliteError out_of_range = SqliteError::of_kind(SqliteKind::InvalidColumnIndex);
  // One past the end: eleven columns make 10 the last valid index.
  out_of_range.column = 11;
  out_of_range.count = 11;

  // Expected values with an embedded NUL are built with an explicit length, as a plain literal
  // would stop there: "a\0b" would become "a".
  const Case cases[] = {
      {Reader::Int64, 0, "42"},
      {Reader::Int64, 1, "-7"},
      {Reader::Uint64, 0, "42"},
      {Reader::Uint64, 1, std::unexpected(negative)},
      {Reader::Double, 2, "1.5"},
      {Reader::Text, 4, "text"},
      {Reader::Text, 9, std::string("a\0b", 3)},
      {Reader::Blob, 5, std::string("\x00\xff", 2)},
      {Reader::Blob, 6, ""},
      // The views read what the copies read, with the same checks.
      {Reader::TextView, 9, std::string("a\0b", 3)},
      {Reader::BlobView, 5, std::string("\x00\xff", 2)},
      {Reader::BlobView, 6, ""},
      {Reader::TextView, 8, std::unexpected(invalid_utf8(8))},
      {Reader::TextView, 5, std::unexpected(wrong_type(5, SqliteStorageClass::Text, SqliteStorageClass::Blob))},
      {Reader::BlobView, 4, std::unexpected(wrong_type(4, SqliteStorageClass::Blob, SqliteStorageClass::Text))},
      {Reader::OptBlobView, 7, "<none>"},
      {Reader::OptBlobView, 5, std::string("\x00\xff", 2)},
      // No coercion between classes, in either direction.
      {Reader::Int64, 2, std::unexpected(wrong_type(2, SqliteStorageClass::Integer, SqliteStorageClass::Real))},
      {Reader::Int64, 10, std::unexpected(wrong_type(10, SqliteStorageClass::Integer, SqliteStorageClass::Real))},
      {Reader::Int64, 3, std::unexpected(wrong_type(3, SqliteStorageClass::Integer, SqliteStorageClass::Text))},
      {Reader::Double, 0, std::unexpected(wrong_type(0, SqliteStorageClass::Real, SqliteStorageClass::Integer))},
      {Reader::Text, 0, std::unexpected(wrong_type(0, SqliteStorageClass::Text, SqliteStorageClass::Integer))},
      {Reader::Text, 5, std::unexpected(wrong_type(5, SqliteStorageClass::Text, SqliteStorageClass::Blob))},
      {Reader::Blob, 4, std::unexpected(wrong_type(4, SqliteStorageClass::Blob, SqliteStorageClass::Text))},
      {Reader::Int64, 7, std::unexpected(wrong_type(7, SqliteStorageClass::Integer, SqliteStorageClass::Null))},
      {Reader::Text, 7, std::unexpected(wrong_type(7, SqliteStorageClass::Text, SqliteStorageClass::Null))},
      {Reader::Text, 8, std::unexpected(invalid_utf8(8))},
      {Reader::OptText, 8, std::unexpected(invalid_utf8(8))},
      // Optional readers take NULL as none and stay strict about everything else.
      {Reader::OptInt64, 7, "<none>"},
      {Reader::OptText, 7, "<none>"},
      {Reader::OptBlob, 7, "<none>"},
      {Reader::OptInt64, 0, "42"},
      {Reader::OptInt64, 3, std::unexpected(wrong_type(3, SqliteStorageClass::Integer, SqliteStorageClass::Text))},
      {Reader::OptBlob, 4, std::unexpected(wrong_type(4, SqliteStorageClass::Blob, SqliteStorageClass::Text))},
      {Reader::Int64, 11, std::unexpected(out_of_range)},
      {Reader::Int64, -1, std::unexpected([] {
         // A negative index is reported as it was given, with the same column count as an index
         // past the end.
         SqliteError e = SqliteError::of_kind(SqliteKind::InvalidColumnIndex);
         e.column = -1;
         e.count = 11;
         return e;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("reader {} column {}", static_cast<int>(c.reader), c.column));
    // All cases read the same stepped row. Column 0 is refused as text and later must still read
    // as the integer 42, so a refused read may not convert the value in place.
    const auto result = read_with(*row, c.reader, c.column);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << error_debug(result.error());
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      // Compares the whole error and not just its kind, so a wrong column or storage class fails
      // too.
      EXPECT_EQ(result.error(), c.result.error()) << error_debug(result.error());
    }
  }
}

TEST_F(SqliteTest, LayerErrorsDescribeThemselves) {
  const SqliteError negative = negative_unsigned(1, -7);
  // For this kind `count` is the number of values given and `parameters` the number the statement
  // takes, hence "takes 2 parameters, 1 given".
  SqliteError parameters = SqliteError::of_kind(SqliteKind::InvalidParameterCount);
  parameters.count = 1;
  parameters.parameters = 2;
  struct Case {
    SqliteError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {SqliteError::from_sqlite(SQLITE_BUSY, "database is locked"), "database is locked (code 5)",
       "Sqlite { code: 5, message: \"database is locked\" }"},
      // Without a message SQLite's own description of the code stands in.
      {SqliteError::from_sqlite(SQLITE_CONSTRAINT_UNIQUE, ""), "constraint failed (code 2067)",
       "Sqlite { code: 2067, message: \"\" }"},
      {SqliteError::of_kind(SqliteKind::NoRows), "query returned no rows", "NoRows"},
      {wrong_type(2, SqliteStorageClass::Integer, SqliteStorageClass::Text), "column 2 holds TEXT, read as INTEGER",
       "WrongColumnType { column: 2, read_as: INTEGER, actual: TEXT }"},
      {invalid_utf8(3), "column 3 holds text that is not valid UTF-8", "InvalidUtf8 { column: 3 }"},
      {negative, "column 1 holds negative value -7, read as unsigned",
       "NegativeUnsigned { column: 1, value: -7 }"},
      {parameters, "statement takes 2 parameters, 1 given",
       "InvalidParameterCount { given: 1, parameters: 2 }"},
  };
  for (const auto& c : cases) {
    // The two forms may differ in content: for the unique-constraint case the text falls back to a
    // description, while the debug form still shows the empty message.
    EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(error_debug(c.error), c.debug);
  }
}

TEST_F(SqliteTest, SingleRowLookupReportsNoRows) {
  ASSERT_TRUE(db().exec("CREATE TABLE t (id INTEGER PRIMARY KEY)").has_value());
  auto lookup = db().prepare("SELECT id FROM t WHERE id = ?1");
  ASSERT_TRUE(lookup.has_value());
  ASSERT_TRUE(lookup->bind_all(1).has_value());
  // The table is empty, so the statement finishes without a row. `step_row` reports that as an
  // error, which `is_no_rows` tells apart from a real failure.
  const auto found = lookup->step_row();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(is_no_rows(found.error()));
}

TEST_F(SqliteTest, TypedBindsStoreTheirOwnStorageClass) {
  // The columns have no declared type, so SQLite applies no conversion and `typeof` shows the
  // class that was bound. A TEXT column, for instance, would store the integer 5 as '5'.
  ASSERT_TRUE(db().exec("CREATE TABLE t (a, b, c, d, e, f, g, h)").has_value());
  auto insert = db().prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  ASSERT_TRUE(insert.has_value());
  const std::optional<std::string> none;
  const std::optional<std::int64_t> some = 5;
  // The default `string_view` has a null data pointer, and SQLite binds a null text pointer as
  // NULL. The expected "text" for column d therefore needs the bind to handle that case itself.
  // The empty optional in f is the one value meant to become NULL.
  auto bound = insert->bind_all(std::int64_t{-3}, std::string("x"), as_blob("\x01"),
                                std::string_view(), as_blob(""), none, some, 0.25);
  ASSERT_TRUE(bound.has_value()) << error_text(bound.error());
  ASSERT_TRUE(insert->run().has_value());

  // An empty text or blob must stay TEXT or BLOB, never turn into NULL.
  const char* expected[] = {"integer", "text", "blob", "text", "blob", "null", "integer", "real"};
  const char* columns[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Both arrays follow the order of the bound values: g is the seventh, the optional holding 5, so
  // its class is "integer".
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(type_of(fmt::format("SELECT {} AS v FROM t", columns[i])), expected[i]) << columns[i];
  }
}

TEST_F(SqliteTest, BindRefusesWrongCountsAndUnrepresentableValues) {
  auto statement = db().prepare("SELECT ?1, ?2");
  ASSERT_TRUE(statement.has_value());

  const auto too_few = statement->bind_all(1);
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().kind, SqliteKind::InvalidParameterCount);
  EXPECT_EQ(error_text(too_few.error()), "statement takes 2 parameters, 1 given");
  EXPECT_FALSE(statement->bind_all(1, 2, 3).has_value());

  // The count is right here, so the refusal comes from the value. SQLite integers are signed
  // 64-bit, and this maximum would wrap to -1 if it were simply cast.
  const auto too_big = statement->bind_all(std::numeric_limits<std::uint64_t>::max(), 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().code, SQLITE_TOOBIG);

  // Parameters are numbered from 1, unlike columns, so 3 is the first index past the two in this
  // statement.
  const auto bad_index = statement->bind_int64(3, 1);
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error().code, SQLITE_RANGE);
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
  struct Case {
    std::string sql;
    std::optional<int> statements; // none: compiles
  };
  const Case cases[] = {
      {"SELECT 1", std::nullopt},
      {"SELECT 1;", std::nullopt},
      {"SELECT 1; -- trailing comment\n ;  ", std::nullopt},
      {"SELECT 1; SELECT 2", 2},
      {"SELECT 1; DROP TABLE x", 2}, // x does not exist: the tail does not even compile
      {"SELECT 1; garbage", 2},
      {"", 0},
      {"  -- only a comment", 0},
  };
  // Comments and stray semicolons add nothing to the count, and text with no statement gives 0.
  // Anything else after the first statement makes it 2, even if it would not compile: "SELECT 1;
  // garbage" is refused for its count, not for its syntax.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto prepared = db().prepare(c.sql);
    if (!c.statements) {
      EXPECT_TRUE(prepared.has_value()) << error_text(prepared.error());
      continue;
    }
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind, SqliteKind::NotOneStatement);
    EXPECT_EQ(prepared.error().count, *c.statements);
  }

  // A view with a null data pointer must behave like empty text and not be dereferenced.
  const auto null_view = db().prepare(std::string_view());
  ASSERT_FALSE(null_view.has_value());
  EXPECT_EQ(null_view.error().kind, SqliteKind::NotOneStatement);

  // An error in the first statement itself comes back as SQLite's own message and code, not as a
  // wrong statement count.
  const auto syntax = db().prepare("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(error_text(syntax.error()), "near \"SELEC\": syntax error (code 1)");
}

TEST_F(SqliteTest, ExecRunsStatementsInOrderAndStopsAtTheFirstFailure) {
  const auto ran = db().exec("CREATE TABLE t (v INTEGER UNIQUE); INSERT INTO t VALUES (1);"
                             " INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  ASSERT_FALSE(ran.has_value());
  // Extended result codes: the unique-constraint code, not plain SQLITE_CONSTRAINT.
  EXPECT_EQ(ran.error().code, SQLITE_CONSTRAINT_UNIQUE);
  // The extended code carries the primary one in its low byte: 2067 is 8 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(error_text(ran.error()), "UNIQUE constraint failed: t.v (code 2067)");

  // No transaction is open, so each statement commits by itself and the first insert survives the
  // later failure. A count of 1 shows it was kept, and a maximum of 1 shows the insert of 2 never
  // ran.
  auto count = db().prepare("SELECT COUNT(*), MAX(v) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step_row().has_value());
  EXPECT_EQ(count->read_int64(0).value_or(-1), 1);
  EXPECT_EQ(count->read_int64(1).value_or(-1), 1);
}

// Needs no fixture, since the open itself must fail. The create flag makes a missing database file
// but not its parent directory.
TEST(SqliteOpen, MissingDirectoryIsCantOpen) {
  testing::ScratchDir dir;
  const auto opened = Connection::open(dir.path() / "missing" / "x.sqlite",
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, SqliteKind::Sqlite);
  EXPECT_EQ(error_text(opened.error()), "unable to open database file (code 14)");
}

} // namespace
} // namespace kestrum
