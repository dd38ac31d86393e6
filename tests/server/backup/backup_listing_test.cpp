/*
 * Makes backup copies on disk, damages or rewrites them, and checks what inspection, listing and
 * the settings view make of them. A generation is a database copy plus a manifest named after it
 * with ".json" added; the listing shows the pair only when manifest and copy agree on name, size,
 * digest and schema version. Most tests let BackupDataRoot create a real generation and then
 * change one thing, so a refusal has a single cause. The settings view adds retention days and
 * user counts, and registry snapshots follow a looser rule of their own.
 */
#include "backup/backup_listing.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "backup/backup_files.hpp"
#include "json/json_codec.hpp"
#include "server/backup/backup_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::BackupDataRoot;

// The mask drops the file type and leaves the permission bits. The struct starts zeroed, so a path
// that cannot be read gives 0 and fails a comparison with 0700 or 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(BackupGeneration, AWrittenGenerationIsPrivateWholeAndListed) {
  BackupDataRoot data;
  data.add_account(1, "alice");
  // Two accounts exist but only bob stays below level 5, which is why the manifest's count is 1
  // and not 2.
  data.db().exec("UPDATE users SET level = 5 WHERE username = 'alice'");
  data.add_account(2, "bob");
  const BackupManifest manifest = data.generation("manual");

  EXPECT_TRUE(manifest.database_file.starts_with("main-manual-"));
  EXPECT_EQ(manifest.registered_users, 1u) << "the console level is not counted";
  EXPECT_EQ(mode_of(data.backups()), 0700u);
  EXPECT_EQ(mode_of(data.backups() / manifest.database_file), 0600u);
  EXPECT_EQ(mode_of(data.backups() / (manifest.database_file + ".json")), 0600u);
  EXPECT_EQ(testing::folder_names(data.backups()),
            (std::set<std::string>{manifest.database_file, manifest.database_file + ".json"}));

  const std::string text = testing::read_file(data.backups() / (manifest.database_file + ".json"));
  std::vector<std::string> keys;
  // The pattern is four characters long (newline, two spaces, quote), so a key starts at `at + 4`
  // and runs to the next quote. With the first match at 1, "formatVersion" starts at 5, its
  // closing quote is at 18, and 18 - 4 - 1 gives its 13 characters. Deeper indented keys do not
  // match.
  for (std::size_t at = text.find("\n  \""); at != std::string::npos;
       at = text.find("\n  \"", at + 1)) {
    keys.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
  }
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "schemaVersion", "sourceApp",
                                            "createdAt", "createdAtUnix", "sourceAppVersion",
                                            "sizeBytes", "sha256", "integrityCheck",
                                            "databaseFile", "registeredUsers"}));
  EXPECT_EQ(testing::listed_generation_names(data.backups()), std::vector<std::string>{manifest.database_file});
}

TEST(BackupGeneration, InspectionRefusesOlderDamagedAndForeignFiles) {
  testing::ScratchDir dir;
  const fs::path older = dir.file("older.sqlite");
  testing::build_database_at(older, 67);
  const fs::path foreign = dir.file("foreign.sqlite");
  {
    // The inner scope ends the connection before the file is inspected.
    Connection connection = testing::connect_to(foreign);
    testing::exec_or_throw(connection, "CREATE TABLE notes (x)");
  }
  const fs::path text = dir.file("text.sqlite");
  // Plain text may be refused by the inspection's own checks or by SQLite itself, so the table
  // below accepts either kind for this file.
  testing::write_text(text, std::string(4096, 'x'));
  for (const auto& [path, kinds] :
       std::vector<std::pair<fs::path, std::set<MainBackupError::Kind>>>{
           {older, {MainBackupError::Kind::Invalid}},
           {foreign, {MainBackupError::Kind::Invalid}},
           {text, {MainBackupError::Kind::Invalid, MainBackupError::Kind::Sqlite}},
       }) {
    const auto inspected = inspect_backup_database(path, path.filename().string());
    ASSERT_FALSE(inspected.has_value()) << path;
    EXPECT_TRUE(kinds.contains(inspected.error().kind)) << path << error_debug(inspected.error());
  }
}

