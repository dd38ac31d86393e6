/*
 * Builds sample backup manifests in memory and checks the exact JSON text they are written as, the
 * rules by which JSON is read back, and the refusal a faulty manifest gets. Two makers return
 * usable manifests, one for the main database and one for a snapshot, and the tests alter copies
 * of them. Reading judges form and number ranges, while the refusal functions judge the values, so
 * a manifest can read well and still be refused. The tests open no file; names are compared as
 * text.
 */
#include "documents/backup_manifests.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "persistence/database/migration_catalogue.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

using testing::without_position;

// The two times agree: 1772600767 is 2026-03-04T05:06:07Z in Unix seconds, and the file name
// repeats those seconds followed by nine more digits. The format version, source app and integrity
// text aren't set here; the written text below shows that the type itself supplies 1,
// "kestrum-server" and "ok".
BackupManifest main_copy() {
  BackupManifest manifest;
  manifest.schema_version = 68;
  manifest.created_at = "2026-03-04T05:06:07Z";
  manifest.created_at_unix = 1772600767;
  manifest.source_app_version = "1.4.0";
  manifest.size_bytes = 4096;
  manifest.sha256 = std::string(64, 'a');
  manifest.database_file = "main-manual-1772600767000000001.sqlite";
  manifest.registered_users = 12;
  return manifest;
}

// A snapshot has no user count but has a `kind`, which the type supplies as "vwb-backup". The size
// of 0 is no ground for refusal.
VwbSnapshotManifest snapshot_copy() {
  VwbSnapshotManifest manifest;
  manifest.schema_version = 7;
  manifest.created_at = "2026-03-04T05:06:07Z";
  manifest.created_at_unix = 1772600767;
  manifest.source_app_version = "1.4.0";
  manifest.size_bytes = 0;
  manifest.sha256 = std::string(64, '0');
  manifest.database_file = "vwb-backup-20260304T050607Z.sqlite";
  return manifest;
}

TEST(BackupManifests, WrittenIndentedWithoutAFinalLineFeed) {
  EXPECT_EQ(main_copy().to_json_text(), "{\n"
                                        "  \"formatVersion\": 1,\n"
                                        "  \"schemaVersion\": 68,\n"
                                        "  \"sourceApp\": \"kestrum-server\",\n"
                                        "  \"createdAt\": \"2026-03-04T05:06:07Z\",\n"
                                        "  \"createdAtUnix\": 1772600767,\n"
                                        "  \"sourceAppVersion\": \"1.4.0\",\n"
                                        "  \"sizeBytes\": 4096,\n"
                                        "  \"sha256\": \"" +
                                            std::string(64, 'a') +
                                            "\",\n"
                                            "  \"integrityCheck\": \"ok\",\n"
                                            "  \"databaseFile\": "
                                            "\"main-manual-1772600767000000001.sqlite\",\n"
                                            "  \"registeredUsers\": 12\n"
                                            "}");
  // An unset user count drops the whole key rather than writing null. `databaseFile` is then the
  // last member, so no comma may follow it. The negative time shows that createdAtUnix is signed,
  // and the quote and line feed in the version have to come out escaped.
  BackupManifest uncounted = main_copy();
  uncounted.registered_users.reset();
  uncounted.created_at_unix = -5;
  uncounted.source_app_version = "a\"b\n";
  const std::string text = uncounted.to_json_text();
  EXPECT_EQ(text.find("registeredUsers"), std::string::npos);
  EXPECT_NE(text.find("  \"createdAtUnix\": -5,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"sourceAppVersion\": \"a\\\"b\\n\",\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(".sqlite\"\n}")) << text;

  const std::string snapshot = snapshot_copy().to_json_text();
  EXPECT_TRUE(snapshot.starts_with("{\n  \"kind\": \"vwb-backup\",\n  \"formatVersion\": 1,\n"))
      << snapshot;
  // Ten members between two braces make twelve lines, joined by eleven line feeds: one after the
  // opening brace and one after each member.
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 11);

  // Both read back from their own text.
  EXPECT_EQ(json_from_text<BackupManifest>(main_copy().to_json_text()).value(), main_copy());
  EXPECT_EQ(json_from_text<BackupManifest>(text).value(), uncounted);
  EXPECT_EQ(json_from_text<VwbSnapshotManifest>(snapshot).value(), snapshot_copy());
}

