/*
 * Checks reading and writing of four small settings sections, each a JSON document in its own row
 * of app_settings. Reading is lenient: a missing row gives the defaults in silence, an unusable
 * document gives the defaults and one diagnostic line, and only a database error makes the read
 * fail. Writing compares the current settings with the next ones and touches just the sections
 * that differ. The tables run these rules section by section against a fresh database, and the
 * tests around them cover the order of the steps, a failure halfway and a rollback by the caller.
 */
#include "settings/side_settings.hpp"

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {
namespace {

// The expected lines are compared whole, including the line feed at the end.
constexpr std::string_view kIpv6Line =
    "KESTRUM_NETWORK_IPV6_SETTINGS_DEGRADED error_id=invalid-document\n";
constexpr std::string_view kMultiLoginLine =
    "KESTRUM_MULTI_LOGIN_SETTINGS_DEGRADED error_id=invalid-document\n";
constexpr std::string_view kTlsLine =
    "KESTRUM_OPEN_NAP_TLS_SETTINGS_DEGRADED error_id=invalid-document\n";
constexpr std::string_view kBackupLine =
    "KESTRUM_VWB_BACKUP_SETTINGS_DEGRADED error_id=invalid-document\n";

// Starts from the defaults, so a row states only what differs from them. The parameter is a plain
// function pointer: the lambdas passed in must not capture anything.
SideSettings with(void (*change)(SideSettings&)) {
  SideSettings settings;
  change(settings);
  return settings;
}

TEST(SideSettings, NewDatabaseLoadsTheDefaultsSilently) {
  AccountDatabase db;
  // Has to exist before the read, or a line written during it would be missed.
  CapturedLines captured;
  auto read = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_TRUE(read.has_value()) << error_debug(read.error());
  EXPECT_TRUE(read->listen_ipv6);
  EXPECT_FALSE(read->multi_login);
  EXPECT_TRUE(read->open_nap_tls);
  EXPECT_FALSE(read->vwb_backup.enabled);
  EXPECT_EQ(read->vwb_backup.snapshot_interval_hours, 24U);
  EXPECT_EQ(read->vwb_backup.snapshot_generations, 7U);
  EXPECT_EQ(*read, SideSettings{});
  EXPECT_TRUE(captured.lines.empty());
  for (const std::string_view section :
       {"network_ipv6", "multi_login", "open_nap_tls", "vwb_backup"}) {
    // Reading stores no defaults: the four rows are still absent afterwards.
    EXPECT_FALSE(stored_row(db, section).has_value()) << section;
  }
}

// One stored document and what a read makes of it. Sections other than the named one have no row
// and so stay at their defaults.
struct ReadCase {
  std::string name;
  std::string section;
  std::string stored;
  SideSettings expected;
  std::string_view line = {}; // the one diagnostic line, or none
};

class SideSettingsRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SideSettingsRead, ReadsEachSectionLeniently) {
  const ReadCase& c = GetParam();
  AccountDatabase db;
  store_section(db, c.section, c.stored);
  CapturedLines captured;
  auto read = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_TRUE(read.has_value()) << error_debug(read.error());
  EXPECT_EQ(*read, c.expected);
  // The full list is compared, so a second line, or one from another section, fails the test too.
  const std::vector<std::string> expected_lines =
      c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.line)};
  EXPECT_EQ(captured.lines, expected_lines);
  // A lenient read never repairs the stored row.
  EXPECT_EQ(stored_row(db, c.section)->json_value, c.stored);
}

// Like with(), but hands the change the backup part alone.
SideSettings backup(void (*change)(VwbBackupSettings&)) {
  SideSettings settings;
  change(settings.vwb_backup);
  return settings;
}

