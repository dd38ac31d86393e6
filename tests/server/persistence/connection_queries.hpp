#pragma once

// One value read on a raw connection for a check: column 0 of the first row of `sql`.
// A statement that does not prepare or gives no row fails the running test, and the
// read then answers -1 or "?".

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum::testing {

inline std::int64_t query_int(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  EXPECT_TRUE(statement->step_row().has_value()) << sql;
  return statement->read_int64(0).value_or(-1);
}

inline std::string query_text(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  EXPECT_TRUE(statement->step_row().has_value()) << sql;
  return statement->read_text(0).value_or("?");
}

} // namespace kestrum::testing
