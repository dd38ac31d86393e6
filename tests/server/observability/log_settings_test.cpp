#include "observability/log_settings.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/scratch_dir.hpp"

namespace kestrum {
namespace {

using LogSettingsKind = LogOutputSettingsError::Kind;

struct StoredCase {
  const char* name;
  std::optional<std::string> document; // none: the row is deleted
  std::int64_t revision;
  std::optional<LogOutputSettings> loaded;
  std::optional<LogSettingsKind> error;
};

LogOutputSettings loaded_settings(std::int64_t revision, void (*change)(LogOutputSettings&)) {
  LogOutputSettings settings;
  settings.revision = revision;
  change(settings);
  return settings;
}

// A migrated main store in a scratch folder whose settings table lets a negative revision in,
// which the loader must refuse.
struct UncheckedSettingsStore {
  UncheckedSettingsStore() { EXPECT_TRUE(connection.exec("PRAGMA ignore_check_constraints = ON")); }

  testing::ScratchDir scratch;
  Database db = Database::open(scratch.file("main.sqlite")).value();
  Connection connection = db.open_connection().value();
};

TEST(LogSettingsTest, LoadsTheSettingsOrSaysWhyNot) {
  const std::vector<StoredCase> cases{
      {"migrated row", R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true})", 1,
       loaded_settings(1, [](LogOutputSettings&) {}), std::nullopt},
      {"capture on",
       R"( {"loginLogout":false,"searchRequests":true,"fileTransfers":true,"browse":false,)"
       R"("adminActions":false,"hiddenNoticeModes":["kill","KILL","nope","Ban","wallop"],)"
       R"("diagnosticLogExpiresAt":1793804400,"diagnosticLogSpan":"6h"} )",
       4,
       loaded_settings(4,
                       [](LogOutputSettings& s) {
                         s.login_logout = false;
                         s.browse = false;
                         s.hidden_notice_modes = {"KILL", "WALLOP"};
                         s.diagnostic_log_expires_at = 1793804400;
                         s.diagnostic_log_span = DiagnosticLogSpan::SixHours;
                       }),
       std::nullopt},
      {"unknown span word",
       R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)"
       R"("diagnosticLogExpiresAt":5,"diagnosticLogSpan":"2h"})",
       2, loaded_settings(2, [](LogOutputSettings& s) { s.diagnostic_log_expires_at = 5; }),
       std::nullopt},
      {"span without expiry",
       R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)"
       R"("diagnosticLogExpiresAt":null,"diagnosticLogSpan":"1h"})",
       2, loaded_settings(2, [](LogOutputSettings&) {}), std::nullopt},
      {"six-element array", R"([true,false,true,true,true,["LEECH"]])", 3,
       loaded_settings(3,
                       [](LogOutputSettings& s) {
                         s.search_requests = false;
                         s.hidden_notice_modes = {"LEECH"};
                       }),
       std::nullopt},
      {"unknown key", R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,"x":1})", 1,
       std::nullopt, LogSettingsKind::InvalidDocument},
      {"missing fileTransfers", R"({"loginLogout":true,"searchRequests":true,"browse":true})", 1,
       std::nullopt, LogSettingsKind::InvalidDocument},
      {"negative expiry",
       R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true,)"
       R"("diagnosticLogExpiresAt":-1})",
       1, std::nullopt, LogSettingsKind::InvalidDocument},
      {"negative revision", R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true})",
       -1, std::nullopt, LogSettingsKind::InvalidRevision},
      {"no row", std::nullopt, 1, std::nullopt, LogSettingsKind::NotInitialized},
  };
  UncheckedSettingsStore store;
  Database& db = store.db;
  Connection& connection = store.connection;
  for (const StoredCase& c : cases) { // the deleting case comes last
    if (c.document) {
      ASSERT_TRUE(execute(connection,
                          "UPDATE app_settings SET json_value = ?1, revision = ?2 "
                          "WHERE section = 'log_output'",
                          *c.document, c.revision));
    } else {
      ASSERT_TRUE(execute(connection, "DELETE FROM app_settings WHERE section = 'log_output'"));
    }
    auto loaded = load_log_output_settings(db);
    if (c.loaded) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << error_debug(loaded.error());
      EXPECT_EQ(*loaded, *c.loaded) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().kind, *c.error) << c.name;
    }
  }
}