// The four are space, '#', '%' and '?'. Unescaped, '?' would start the query, '#' a fragment and
// '%' an escape, so SQLite would open another path than the one given.
TEST(BackupGeneration, ReadOnlyUrisEscapeTheirFourCharacters) {
  EXPECT_EQ(backup_read_only_uri("/data/a b#c%d?e.sqlite"),
            "file:///data/a%20b%23c%25d%3fe.sqlite?mode=ro&immutable=1");
  // A relative path gets a leading slash too and so is read from the root; an absolute path is
  // what names the same file.
  EXPECT_EQ(backup_read_only_uri("rel/x.sqlite"), "file:///rel/x.sqlite?mode=ro&immutable=1");

  BackupDataRoot data;
  const BackupManifest made = data.generation();
  // The folder name holds all four characters, so the inspection succeeds only if the path comes
  // through intact.
  const fs::path odd = data.root() / "odd #%? name";
  fs::create_directories(odd);
  fs::copy_file(data.backups() / made.database_file, odd / "copy.sqlite");
  const auto inspected = inspect_backup_database(odd / "copy.sqlite", "copy.sqlite");
  ASSERT_TRUE(inspected.has_value()) << error_debug(inspected.error());
  EXPECT_EQ(inspected->sha256, made.sha256);
  // SQLite treats an immutable file as one that cannot change: it takes no locks and makes no -wal
  // or -shm file beside the copy.
  EXPECT_EQ(testing::folder_names(odd), std::set<std::string>{"copy.sqlite"}) << "no side files";
}

// The suffix is matched with its case, a name may consist of the suffix alone, and either kind of
// slash or a byte that is not valid UTF-8 refuses the name.
TEST(BackupGeneration, BareSqliteNames) {
  for (const auto& [name, bare] : std::vector<std::pair<std::string, bool>>{
           {"main-hourly-1.sqlite", true},
           {"a.sqlite", true},
           {".sqlite", true},
           {"backups/x.sqlite", false},
           {"../main.sqlite", false},
           {"x.SQLITE", false},
           {"x.sqlite.json", false},
           {"x\\y.sqlite", false},
           {"\xff.sqlite", false},
           {"", false},
       }) {
    EXPECT_EQ(is_bare_sqlite_file_name(name), bare) << name;
  }
}

