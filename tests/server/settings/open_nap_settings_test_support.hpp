#pragma once

// The OpenNap settings sections of a test database: reading the three rows whole,
// changing a stored document or revision in place, and a database initialised with
// the default settings.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json_value.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "server/support/side_section_fixture.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum::testing {

using OpenNapRows = std::array<std::optional<SectionRow>, 3>;

inline OpenNapRows open_nap_rows(AccountDatabase& db) {
  return {stored_row(db, kListenersSection), stored_row(db, kRuntimeSection),
          stored_row(db, kIdentitySection)};
}

inline void set_stored_text(AccountDatabase& db, std::string_view section, std::string_view text) {
  Statement statement = db.prepare("UPDATE app_settings SET json_value = ?1 WHERE section = ?2");
  ASSERT_TRUE(statement.bind_all(text, section).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

inline void set_stored_revision(AccountDatabase& db, std::string_view section,
                                std::int64_t revision) {
  Statement statement = db.prepare("UPDATE app_settings SET revision = ?1 WHERE section = ?2");
  ASSERT_TRUE(statement.bind_all(revision, section).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

// Changes the members of the stored runtime document with `edit`.
inline void edit_stored_runtime(AccountDatabase& db,
                                const std::function<void(JsonValue::Object&)>& edit) {
  const std::optional<SectionRow> row = stored_row(db, kRuntimeSection);
  ASSERT_TRUE(row.has_value());
  auto tree = JsonValue::from_json_text(row->json_value);
  ASSERT_TRUE(tree.has_value() && tree->if_object() != nullptr);
  edit(*tree->if_object());
  set_stored_text(db, kRuntimeSection, tree->to_json_text());
}

// The settings of a database initialised for "kestrum.example".
inline OpenNapSettings initialize_settings(AccountDatabase& db) {
  auto settings = load_or_initialize_open_nap_settings(db.database(), "kestrum.example");
  EXPECT_TRUE(settings.has_value()) << error_debug(settings.error());
  return settings.value_or(OpenNapSettings{});
}

} // namespace kestrum::testing
