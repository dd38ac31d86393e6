#include "observability/log_settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using Kind = LogOutputSettingsError::Kind;

struct StoredCase {
  const char* name;
  std::optional<std::string> document; // none: the row is deleted
  std::int64_t revision;
  std::optional<LogOutputSettings> loaded;
  std::optional<Kind> error;
};

TEST(LogSettingsTest, LoadsTheDiagnosticExpiryOrSaysWhyNot) {
  const std::vector<StoredCase> cases{
      {"migrated row", R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true})", 1,
       LogOutputSettings{1, std::nullopt}, std::nullopt},
      {"capture on",
       R"( {"loginLogout":false,"searchRequests":true,"fileTransfers":true,"browse":false,)"
       R"("adminActions":true,"hiddenNoticeModes":["KILL"],"diagnosticLogExpiresAt":1793804400,)"
       R"("diagnosticLogSpan":"6h"} )",
       4, LogOutputSettings{4, 1793804400}, std::nullopt},
      {"null expiry",
       R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)"
       R"("diagnosticLogExpiresAt":null,"diagnosticLogSpan":"2h"})",
       2, LogOutputSettings{2, std::nullopt}, std::nullopt},
      {"unknown key", R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,"x":1})", 1,
       std::nullopt, Kind::InvalidDocument},
      {"missing fileTransfers", R"({"loginLogout":true,"searchRequests":true})", 1, std::nullopt,
       Kind::InvalidDocument},
      {"negative expiry",
       R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)"
       R"("diagnosticLogExpiresAt":-1})",
       1, std::nullopt, Kind::InvalidDocument},
      {"no row", std::nullopt, 1, std::nullopt, Kind::NotInitialized},
  };
  testing::ScratchDir scratch;
  auto db = Database::open(scratch.file("main.sqlite"));
  ASSERT_TRUE(db.has_value());
  auto connection = db->open_connection();
  ASSERT_TRUE(connection.has_value());
  for (const StoredCase& c : cases) { // the deleting case comes last
    if (c.document) {
      ASSERT_TRUE(execute(*connection,
                          "UPDATE app_settings SET json_value = ?1, revision = ?2 "
                          "WHERE section = 'log_output'",
                          *c.document, c.revision));
    } else {
      ASSERT_TRUE(execute(*connection, "DELETE FROM app_settings WHERE section = 'log_output'"));
    }
    auto loaded = load_log_output_settings(*db);
    if (c.loaded) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << error_debug(loaded.error());
      EXPECT_EQ(*loaded, *c.loaded) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().kind, *c.error) << c.name;
    }
  }
}

TEST(LogSettingsTest, ErrorTexts) {
  const auto of = [](Kind kind) {
    LogOutputSettingsError error;
    error.kind = kind;
    return error;
  };
  EXPECT_EQ(error_text(of(Kind::NotInitialized)), "log output settings are not initialized");
  EXPECT_EQ(error_text(of(Kind::InvalidDocument)), "log output settings document is invalid");
  EXPECT_EQ(error_text(of(Kind::RevisionConflict)), "log output settings revision conflicts");
  EXPECT_EQ(error_text(of(Kind::InvalidRevision)), "log output settings revision is invalid");
  EXPECT_EQ(error_text(of(Kind::InvalidUpdater)), "log output settings updater is invalid");
  EXPECT_EQ(error_debug(of(Kind::RevisionConflict)), "RevisionConflict");

  LogOutputSettingsError storage = of(Kind::Storage);
  storage.storage = AccountStoreError::of(AccountStoreError::Kind::InvalidSchema);
  EXPECT_EQ(error_text(storage), error_text(storage.storage)) << "no prefix of its own";

  LogOutputSettingsError sqlite = of(Kind::Sqlite);
  sqlite.sqlite = SqliteError::of_kind(SqliteError::Kind::NoRows);
  EXPECT_EQ(error_text(sqlite), error_text(sqlite.sqlite));
  EXPECT_EQ(error_debug(sqlite), "Sqlite(NoRows)");

  LogOutputSettingsError json = of(Kind::Json);
  json.json = JsonReadError::syntax(JsonReadError::Kind::ExpectedValue, JsonPosition{1, 2});
  EXPECT_EQ(error_text(json), "expected value at line 1 column 2");
  json.json.position = JsonPosition{0, 0};
  EXPECT_EQ(error_text(json), "expected value");
  json.json.position.reset();
  EXPECT_EQ(error_text(json), "expected value");
}

TEST(LogSettingsTest, ALoadThatCannotOpenIsStorage) {
  testing::ScratchDir scratch;
  const Database db = Database::without_migration(scratch.file("absent") / "main.sqlite");
  const auto loaded = load_log_output_settings(db);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, Kind::Storage);
  EXPECT_EQ(error_text(loaded.error()), error_text(loaded.error().storage));
}

} // namespace
} // namespace kestrum
