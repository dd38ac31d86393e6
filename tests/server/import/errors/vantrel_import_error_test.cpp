/*
 * Checks the two ways an import error is written: error_text, which tells the user what happened,
 * and error_debug, which also shows the source for the logs. The first test takes account store
 * errors through import_error_from_store and compares the resulting variant with both of its
 * forms. The second is a table of texts, followed by a check that the hidden source is still there
 * in the debug form.
 */
#include "import/errors/vantrel_import_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <system_error>

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

TEST(VantrelImportError, StoreErrorsMapToTheTargetVariantsWithTheirTexts) {
  struct Case {
    AccountStoreError store;
    VantrelImportError expected;
    std::string text;
    std::string debug;
  };
  // Built once and used twice, as the input and inside the expected variant, since the store error
  // must be kept whole in TargetDatabase.
  const auto schema = AccountStoreError::of(AccountErrorKind::InvalidSchema);
  const auto no_rows = AccountStoreError(SqliteError::of_kind(SqliteError::Kind::NoRows));
  // Only the non-empty target gets a variant of its own, which keeps the count of 3. The other two
  // share TargetDatabase and the same text, so the debug form alone tells InvalidSchema from
  // Storage(NoRows).
  const Case cases[] = {
      {AccountStoreError::import_target_not_empty(3),
       {VantrelImportError::TargetHasUsers{3}},
       "the import target already has 3 user rows",
       "TargetHasUsers { users: 3 }"},
      {schema,
       {VantrelImportError::TargetDatabase{schema}},
       "import target database failed",
       "TargetDatabase(InvalidSchema)"},
      {no_rows,
       {VantrelImportError::TargetDatabase{no_rows}},
       "import target database failed",
       "TargetDatabase(Storage(NoRows))"},
  };
  for (const auto& c : cases) {
    const auto error = import_error_from_store(c.store);
    EXPECT_EQ(error, c.expected) << c.text;
    EXPECT_EQ(error_text(error), c.text);
    EXPECT_EQ(error_debug(error), c.debug);
  }
}