// Missing keys take their defaults and unknown keys are ignored, but a key given twice spoils the
// document, even with equal values. The sections differ on arrays: [false] switches TLS off and []
// is a valid default there, while the IPv6 and backup sections accept only an object. In the
// backup section one bad field discards all: enabled true with an interval of 0 loads as disabled.
// The interval 4294967296 is 2^32, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, SideSettingsRead,
    ::testing::Values(
        ReadCase{"Ipv6EmptyObject", "network_ipv6", "{}", SideSettings{}},
        ReadCase{"Ipv6OffWithForeignKey", "network_ipv6", R"({"listenIpv6":false,"note":"x"})",
                 with([](SideSettings& s) { s.listen_ipv6 = false; })},
        ReadCase{"Ipv6SurroundedByWhiteSpace", "network_ipv6", " \n{\"listenIpv6\":false}\t",
                 with([](SideSettings& s) { s.listen_ipv6 = false; })},
        ReadCase{"Ipv6SequenceFormIsNoObject", "network_ipv6", "[false]", SideSettings{},
                 kIpv6Line},
        ReadCase{"Ipv6NotABoolean", "network_ipv6", R"({"listenIpv6":0})", SideSettings{},
                 kIpv6Line},
        ReadCase{"Ipv6NullIsNoBoolean", "network_ipv6", R"({"listenIpv6":null})", SideSettings{},
                 kIpv6Line},
        ReadCase{"Ipv6KeyTwice", "network_ipv6", R"({"listenIpv6":false,"listenIpv6":false})",
                 SideSettings{}, kIpv6Line},
        ReadCase{"Ipv6TrailingText", "network_ipv6", R"({"listenIpv6":false} x)", SideSettings{},
                 kIpv6Line},
        ReadCase{"MultiLoginOn", "multi_login", R"({"enabled":true,"since":3})",
                 with([](SideSettings& s) { s.multi_login = true; })},
        ReadCase{"MultiLoginEmptyObject", "multi_login", "{}", SideSettings{}},
        ReadCase{"MultiLoginLoneBracket", "multi_login", "[", SideSettings{}, kMultiLoginLine},
        ReadCase{"MultiLoginEmptyText", "multi_login", "", SideSettings{}, kMultiLoginLine},
        ReadCase{"TlsOff", "open_nap_tls", R"({"enabled":false,"x":[1]})",
                 with([](SideSettings& s) { s.open_nap_tls = false; })},
        ReadCase{"TlsOneElementArray", "open_nap_tls", "[false]",
                 with([](SideSettings& s) { s.open_nap_tls = false; })},
        ReadCase{"TlsEmptyArray", "open_nap_tls", "[]", SideSettings{}},
        ReadCase{"TlsString", "open_nap_tls", R"("off")", SideSettings{}, kTlsLine},
        ReadCase{"TlsKeyTwice", "open_nap_tls", R"({"enabled":false,"enabled":true})",
                 SideSettings{}, kTlsLine},
        ReadCase{"BackupOnlyEnabled", "vwb_backup", R"({"enabled":true})",
                 backup([](VwbBackupSettings& b) { b.enabled = true; })},
        ReadCase{
            "BackupAllSeven", "vwb_backup",
            R"({"enabled":true,"snapshotDirectory":"/srv/snap","snapshotIntervalHours":1,)"
            R"("snapshotGenerations":2,"serverStorageEnabled":true,)"
            R"("serverStorageBytes":18446744073709551615,"serverStorageDirectory":"/srv/store"})",
            backup([](VwbBackupSettings& b) {
              // Filled by position, so the values must follow the order of the struct's members.
              // The byte count is 2^64 - 1, the largest the field can hold, and must come through
              // without rounding; a detour through a double would lose it.
              b = {true, "/srv/snap", 1, 2, true, 18446744073709551615ULL, "/srv/store"};
            })},
        ReadCase{"BackupLegacyAndForeignKeysIgnored", "vwb_backup",
                 R"({"expiryDays":"any","decayDays":-1,"other":null,"snapshotGenerations":3})",
                 backup([](VwbBackupSettings& b) { b.snapshot_generations = 3; })},
        ReadCase{"BackupIntervalZero", "vwb_backup",
                 R"({"enabled":true,"snapshotIntervalHours":0})", SideSettings{}, kBackupLine},
        ReadCase{"BackupDirectoryStartsWithSpace", "vwb_backup",
                 R"({"enabled":true,"snapshotDirectory":" /srv"})", SideSettings{}, kBackupLine},
        ReadCase{"BackupRelativeDirectory", "vwb_backup",
                 R"({"enabled":true,"snapshotDirectory":"backup"})", SideSettings{}, kBackupLine},
        ReadCase{"BackupRelativeStorageDirectory", "vwb_backup",
                 R"({"serverStorageDirectory":"store"})", SideSettings{}, kBackupLine},
        ReadCase{"BackupNegativeBytes", "vwb_backup", R"({"serverStorageBytes":-1})",
                 SideSettings{}, kBackupLine},
        ReadCase{"BackupFractionalGenerations", "vwb_backup", R"({"snapshotGenerations":1.5})",
                 SideSettings{}, kBackupLine},
        ReadCase{"BackupIntervalBeyondU32", "vwb_backup", R"({"snapshotIntervalHours":4294967296})",
                 SideSettings{}, kBackupLine},
        ReadCase{"BackupNullDirectory", "vwb_backup", R"({"snapshotDirectory":null})",
                 SideSettings{}, kBackupLine},
        ReadCase{"BackupEnabledAsText", "vwb_backup", R"({"enabled":"true"})", SideSettings{},
                 kBackupLine},
        ReadCase{"BackupArray", "vwb_backup", "[true]", SideSettings{}, kBackupLine},
        ReadCase{"BackupBrokenJson", "vwb_backup", R"({"enabled":)", SideSettings{}, kBackupLine}),
    [](const auto& row_info) { return row_info.param.name; });