TEST(LogSettingsTest, SavesUnderTheRevisionItWasGiven) {
  UncheckedSettingsStore store;
  Database& db = store.db;
  Connection& connection = store.connection;
  const auto stored_text = [&connection] {
    return query_optional_text(connection,
                               "SELECT json_value || ' ' || revision || ' ' || updated_by FROM "
                               "app_settings WHERE section = 'log_output'")
        .value()
        .value_or("no row");
  };

  LogOutputSettings settings;
  settings.file_transfers = false;
  settings.hidden_notice_modes = {"PING", "CHANNEL"};
  const auto saved = save_log_output_settings(db, 1, settings, "admin:root");
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  EXPECT_EQ(saved->revision, 2);
  EXPECT_EQ(stored_text(),
            R"({"loginLogout":true,"searchRequests":true,"fileTransfers":false,"browse":true,)"
            R"("adminActions":true,"hiddenNoticeModes":["CHANNEL","PING"],)"
            R"("diagnosticLogExpiresAt":null} 2 admin:root)");
  EXPECT_EQ(load_log_output_settings(db).value(), *saved);

  settings.diagnostic_log_expires_at = 1793804400;
  settings.diagnostic_log_span = DiagnosticLogSpan::OneDay;
  const LogOutputSettings again = save_log_output_settings(db, 2, settings, "import").value();
  EXPECT_EQ(again.revision, 3);
  EXPECT_EQ(load_log_output_settings(db).value(), again);
  EXPECT_NE(
      stored_text().find(R"("diagnosticLogExpiresAt":1793804400,"diagnosticLogSpan":"24h"} 3)"),
      std::string::npos)
      << stored_text();

  const std::string before = stored_text();
  const auto refused = [&](std::uint64_t revision, std::string_view updater) {
    const auto result = save_log_output_settings(db, revision, settings, updater);
    return result ? std::optional<LogSettingsKind>() : std::optional<LogSettingsKind>(result.error().kind);
  };
  EXPECT_EQ(refused(2, "admin"), LogSettingsKind::RevisionConflict);
  EXPECT_EQ(refused(3, ""), LogSettingsKind::InvalidUpdater);
  EXPECT_EQ(refused(3, "tab\there"), LogSettingsKind::InvalidUpdater);
  EXPECT_EQ(refused(3, "nel\xc2\x85"), LogSettingsKind::InvalidUpdater);
  EXPECT_EQ(stored_text(), before);
  EXPECT_EQ(refused(3, "管理者"), std::nullopt);
  EXPECT_NE(stored_text(), before);

  ASSERT_TRUE(execute(connection, "UPDATE app_settings SET revision = 9223372036854775807 WHERE "
                                  "section = 'log_output'"));
  EXPECT_EQ(refused(9223372036854775807ULL, "admin"), LogSettingsKind::InvalidRevision);
  ASSERT_TRUE(execute(connection, "UPDATE app_settings SET revision = -3 WHERE "
                                  "section = 'log_output'"));
  EXPECT_EQ(refused(0, "admin"), LogSettingsKind::InvalidRevision);
  ASSERT_TRUE(execute(connection, "DELETE FROM app_settings WHERE section = 'log_output'"));
  EXPECT_EQ(refused(0, "admin"), LogSettingsKind::NotInitialized);
}

TEST(LogSettingsTest, NoticeModesAndSpans) {
  EXPECT_EQ(normalize_notice_modes({"kill", "KILL", "nope", "Ban"}), std::set<std::string>{"KILL"});
  EXPECT_EQ(normalize_notice_modes({"mfriend", "Channel", "mban", "MBANCONN", " kill", "kil"}),
            (std::set<std::string>{"CHANNEL", "MBAN", "MBANCONN", "MFRIEND"}));
  for (const auto& [word, span_seconds] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"1h", 3600}, {"6h", 21600}, {"24h", 86400}}) {
    const std::optional<DiagnosticLogSpan> span = diagnostic_log_span_of(word);
    ASSERT_TRUE(span);
    EXPECT_EQ(diagnostic_log_span_word(*span), word);
    EXPECT_EQ(diagnostic_log_span_seconds(*span), span_seconds);
  }
  EXPECT_EQ(diagnostic_log_span_of("1H"), std::nullopt);
  EXPECT_EQ(diagnostic_log_span_of(""), std::nullopt);
}

TEST(LogSettingsTest, ErrorTexts) {
  const auto of = [](LogSettingsKind kind) {
    LogOutputSettingsError error;
    error.kind = kind;
    return error;
  };
  EXPECT_EQ(error_text(of(LogSettingsKind::NotInitialized)), "log output settings are not initialized");
  EXPECT_EQ(error_text(of(LogSettingsKind::InvalidDocument)), "log output settings document is invalid");
  EXPECT_EQ(error_text(of(LogSettingsKind::RevisionConflict)), "log output settings revision conflicts");
  EXPECT_EQ(error_text(of(LogSettingsKind::InvalidRevision)), "log output settings revision is invalid");
  EXPECT_EQ(error_text(of(LogSettingsKind::InvalidUpdater)), "log output settings updater is invalid");
  EXPECT_EQ(error_debug(of(LogSettingsKind::RevisionConflict)), "RevisionConflict");

  LogOutputSettingsError storage = of(LogSettingsKind::Storage);
  storage.storage = AccountStoreError::of(AccountStoreError::Kind::InvalidSchema);
  EXPECT_EQ(error_text(storage), error_text(storage.storage)) << "no prefix of its own";

  LogOutputSettingsError sqlite = of(LogSettingsKind::Sqlite);
  sqlite.sqlite = SqliteError::of_kind(SqliteError::Kind::NoRows);
  EXPECT_EQ(error_text(sqlite), error_text(sqlite.sqlite));
  EXPECT_EQ(error_debug(sqlite), "Sqlite(NoRows)");

  LogOutputSettingsError json = of(LogSettingsKind::Json);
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
  EXPECT_EQ(loaded.error().kind, LogSettingsKind::Storage);
  EXPECT_EQ(error_text(loaded.error()), error_text(loaded.error().storage));
}

} // namespace
} // namespace kestrum