// Each case spoils one generation of two; the other stays listed.
TEST(BackupListing, OnlyManifestsThatProveTheirCopyAreListed) {
  // `spoil` gets the data root and the manifest of the one generation it may damage.
  struct Case {
    std::string name;
    std::function<void(BackupDataRoot&, const BackupManifest&)> spoil;
  };
  const auto manifest_of = [](BackupDataRoot& data, const BackupManifest& m) {
    return data.backups() / (m.database_file + ".json");
  };
  // The target path comes from the untouched manifest `m`, so a change to database_file alters
  // what the manifest says and not where it is stored.
  const auto rewrite = [manifest_of](BackupDataRoot& data, const BackupManifest& m,
                                     const std::function<void(BackupManifest&)>& change) {
    BackupManifest changed = m;
    change(changed);
    testing::write_text(manifest_of(data, m), changed.to_json_text());
  };
  const std::vector<Case> cases{
      {"renamed manifest",
       [manifest_of](BackupDataRoot& data, const BackupManifest& m) {
         // The content still names the real copy; what no longer fits is the manifest's own file
         // name.
         fs::rename(manifest_of(data, m), data.backups() / "other.sqlite.json");
       }},
      {"parent path",
       [rewrite](BackupDataRoot& data, const BackupManifest& m) {
         rewrite(data, m, [](BackupManifest& c) { c.database_file = "../main.sqlite"; });
       }},
      {"link out of the folder",
       [](BackupDataRoot& data, const BackupManifest& m) {
         // Read through the link, the bytes still match the recorded size and digest, so the link
         // itself has to be the ground for refusal.
         const fs::path outside = data.root() / "outside.sqlite";
         fs::rename(data.backups() / m.database_file, outside);
         fs::create_symlink(outside, data.backups() / m.database_file);
       }},
      {"changed byte",
       [](BackupDataRoot& data, const BackupManifest& m) {
         const fs::path copy = data.backups() / m.database_file;
         std::string bytes = testing::read_file(copy);
         // Flipping the lowest bit keeps the size equal, which leaves the digest as the one check
         // that can notice.
         bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 1);
         testing::write_text(copy, bytes);
       }},
      {"appended byte",
       [](BackupDataRoot& data, const BackupManifest& m) {
         const fs::path copy = data.backups() / m.database_file;
         testing::write_text(copy, testing::read_file(copy) + "x");
       }},
      {"missing copy",
       [](BackupDataRoot& data, const BackupManifest& m) {
         fs::remove(data.backups() / m.database_file);
       }},
      {"upper-case digest",
       [rewrite](BackupDataRoot& data, const BackupManifest& m) {
         rewrite(data, m, [](BackupManifest& c) {
           for (char& ch : c.sha256) {
             // The digest keeps its value and changes only in spelling: the listing takes
             // lower-case hex alone. The cast to unsigned char is needed because toupper is
             // undefined for negative values.
             ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           }
         });
       }},
      {"schema version of the manifest differs from the file",
       [rewrite](BackupDataRoot& data, const BackupManifest& m) {
         rewrite(data, m, [](BackupManifest& c) { c.schema_version = 67; });
       }},
      {"not json",
       [manifest_of](BackupDataRoot& data, const BackupManifest& m) {
         testing::write_text(manifest_of(data, m), "{\"formatVersion\": 1,");
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh root, so damage from one cannot hide or cause a failure in the next.
    BackupDataRoot data;
    const BackupManifest kept = data.generation("hourly");
    const BackupManifest spoiled = data.generation("manual");
    c.spoil(data, spoiled);
    EXPECT_EQ(testing::listed_generation_names(data.backups()), std::vector<std::string>{kept.database_file}) << c.name;
    // Lookup by name applies the same proof as the listing and reports a spoiled generation as
    // Invalid, even when its copy is gone.
    const auto found = find_backup_generation(data.backups(), spoiled.database_file);
    ASSERT_FALSE(found.has_value()) << c.name;
    EXPECT_EQ(found.error().kind, MainBackupError::Kind::Invalid) << c.name;
  }
}

TEST(BackupListing, AFileAtAnOlderSchemaIsListedUnderItsOwnVersionOnly) {
  BackupDataRoot data;
  fs::create_directories(data.backups());
  const fs::path copy = data.backups() / "main-manual-5.sqlite";
  testing::build_database_at(copy, 67);
  // The manifest is built by hand, with size and digest taken from the file, so that the schema
  // version is the only thing that varies below. The listing accepts version 67 although
  // inspect_backup_database refuses such a file.
  BackupManifest manifest;
  manifest.schema_version = 67;
  manifest.created_at = "2026-01-01T00:00:00Z";
  manifest.source_app_version = "1.3.20";
  manifest.size_bytes = fs::file_size(copy);
  manifest.sha256 = sha256_file_hex(copy).value();
  manifest.database_file = "main-manual-5.sqlite";
  testing::write_text(copy.string() + ".json", manifest.to_json_text());
  EXPECT_EQ(testing::listed_generation_names(data.backups()), std::vector<std::string>{"main-manual-5.sqlite"});
  // The file itself is still at 67, so the manifest now claims a version its copy does not have.
  manifest.schema_version = 68;
  testing::write_text(copy.string() + ".json", manifest.to_json_text());
  EXPECT_TRUE(testing::listed_generation_names(data.backups()).empty());
}

TEST(BackupListing, TheSettingsViewSortsAndRemembersUserCounts) {
  BackupDataRoot data;
  data.add_account(1, "alice");
  const BackupManifest first = data.generation("hourly");
  BackupManifest second = data.generation("manual");
  // An older manifest without a count, stamped a second later than the first.
  second.registered_users.reset();
  // The view puts the newest first, and this stamp lies far beyond the clock value in `first`, so
  // `second` is expected at index 0.
  second.created_at = "2999-01-01T00:00:00Z";
  const fs::path second_manifest = data.backups() / (second.database_file + ".json");
  testing::write_text(second_manifest, second.to_json_text());

  const auto view = build_backup_settings_view(data.state());
  ASSERT_TRUE(view.has_value()) << error_debug(view.error());
  // The test stores no settings, so these two values are what a freshly migrated store gives.
  EXPECT_EQ(view->revision, 1u);
  EXPECT_EQ(view->retention_days, 90u);
  ASSERT_EQ(view->generations.size(), 2u);
  EXPECT_EQ(view->generations[0].file_name, second.database_file);
  // The manifest on disk has no count, so this 1 has to come from the copy, which holds alice.
  EXPECT_EQ(view->generations[0].registered_users, 1u);
  EXPECT_EQ(view->generations[1].file_name, first.database_file);
  EXPECT_EQ(view->generations[0].size_bytes, fs::file_size(data.backups() / second.database_file));
  // The manifest is read again from disk, since the view alone would not show that the count was
  // saved for later calls.
  const auto stored = json_from_text<BackupManifest>(testing::read_file(second_manifest));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->registered_users, 1u) << "the count is written back";
  EXPECT_FALSE(fs::exists(second_manifest.string() + ".tmp"));
}