TEST(BackupManifests, ReadingRules) {
  // Ten values with the array left open, so that a case can close it or add to it. The eleventh
  // value, the user count, may be missing or null.
  const std::string ten =
      R"([1,68,"kestrum-server","2026-03-04T05:06:07Z",1772600767,"1.4.0",4096,"aa","ok",)"
      R"("main-hourly-1.sqlite")";
  // An unknown key such as `note` is ignored, while a repeated one is refused. 4294967296 is 2^32,
  // one more than a u32 holds. -9223372036854775809 is one below the lowest i64, so it is taken as
  // a floating point number and the complaint is about its type, not its range. A sourceApp of "x"
  // reads well, since judging it is left to the refusal check.
  const std::vector<std::pair<std::string, std::string>> cases{
      {ten + "]", "ok"},
      {ten + ",null]", "ok"},
      {ten + ",3]", "ok 3"},
      {ten + ",3,4]", "trailing characters"},
      {R"([1,68,"kestrum-server"])",
       "invalid length 3, expected struct BackupManifest with 11 elements"},
      {R"({"formatVersion":1,"schemaVersion":68,"sourceApp":"x","createdAt":"t",)"
       R"("createdAtUnix":0,"sourceAppVersion":"v","sizeBytes":0,"sha256":"s",)"
       R"("integrityCheck":"ok","databaseFile":"f","note":"x","registeredUsers":null})",
       "ok"},
      {R"({"formatVersion":1,"schemaVersion":68,"sourceApp":"x","createdAt":"t",)"
       R"("createdAtUnix":0,"sourceAppVersion":"v","sizeBytes":0,"sha256":"s",)"
       R"("integrityCheck":"ok"})",
       "missing field `databaseFile`"},
      {R"({"formatVersion":1,"formatVersion":1})", "duplicate field `formatVersion`"},
      {R"({"formatVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"formatVersion":1,"schemaVersion":6.8})",
       "invalid type: floating point `6.8`, expected i64"},
      {R"({"formatVersion":1,"schemaVersion":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  };
  for (const auto& [text, outcome] : cases) {
    SCOPED_TRACE(text);
    const auto read = json_from_text<BackupManifest>(text);
    if (read) {
      EXPECT_EQ(read->registered_users ? "ok " + std::to_string(*read->registered_users) : "ok",
                outcome);
    } else {
      EXPECT_EQ(without_position(error_text(read.error())), outcome);
    }
  }
  // Nine values are given, so the tenth, `databaseFile`, is missing.
  EXPECT_EQ(without_position(testing::read_from_text<VwbSnapshotManifest>(
                R"(["vwb-backup",1,7,"t",0,"v",0,"s","ok"])")),
            "invalid length 9, expected struct VwbSnapshotManifest with 10 elements");
}

TEST(BackupManifests, ChecksWithoutFiles) {
  // Ties the manifest's schema version to the migration catalogue's target at compile time:
  // raising one without the other stops this test from building.
  static_assert(kBackupManifestSchemaVersion == kTargetSchemaVersion);
  const std::string own_name = "main-manual-1772600767000000001.sqlite.json";
  struct MainCheckCase {
    std::string name;
    // A plain function pointer, so the lambdas in the cases must capture nothing.
    void (*change)(BackupManifest&);
    std::string manifest_name;
    // The JSON key at fault, or "manifestFile" for the manifest's own name; unset when the
    // manifest is usable.
    std::optional<std::string_view> refusal;
  };
  // A manifest's name must be its databaseFile plus ".json". The backslash and "main.db" cases
  // keep to that, so the name can't be what gets them refused. The slash case breaks it
  // ("../main.sqlite" against "main.sqlite.json") and still yields "databaseFile", so that field
  // is judged before the name. Cutting five characters off own_name removes ".json" and leaves the
  // name of the database itself.
  const std::vector<MainCheckCase> cases{
      {"usable", [](BackupManifest&) {}, own_name, std::nullopt},
      {"schema 1", [](BackupManifest& m) { m.schema_version = 1; }, own_name, std::nullopt},
      {"format 2", [](BackupManifest& m) { m.format_version = 2; }, own_name, "formatVersion"},
      {"schema 0", [](BackupManifest& m) { m.schema_version = 0; }, own_name, "schemaVersion"},
      {"schema 70", [](BackupManifest& m) { m.schema_version = 70; }, own_name, "schemaVersion"},
      {"other app", [](BackupManifest& m) { m.source_app = "kestrum"; }, own_name, "sourceApp"},
      {"no version", [](BackupManifest& m) { m.source_app_version.clear(); }, own_name,
       "sourceAppVersion"},
      {"integrity", [](BackupManifest& m) { m.integrity_check = "OK"; }, own_name,
       "integrityCheck"},
      {"slash", [](BackupManifest& m) { m.database_file = "../main.sqlite"; }, "main.sqlite.json",
       "databaseFile"},
      {"backslash", [](BackupManifest& m) { m.database_file = "dir\\main.sqlite"; },
       "dir\\main.sqlite.json", "databaseFile"},
      {"not sqlite", [](BackupManifest& m) { m.database_file = "main.db"; }, "main.db.json",
       "databaseFile"},
      {"own name differs", [](BackupManifest&) {}, "main-manual-2.sqlite.json", "manifestFile"},
      {"own name without json", [](BackupManifest&) {}, own_name.substr(0, own_name.size() - 5),
       "manifestFile"},
  };
  for (const MainCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackupManifest manifest = main_copy();
    c.change(manifest);
    EXPECT_EQ(backup_manifest_refusal(manifest, c.manifest_name), c.refusal);
  }

  const std::string snapshot_name = "vwb-backup-20260304T050607Z.sqlite.json";
  VwbSnapshotManifest snapshot = snapshot_copy();
  snapshot.format_version = 9;
  snapshot.schema_version = 99;
  snapshot.integrity_check = "bad";
  EXPECT_EQ(vwb_snapshot_manifest_refusal(snapshot, snapshot_name), std::nullopt)
      << "a snapshot's versions and integrity text are not checked here";
  EXPECT_EQ(vwb_snapshot_manifest_refusal(snapshot, "x.json"), "manifestFile");
  // The manifest's name fits this file, so the refusal is due to the missing "vwb-" at the start.
  snapshot.database_file = "backup-20260304T050607Z.sqlite";
  EXPECT_EQ(vwb_snapshot_manifest_refusal(snapshot, snapshot.database_file + ".json"),
            "databaseFile");
  snapshot.database_file = "vwb-backup-x/y.sqlite";
  EXPECT_EQ(vwb_snapshot_manifest_refusal(snapshot, "y.sqlite.json"), "databaseFile");
  // A new copy, so that `kind` is the one thing wrong with it.
  snapshot = snapshot_copy();
  snapshot.kind = "main";
  EXPECT_EQ(vwb_snapshot_manifest_refusal(snapshot, snapshot_name), "kind");
}

} // namespace
} // namespace kestrum