// Sets up three sections that each leave a different trace: a bad document that gives a line, a
// column of the wrong type that fails the read, and another bad document whose line must not
// appear.
TEST(SideSettings, ReadStopsAtTheFirstDatabaseFailure) {
  AccountDatabase db;
  store_section(db, "network_ipv6", "[false]");
  store_section(db, "multi_login", "{}");
  // X'7B7D' holds the bytes of {} but as a blob. The content would be valid, so it is the column
  // type alone that makes this a storage error and not a case for the defaults.
  db.exec("UPDATE app_settings SET json_value = X'7B7D' WHERE section = 'multi_login'");
  store_section(db, "vwb_backup", "[");
  CapturedLines captured;
  auto read = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, AccountStoreError::Kind::Storage);
  EXPECT_EQ(read.error().storage.kind, SqliteError::Kind::WrongColumnType);
  // "network_ipv6" was read before the failure; "vwb_backup" never was.
  EXPECT_EQ(captured.lines, std::vector<std::string>{std::string(kIpv6Line)});
}

// A missing row means defaults, but a missing table is a failure: otherwise a damaged database
// would look like a new one.
TEST(SideSettings, ReadFailsWithStorageWithoutTheTable) {
  AccountDatabase db;
  db.exec("DROP TABLE app_settings");
  auto read = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, AccountStoreError::Kind::Storage);
  EXPECT_EQ(read.error().storage.kind, SqliteError::Kind::Sqlite);
}

// --- Writing.

constexpr std::string_view kActor = "alice";

// Checks the form only: exactly three digits after the seconds and a closing Z, with nothing
// before or after, as regex_match needs the whole text to fit. A month of 99 would pass.
bool is_settings_time(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_match(text, form);
}

// An empty list of written rows is a statement too: the test then demands that all four rows are
// left as they were.
struct WriteCase {
  std::string name;
  // Sections stored before the write, each at revision 4.
  std::vector<std::pair<std::string, std::string>> stored;
  SideSettings next;
  // The rows expected afterwards: section, revision, text. Other sections stay absent
  // or as stored.
  std::vector<std::tuple<std::string, std::int64_t, std::string>> written;
};

class SideSettingsWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SideSettingsWrite, WritesOnlyWhatChangedAndKeepsForeignKeys) {
  const WriteCase& c = GetParam();
  AccountDatabase db;
  for (const auto& [section, text] : c.stored) {
    store_section(db, section, text);
  }
  // Taken before the write, with an absent row as an empty optional. An untouched section can then
  // be compared as a whole, so a new revision or time stamp counts as a write even if the text is
  // the same.
  std::vector<std::pair<std::string, std::optional<SectionRow>>> before;
  for (const std::string_view section :
       {"network_ipv6", "multi_login", "open_nap_tls", "vwb_backup"}) {
    before.emplace_back(section, stored_row(db, section));
  }
  CapturedLines captured;
  // The write gets what a lenient read returns, not the stored text. An unusable document
  // therefore counts as the defaults when the two sides are compared.
  auto current = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_TRUE(current.has_value());
  auto written = write_ipv6_multilogin_backup_settings(db.connection(), *current, c.next, kActor);
  ASSERT_TRUE(written.has_value()) << error_debug(written.error());