TEST(BackupListing, AnEmptyOrMissingFolderHasAnEmptyView) {
  BackupDataRoot data;
  // Nothing has created the backups folder yet. The helper calls value() on the result, so a
  // missing folder has to count as success with no entries.
  EXPECT_TRUE(testing::listed_generation_names(data.backups()).empty());
  const auto view = build_backup_settings_view(data.state());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(json_to_text(*view), R"({"revision":1,"retentionDays":90,"generations":[]})");
}

TEST(BackupListing, RetentionReadsOnlyAWholeNumberOfDaysInRange) {
  // The range is 1 to 4294967295, the largest 32-bit value. One more falls back to 90 instead of
  // wrapping to 0, and so does any document here without a usable number; none of them is an
  // error.
  for (const auto& [document, days] : std::vector<std::pair<std::string, std::uint32_t>>{
           {R"({"retentionDays":7})", 7},
           {R"({"retentionDays":1})", 1},
           {R"({"retentionDays":4294967295})", 4294967295u},
           {R"({"retentionDays":0})", 90},
           {R"({"retentionDays":-5})", 90},
           {R"({"retentionDays":30.5})", 90},
           {R"({"retentionDays":4294967296})", 90},
           {R"({"retentionDays":"30"})", 90},
           {R"({"other":1})", 90},
           {R"([1,2])", 90},
       }) {
    BackupDataRoot data;
    testing::store_runtime_text(data.db(), document);
    const auto read = read_backup_retention_days(data.state());
    ASSERT_TRUE(read.has_value()) << document << error_debug(read.error());
    EXPECT_EQ(*read, days) << document;
  }
  BackupDataRoot missing;
  // With the row gone altogether the fallback is the same 90 days.
  missing.db().exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  EXPECT_EQ(read_backup_retention_days(missing.state()), 90u);
}

TEST(BackupListing, RegistrySnapshotsAreListedByNameKindAndCopy) {
  testing::ScratchDir dir;
  VwbSnapshotManifest good;
  good.schema_version = 7;
  good.database_file = "vwb-backup-20250106T030405Z.sqlite";
  good.created_at = "2025-01-06T03:04:05Z";
  good.source_app_version = "1.3.20";
  // A single letter is enough as the copy: this listing wants the file to be there and does not
  // check that it is a database.
  testing::write_text(dir.file(good.database_file), "x");
  testing::write_text(dir.file(good.database_file + ".json"), good.to_json_text());
  // Copy and manifest name agree here, so the differing kind is the only reason to leave it out.
  VwbSnapshotManifest other_kind = good;
  other_kind.kind = "main";
  other_kind.database_file = "vwb-backup-2.sqlite";
  testing::write_text(dir.file(other_kind.database_file), "x");
  testing::write_text(dir.file(other_kind.database_file + ".json"), other_kind.to_json_text());
  VwbSnapshotManifest no_copy = good;
  no_copy.database_file = "vwb-backup-3.sqlite";
  testing::write_text(dir.file(no_copy.database_file + ".json"), no_copy.to_json_text());
  testing::write_text(dir.file("vwb-backup-4.sqlite.json"), good.to_json_text()); // renamed

  const auto listed = list_vwb_snapshots(dir.path());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), good);
}

} // namespace
} // namespace kestrum
