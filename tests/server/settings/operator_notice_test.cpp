#include "settings/operator_notice.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "persistence/database/database.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum::testing {
namespace {

using ErrorKind = OperatorNoticeSettingsError::Kind;

// --- Vocabulary.

TEST(OperatorNoticeVocabulary, KindsByIndexAndName) {
  // The stored byte of a kind is its place in this list; one family to an element.
  const std::vector<std::string_view> families{
      "levelChange muzzle muzzleClear cloak cloakClear kill ghostKill nuke minShareKill",
      "banAdd banRemove banExpire banExpiryChange banReasonChange banConnect",
      "register unregister passwordChange speedChange portChange flood",
      "friendLogin friendAdd friendRemove configChange",
      "channelCreate channelDrop channelClear channelMode channelTopic channelOperatorAdd "
      "channelOperatorRemove channelBanAdd channelBanRemove channelBanClear",
      "serverLink serverDelink serverKill serverRemove pingAll pingReply",
      "linkLost linkLostVia linkRelink linkConnectFailed linkOutbound linkLoggingIn linkRefused "
      "linkNoReply linkBadVersion linkMaxServers linkNotListed linkDisabled linkInvalidHandle "
      "linkDuplicateConsole linkInvalidIp linkInvalidPassword linkInbound linkThrough "
      "linkInvalidParent linkDuplicateHandle linkStalled linkAnswering",
  };
  std::vector<std::string_view> names;
  for (const std::string_view family : families) {
    for (std::size_t at = 0; at < family.size();) {
      const std::size_t end = std::min(family.find(' ', at), family.size());
      names.push_back(family.substr(at, end - at));
      at = end + 1;
    }
  }
  ASSERT_EQ(names.size(), 63U);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto kind = notice_kind_from_index(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(kind.has_value()) << i;
    EXPECT_EQ(static_cast<std::size_t>(*kind), i);
    EXPECT_EQ(notice_kind_name(*kind), names[i]) << i;
    // In JSON a kind is its name, a string, and reads back.
    const std::string text = json_to_text(*kind);
    EXPECT_EQ(text, "\"" + std::string(names[i]) + "\"");
    EXPECT_EQ(json_from_text<NoticeKind>(text), *kind);
  }
  EXPECT_EQ(notice_kind_from_index(63), std::nullopt);
  EXPECT_EQ(notice_kind_from_index(255), std::nullopt);
  EXPECT_EQ(static_cast<int>(NoticeKind::ConfigChange), 24);
  EXPECT_FALSE(json_from_text<NoticeKind>("\"LevelChange\"").has_value());
}

TEST(OperatorNoticeVocabulary, FieldsByIndexAndName) {
  const std::vector<std::string_view> names{
      "reason",  "level", "channel", "expiry",  "speed", "ban",    "mode",  "topic", "value",
      "elapsed", "via",   "ip",      "version", "limit", "handle", "files", "size",  "client",
  };
  ASSERT_EQ(names.size(), 18U);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto field = notice_field_from_index(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(field.has_value()) << i;
    EXPECT_EQ(static_cast<std::size_t>(*field), i);
    EXPECT_EQ(notice_field_name(*field), names[i]) << i;
    EXPECT_EQ(json_to_text(*field), "\"" + std::string(names[i]) + "\"");
  }
  EXPECT_EQ(notice_field_from_index(18), std::nullopt);
  EXPECT_EQ(static_cast<int>(NoticeField::Value), 8);
}

TEST(OperatorNoticeVocabulary, LiveFlagStartsOnAndFollowsWrites) {
  OperatorNoticeSettings settings;
  EXPECT_TRUE(settings.wallop_server_bans());
  settings.set_wallop_server_bans(false);
  EXPECT_FALSE(settings.wallop_server_bans());
}

// --- Reading at start-up.

constexpr std::string_view kInvalidDocumentLine =
    "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED error=operator notice settings document is "
    "invalid\n";

struct NoticeLoadCase {
  std::string name;
  std::optional<std::string> stored;
  bool flag = true;
  bool degraded = false;
};

class OperatorNoticeLoad : public ::testing::TestWithParam<NoticeLoadCase> {};

TEST_P(OperatorNoticeLoad, BuildsTheLiveFlag) {
  const NoticeLoadCase& c = GetParam();
  AccountDatabase db;
  if (c.stored) {
    store_section(db, "operator_notices", *c.stored);
  }
  CapturedLines captured;
  const auto settings = load_operator_notice_settings(db.database());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->wallop_server_bans(), c.flag);
  const std::vector<std::string> lines =
      c.degraded ? std::vector<std::string>{std::string(kInvalidDocumentLine)}
                 : std::vector<std::string>{};
  EXPECT_EQ(captured.lines, lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorNoticeLoad,
    ::testing::Values(
        NoticeLoadCase{"NoRow", std::nullopt, true},
        NoticeLoadCase{"Off", R"({"wallopServerBans":false})", false},
        NoticeLoadCase{"OffAmongOtherKeys", R"( {"a":[1],"wallopServerBans":false} )", false},
        NoticeLoadCase{"OnlyOtherKeys", R"({"other":1})", true}, NoticeLoadCase{"Array", "[false]", true, true},
        NoticeLoadCase{"Number", "3", true, true},
        NoticeLoadCase{"BrokenJson", R"({"wallopServerBans":)", true, true},
        NoticeLoadCase{"NotABoolean", R"({"wallopServerBans":"false"})", true, true},
        NoticeLoadCase{"Null", R"({"wallopServerBans":null})", true, true},
        NoticeLoadCase{"KeyTwice", R"({"wallopServerBans":false,"wallopServerBans":false})", true, true},
        NoticeLoadCase{"TrailingText", R"({"wallopServerBans":false} x)", true, true}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(OperatorNoticeLoadFailures, ADatabaseThatCannotBeOpenedGivesOnWithTheStorageText) {
  const testing::ScratchDir dir;
  const Database missing = Database::without_migration(dir.file("absent") / "main.sqlite");
  CapturedLines captured;
  const auto settings = load_operator_notice_settings(missing);
  EXPECT_TRUE(settings->wallop_server_bans());
  EXPECT_EQ(captured.lines, std::vector<std::string>{"KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED "
                                                     "error=persistent storage failed\n"});
}

TEST(OperatorNoticeLoadFailures, AFailingStatementGivesOnWithTheSqliteText) {
  AccountDatabase db;
  db.exec("DROP TABLE app_settings");
  auto read = read_operator_notice_settings(db.connection());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::Sqlite);
  CapturedLines captured;
  EXPECT_TRUE(load_operator_notice_settings(db.database())->wallop_server_bans());
  ASSERT_EQ(captured.lines.size(), 1U);
  EXPECT_EQ(captured.lines[0],
            "KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED error=" + error_text(read.error()) + "\n");
  EXPECT_NE(captured.lines[0].find("no such table: app_settings"), std::string::npos);
}

// --- Saving.

struct SaveCase {
  std::string name;
  std::optional<std::string> stored; // at revision 4
  bool value = false;
  std::string actor = "alice";
  // Success: the text and revision stored; failure: the error, the row unchanged.
  std::optional<std::pair<std::string, std::int64_t>> written;
  ErrorKind error = ErrorKind::InvalidDocument;
};

class OperatorNoticeSave : public ::testing::TestWithParam<SaveCase> {};

TEST_P(OperatorNoticeSave, ReplacesTheFlagAndKeepsTheRest) {
  const SaveCase& c = GetParam();
  AccountDatabase db;
  if (c.stored) {
    store_section(db, "operator_notices", *c.stored);
  }
  const auto before = stored_row(db, "operator_notices");
  auto saved = save_operator_notice_settings(db.connection(), c.value, c.actor);
  const auto after = stored_row(db, "operator_notices");
  if (!c.written) {
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, c.error);
    EXPECT_EQ(after, before);
    return;
  }
  ASSERT_TRUE(saved.has_value()) << error_debug(saved.error());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->json_value, c.written->first);
  EXPECT_EQ(after->revision, c.written->second);
  EXPECT_EQ(after->updated_by, c.actor);
  EXPECT_NE(after->updated_at, "2020-01-01T00:00:00.000Z");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorNoticeSave,
    ::testing::Values(
        SaveCase{"FirstSaveInsertsRevisionOne", std::nullopt, false, "alice",
                 std::pair<std::string, std::int64_t>{R"({"wallopServerBans":false})", 1}},
        SaveCase{
            "KeepsOtherKeys", R"({"other":1})", false, "alice",
            std::pair<std::string, std::int64_t>{R"({"other":1,"wallopServerBans":false})", 5}},
        SaveCase{
            "KeysInByteOrder", R"({"z":1,"wallopServerBans":false,"A":2})", true, "loopback-admin",
            std::pair<std::string, std::int64_t>{R"({"A":2,"wallopServerBans":true,"z":1})", 5}},
        SaveCase{"ArrayIsRefused", "[1]", true, "alice", std::nullopt, ErrorKind::InvalidDocument},
        SaveCase{"NumberIsRefused", "3", true, "alice", std::nullopt, ErrorKind::InvalidDocument},
        SaveCase{"BrokenJsonIsRefused", "{", true, "alice", std::nullopt,
                 ErrorKind::InvalidDocument},
        SaveCase{"EmptyActor", std::nullopt, true, "", std::nullopt, ErrorKind::InvalidUpdater},
        SaveCase{"ActorWithTab", R"({"wallopServerBans":true})", false, "al\tice", std::nullopt,
                 ErrorKind::InvalidUpdater},
        SaveCase{"ActorWithC1Control", std::nullopt, false, "al\u0085ice", std::nullopt,
                 ErrorKind::InvalidUpdater}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(OperatorNoticeSaveFailures, TheActorIsCheckedBeforeTheDatabaseIsRead) {
  AccountDatabase db;
  db.exec("DROP TABLE app_settings");
  auto refused = save_operator_notice_settings(db.connection(), true, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidUpdater);
  EXPECT_EQ(error_text(refused.error()), "operator notice settings updater is invalid");
  auto failed = save_operator_notice_settings(db.connection(), true, "alice");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Sqlite);
}

TEST(OperatorNoticeApplyStep, AFailedSaveIsLoggedAndStopsTheApply) {
  AccountDatabase db;
  store_section(db, "operator_notices", "[true]");
  CapturedLines captured;
  auto applied = apply_operator_notice_settings(db.connection(), false, "alice");
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind, OpenNapSettingsError::Kind::InvalidStoredSettings);
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED save "
                                     "error=operator notice settings document is invalid\n"});
  EXPECT_EQ(stored_row(db, "operator_notices")->json_value, "[true]");
}

TEST(OperatorNoticeApplyStep, ASuccessfulSaveWritesNoLine) {
  AccountDatabase db;
  CapturedLines captured;
  ASSERT_TRUE(apply_operator_notice_settings(db.connection(), false, "alice").has_value());
  EXPECT_TRUE(captured.lines.empty());
  EXPECT_EQ(stored_row(db, "operator_notices")->json_value, R"({"wallopServerBans":false})");
}

} // namespace
} // namespace kestrum::testing
