#pragma once

// A migrated main database in a scratch data root with its languages folder, for the tests
// of what the management page reads at the start.

#include <filesystem>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "persistence/database/database.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum::testing {

class ManagementUiFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Database::open(dir_.file("main.sqlite"));
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    std::filesystem::create_directories(dir_.path() / "languages");
  }

  ScratchDir dir_;
  std::optional<Database> db_;
};

} // namespace kestrum::testing
