#pragma once

// A test over a fresh main database in a scratch folder: each test opens it anew, and
// reads or changes it through connections of its own.

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

class MainDatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value()) << error_debug(opened.error());
    db_.emplace(std::move(*opened));
  }

  Connection connect() {
    auto connection = db_->open_connection();
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  void run(const std::string& sql) {
    auto connection = connect();
    const auto ran = connection.exec(sql);
    ASSERT_TRUE(ran.has_value()) << sql << ": " << error_text(ran.error());
  }

  ScratchDir dir_;
  std::optional<Database> db_;
};

} // namespace kestrum::testing