TEST(VantrelImportError, TextsNameWhatHappenedAndHideTheirSources) {
  using E = VantrelImportError;
  // The system error is given to ReadFile and ResolveFolder, yet their expected texts have no word
  // of it.
  const auto io = std::make_error_code(std::errc::permission_denied);
  // Its text, "the Vantrel folder and the data root overlap", is quoted in parentheses by
  // CleanupFailed below, so rewording FoldersOverlap changes that row too.
  const auto stopped = std::make_shared<const E>(E{E::FoldersOverlap{}});
  // Lists of paths are joined with a comma and a space. ReplaceNotUndone adds "the previous
  // database is at" and "the import copy is at" only when it has those paths, so its row without
  // them ends at the backup name. MotdLine puts its given wording straight after the line number.
  // A channel issue shows its reason code in parentheses, and InvalidValue adds the field:
  // "invalid-value member-limit". The reason codes and field names must therefore stay readable
  // within a sentence.
  const std::pair<E, std::string> cases[] = {
      {{E::ReadFile{"users", io}}, "cannot read Vantrel users"},
      {{E::ResolveFolder{"data-root", io}}, "cannot resolve the data-root folder"},
      {{E::RestoreBlocked{{"/d/state/a"}}},
       "a restore is pending but blocked by leftovers (/d/state/a); remove the listed paths, then start the "
       "server once to apply it"},
      {{E::PendingRestoreLeftovers{{"/d/a", "/d/b"}}},
       "the pending restore location has leftovers (/d/a, /d/b); remove the listed paths and import again"},
      {{E::RestoreCheck{{"Io(\"secret detail\")"}}},
       "cannot check the data root for a pending restore or a rollback copy"},
      {{E::TargetHasLinkedServers{2}}, "the import target already has 2 linked servers"},
      {{E::TargetLogOutputSettings{{"x"}}}, "import target log output settings failed"},
      {{E::Config{{{"Server", "MaxClones"}, 12, {ConfigKeyReason::Kind::OutOfRange, {}, 0}}}},
       "Vantrel config [Server] MaxClones (line 12) is out of range"},
      {{E::Config{{{"Server", "ReportHost"}, std::nullopt, {ConfigKeyReason::Kind::Missing, {}, 0}}}},
       "Vantrel config [Server] ReportHost: the key is missing"},
      {{E::BansLine{{VantrelBanError::Kind::FieldCount, 7, 4, {}}}},
       "Vantrel bans line 7 has 4 fields (5 to 9 are read)"},
      {{E::MotdLine{3, "is 300 bytes, over the 255-byte client limit"}},
       "Vantrel motd line 3 is 300 bytes, over the 255-byte client limit"},
      {{E::TargetChanged{"bans"}}, "import target bans changed after the review"},
      {{E::CleanupFailed{stopped, {"/d/state/x.sqlite", "/d/state/x.sqlite-wal"}}},
       "the import stopped (the Vantrel folder and the data root overlap) but /d/state/x.sqlite, "
       "/d/state/x.sqlite-wal could not be removed; remove the listed paths before starting the server"},
      {{E::ReplaceRolledBack{"disk full", "b1.sqlite"}},
       "replacing main.sqlite failed and the original was put back: disk full; the pre-import backup is "
       "b1.sqlite"},
      {{E::ReplaceNotUndone{"disk full", "b1.sqlite", std::nullopt, std::nullopt}},
       "replacing main.sqlite failed and could not be undone: disk full; the pre-import backup is b1.sqlite"},
      {{E::ReplaceNotUndone{"disk full", "b1.sqlite", "/d/old", "/d/new"}},
       "replacing main.sqlite failed and could not be undone: disk full; the pre-import backup is b1.sqlite; "
       "the previous database is at /d/old; the import copy is at /d/new"},
      {{E::StagedCopyMissing{}}, "the staged import copy disappeared before it replaced main.sqlite"},
      {{E::Channels{{"chmotd.Lobby", 2, ChannelIssue::Kind::BareLf}}},
       "Vantrel chmotd.Lobby line 2 is not accepted (bare-lf)"},
      {{E::Channels{ChannelIssue{"channels", 4, ChannelIssue::Kind::InvalidValue, 0, 0, 0,
                                 ChannelIssue::Field::MemberLimit}}},
       "Vantrel channels line 4 is not accepted (invalid-value member-limit)"},
      {{E::ChannelRejected{"#a", {"InvalidChannel"}}},
       "Vantrel channel #a cannot be registered on this server"},
      {{E::UnknownChannel{"#b"}}, "the chosen channel #b is not among the Vantrel channels"},
      {{E::NoChannelSelected{}}, "no channel is chosen for the import"},
      {{E::SettingNameRegistered{"console-username", "carol"}},
       "the imported setting console-username reserves carol, the name of a registered account"},
      {{E::SkerrowLinkUnreadable{{"Storage"}}}, "the dynamic DNS link settings cannot be read"},
      {{E::SettingsNotInitialized{}},
       "the target has no OpenNap settings: import the configuration with it"},
  };
  for (const auto& [error, text] : cases) {
    // The expected text is printed by the failed comparison itself, so no extra label is needed to
    // find the row.
    EXPECT_EQ(error_text(error), text);
  }
  // A source is kept for the logs only.
  const E check{E::RestoreCheck{{"Io(\"secret detail\")"}}};
  // The same error as the RestoreCheck row above, whose text leaves out "secret detail". The debug
  // form repeats it in full, so it does not belong in anything shown to the user.
  EXPECT_EQ(error_debug(check), "RestoreCheck(Io(\"secret detail\"))");
  // Adding or removing a variant of the error fails here until the number is changed, even if no
  // row of the tables mentions that variant.
  EXPECT_EQ(std::variant_size_v<decltype(check.detail)>, 40u);
}

} // namespace
} // namespace kestrum