  for (const auto& [section, row_before] : before) {
    // Looks up whether the case expects this section to be written; if not, the row must equal its
    // earlier state.
    const auto expected = std::ranges::find_if(
        c.written, [&](const auto& row) { return std::get<0>(row) == section; });
    const std::optional<SectionRow> row = stored_row(db, section);
    if (expected == c.written.end()) {
      EXPECT_EQ(row, row_before) << section << " must not be written";
      continue;
    }
    ASSERT_TRUE(row.has_value()) << section;
    EXPECT_EQ(row->revision, std::get<1>(*expected)) << section;
    // Compared as text, so the order of the keys and the lack of spaces are part of the
    // expectation. The documents come out with their keys sorted by name.
    EXPECT_EQ(row->json_value, std::get<2>(*expected)) << section;
    EXPECT_EQ(row->updated_by, kActor);
    EXPECT_TRUE(is_settings_time(row->updated_at)) << row->updated_at;
  }
  // What was written reads back as the new settings.
  auto reread = read_ipv6_multilogin_backup_settings(db.connection());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, c.next);
}

// A backup write stores all seven keys, even those at their defaults, so going back to the
// defaults leaves a full document and not {}.
constexpr std::string_view kDefaultBackupText =
    R"({"enabled":false,"serverStorageBytes":0,"serverStorageDirectory":"","serverStorageEnabled":false,)"
    R"("snapshotDirectory":"","snapshotGenerations":7,"snapshotIntervalHours":24})";

