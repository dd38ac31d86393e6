#include "admin/ui_locale.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/admin/management_ui_fixture.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

class UiLocaleTest : public testing::ManagementUiFixture {
protected:
  void store(std::int64_t revision, const std::string& json) {
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection.has_value());
    // The table refuses a revision below 1; a damaged store may still hold one.
    ASSERT_TRUE(connection->exec("PRAGMA ignore_check_constraints = ON").has_value());
    auto statement = connection->prepare(
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('management_ui', ?1, ?2, '2026-01-01T00:00:00Z', 'test') ON CONFLICT(section) DO "
        "UPDATE SET revision = excluded.revision, json_value = excluded.json_value");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(revision, json).has_value());
    ASSERT_TRUE(statement->step().has_value());
  }

  void install_language(const std::string& name) {
    std::ofstream(dir_.path() / "languages" / (name + ".lng")) << "[Management]\ntray.exit=Quitter\n";
  }
};

TEST_F(UiLocaleTest, ReadsTheStoredLocaleOrSaysWhyNot) {
  install_language("de");
  EXPECT_EQ(load_management_ui_locale(*db_, dir_.path()).error(), UiLocaleReadError::NotStored);

  struct Case {
    std::int64_t revision;
    std::string json;
    std::optional<StoredUiLocale> read;
    UiLocaleReadError error = UiLocaleReadError::NotStored;
  };
  const std::vector<Case> cases{
      {3, R"({"locale":"en"})", StoredUiLocale{"en", 3}},
      {4, R"( ["ja"] )", StoredUiLocale{"ja", 4}},
      {5, R"({"locale":"de"})", StoredUiLocale{"de", 5}},
      // A well-formed locale without its file reads as English.
      {6, R"({"locale":"fr"})", StoredUiLocale{"en", 6}},
      {7, R"({"locale":")" + std::string(65, 'a') + R"("})", std::nullopt,
       UiLocaleReadError::InvalidLocale},
      {7, R"({"locale":"f r"})", std::nullopt, UiLocaleReadError::InvalidLocale},
      {8, R"({"locale":"en","theme":"dark"})", std::nullopt, UiLocaleReadError::InvalidDocument},
      {8, R"({"locale":"en"} x)", std::nullopt, UiLocaleReadError::InvalidDocument},
      {-1, R"({"locale":"en"})", std::nullopt, UiLocaleReadError::InvalidRevision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    store(c.revision, c.json);
    const auto read = load_management_ui_locale(*db_, dir_.path());
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << error_debug(read.error());
      EXPECT_EQ(*read, *c.read);
      EXPECT_EQ(current_ui_language(), c.read->locale) << "made active";
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
      EXPECT_EQ(current_ui_language(), "en") << "a failure changes nothing";
    }
  }
}

TEST_F(UiLocaleTest, TheDefaultRowIsWrittenOnlyWhenMissing) {
  ASSERT_TRUE(ensure_management_ui_locale(*db_));
  EXPECT_EQ(load_management_ui_locale(*db_, dir_.path()), (StoredUiLocale{"ja", 1}));
  store(9, R"({"locale":"en"})");
  ASSERT_TRUE(ensure_management_ui_locale(*db_));
  EXPECT_EQ(load_management_ui_locale(*db_, dir_.path()), (StoredUiLocale{"en", 9}));
}

} // namespace
} // namespace kestrum
