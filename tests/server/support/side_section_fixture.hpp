#pragma once

// Rows of `app_settings` for the side-section tests: a migrated database per test, a
// way to store a section as a test wants it (any text, any revision) and to read a row
// back whole, and a capture of the diagnostic lines written meanwhile.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {

struct SectionRow {
  std::int64_t revision = 0;
  std::string json_value;
  std::string updated_at;
  std::string updated_by;
  friend bool operator==(const SectionRow&, const SectionRow&) = default;
};

inline std::optional<SectionRow> stored_row(AccountDatabase& db, std::string_view section) {
  Statement statement = db.prepare(
      "SELECT revision, json_value, updated_at, updated_by FROM app_settings WHERE section = ?1");
  EXPECT_TRUE(statement.bind_all(section).has_value());
  if (!statement.step().value()) {
    return std::nullopt;
  }
  return SectionRow{statement.read_int64(0).value(), statement.read_text(1).value(),
                    statement.read_text(2).value(), statement.read_text(3).value()};
}

// Stores `json` under `section` with `revision`, an old time stamp and "earlier".
inline void store_section(AccountDatabase& db, std::string_view section, std::string_view json,
                          std::int64_t revision = 4) {
  Statement statement = db.prepare(
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "(?1, ?2, ?3, '2020-01-01T00:00:00.000Z', 'earlier') ON CONFLICT(section) DO UPDATE SET "
      "revision = excluded.revision, json_value = excluded.json_value");
  ASSERT_TRUE(statement.bind_all(section, revision, json).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

} // namespace kestrum::testing