// Rows stored beforehand are at revision 4 and go to 5 when written; new ones start at 1. Unknown
// keys survive a write as long as the old text is a JSON object, even if its values were refused:
// "other" is kept next to an interval of 0. From "[" nothing can be kept, so only the section's
// own key is written. The backup section also drops some old keys, such as expiryDays, when it is
// written.
INSTANTIATE_TEST_SUITE_P(
    Cases, SideSettingsWrite,
    ::testing::Values(
        WriteCase{"NothingChanged",
                  {{"network_ipv6", R"({"listenIpv6":false})"},
                   {"multi_login", "["},
                   {"vwb_backup", R"({"expiryDays":3,"enabled":true})"}},
                  with([](SideSettings& s) {
                    // Just what a read of the stored rows gives: the broken multi_login text
                    // counts as off, which is also the default here. As nothing differs, neither
                    // that text nor the old expiryDays key is touched.
                    s.listen_ipv6 = false;
                    s.vwb_backup.enabled = true;
                  }),
                  {}},
        WriteCase{"Ipv6OnKeepsTheForeignKey",
                  {{"network_ipv6", R"({"listenIpv6":false,"note":"x"})"}},
                  SideSettings{},
                  {{"network_ipv6", 5, R"({"listenIpv6":true,"note":"x"})"}}},
        WriteCase{"MultiLoginOffKeepsTheForeignKey",
                  {{"multi_login", R"({"enabled":true,"other":1})"}},
                  SideSettings{},
                  {{"multi_login", 5, R"({"enabled":false,"other":1})"}}},
        WriteCase{"MultiLoginOverAnUnusableDocument",
                  {{"multi_login", "["}},
                  with([](SideSettings& s) { s.multi_login = true; }),
                  {{"multi_login", 5, R"({"enabled":true})"}}},
        WriteCase{"NewSectionsStartAtRevisionOne",
                  {},
                  with([](SideSettings& s) {
                    // The backup part is left alone, so this row also shows that a section still
                    // at its defaults gets no row.
                    s.listen_ipv6 = false;
                    s.multi_login = true;
                    s.open_nap_tls = false;
                  }),
                  {{"network_ipv6", 1, R"({"listenIpv6":false})"},
                   {"multi_login", 1, R"({"enabled":true})"},
                   {"open_nap_tls", 1, R"({"enabled":false})"}}},
        WriteCase{"TlsKeepsItsOtherKeys",
                  {{"open_nap_tls", R"({"z":1,"enabled":true,"a":2})"}},
                  with([](SideSettings& s) { s.open_nap_tls = false; }),
                  {{"open_nap_tls", 5, R"({"a":2,"enabled":false,"z":1})"}}},
        WriteCase{"BackupDropsLegacyKeysAndKeepsForeignOnes",
                  {{"vwb_backup", R"({"expiryDays":30,"permitLifetimeMinutes":5,"other":[1],)"
                                  R"("enabled":false})"}},
                  with([](SideSettings& s) { s.vwb_backup.snapshot_directory = "/srv/snap"; }),
                  {{"vwb_backup", 5,
                    R"({"enabled":false,"other":[1],"serverStorageBytes":0,)"
                    R"("serverStorageDirectory":"","serverStorageEnabled":false,)"
                    R"("snapshotDirectory":"/srv/snap","snapshotGenerations":7,)"
                    R"("snapshotIntervalHours":24})"}}},
        WriteCase{
            "BackupOverAnUnusableDocument",
            {{"vwb_backup", R"({"snapshotIntervalHours":0,"other":1})"}},
            with([](SideSettings& s) { s.vwb_backup.server_storage_bytes = 1; }),
            {{"vwb_backup", 5,
              R"({"enabled":false,"other":1,"serverStorageBytes":1,)"
              R"("serverStorageDirectory":"","serverStorageEnabled":false,)"
              R"("snapshotDirectory":"","snapshotGenerations":7,"snapshotIntervalHours":24})"}}},
        WriteCase{"BackupBackToTheDefaults",
                  {{"vwb_backup", R"({"enabled":true})"}},
                  SideSettings{},
                  {{"vwb_backup", 5, std::string(kDefaultBackupText)}}}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(SideSettings, WriteStopsAtTheFirstFailure) {
  AccountDatabase db;
  // Makes the second of the four writes fail. ABORT undoes the failing statement only, so a row
  // written before it stays, which is what the checks below look for.
  db.exec("CREATE TRIGGER refuse_multi_login BEFORE INSERT ON app_settings WHEN "
          "NEW.section = 'multi_login' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // All four sections differ from the defaults, so each would be written if its turn came; an
  // absent row then means that its step was not reached.
  const SideSettings next = with([](SideSettings& s) {
    s.listen_ipv6 = false;
    s.multi_login = true;
    s.open_nap_tls = false;
    s.vwb_backup.enabled = true;
  });
  auto written =
      write_ipv6_multilogin_backup_settings(db.connection(), SideSettings{}, next, kActor);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, AccountStoreError::Kind::Storage);
  // Steps run in order: the IPv6 write stays for the caller to roll back; the later
  // sections were never written.
  EXPECT_TRUE(stored_row(db, "network_ipv6").has_value());
  EXPECT_FALSE(stored_row(db, "multi_login").has_value());
  EXPECT_FALSE(stored_row(db, "open_nap_tls").has_value());
  EXPECT_FALSE(stored_row(db, "vwb_backup").has_value());
}

TEST(SideSettings, WriteRolledBackByTheCallerLeavesNothing) {
  AccountDatabase db;
  {
    // The write works inside a transaction that is already open and leaves its end to the caller.
    // The block closes without a commit, so the transaction is undone when it goes out of scope,
    // before the row is looked up.
    auto transaction = Transaction::immediate(db.connection());
    ASSERT_TRUE(transaction.has_value());
    auto written = write_ipv6_multilogin_backup_settings(
        db.connection(), SideSettings{}, with([](SideSettings& s) { s.listen_ipv6 = false; }),
        kActor);
    ASSERT_TRUE(written.has_value());
  }
  EXPECT_FALSE(stored_row(db, "network_ipv6").has_value());
}

} // namespace
} // namespace kestrum::testing
