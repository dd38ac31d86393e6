/*
 * Runs the import end to end on real files, with a small source install and a data root side by
 * side in a scratch directory. The path is load_vantrel_source, open_import_target,
 * prepare_vantrel_import and then run_vantrel_import, which works in a staged copy before
 * main.sqlite changes. Tests that expect success go through run(), while those that expect a
 * failure take the steps by hand, so they can alter the source or the plan between preparing and
 * running. The last test calls the removal of the staged copy directly.
 */
#include "import/writing/vantrel_import_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/main_restore.hpp"
#include "import/writing/vantrel_import_target.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/data_root/data_root.hpp"
#include "server/import/vantrel_ini_fixture.hpp"
#include "server/persistence/connection_queries.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Only the name, password, level and address vary, and the remaining fields are fixed. The line
// carries its own CR LF, so results can be joined directly into a file text.
std::string users_line(std::string_view name, std::string_view password, int level,
                       std::string_view address = "192.0.2.7") {
  return std::string(name) + " " + std::string(password) + " " + std::to_string(level) +
         " 10 20 " + std::string(address) + " 1700000000 7 -50 x y z\r\n";
}

class VantrelImportRunTest : public ::testing::Test {
protected:
  // Must stay the first member: the two paths below are initialised from it in declaration order,
  // and it is destroyed last, after the data root handle has been released.
  testing::ScratchDir scratch;
  fs::path install = scratch.path() / "install";
  fs::path root_path = scratch.path() / "root";
  std::optional<DataRootHandle> root;

  void SetUp() override {
    fs::create_directories(install);
    root = open_data_root_for_serve(root_path).value();
    // The order of these lines matters, since the audit row reports users by line number. Level 0
    // for leechy works together with NoSaveLeech below to trigger the clearing of its activity.
    put("users", "# version 3\r\n" + users_line("alice", "abcdefghijklmnop", 2) +
                     users_line("OperServ", "x", 1) + users_line("leechy", "bcdefghijklmnopa", 0));
    put("servers", "# Version 2\r\n");
    put("bans", "\"\" 198.51.100.9 op 1700000000 0 spam\r\n");
    put("config", vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"},
                                             {"Server", "NoSaveLeech", "1"}}));
  }
  // Binary mode keeps the CR LF bytes as given on every platform. Opening truncates, so a second
  // put under the same name replaces the file that SetUp wrote.
  void put(const std::string& name, std::string_view bytes) {
    std::ofstream out(install / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads the opened root, so it can be used only once SetUp has filled it.
  [[nodiscard]] fs::path main_path() const { return root->path() / "main.sqlite"; }
  [[nodiscard]] fs::path staged_path() const {
    return root->path() / "state" / kVantrelStagedCopyName;
  }
  // Prepares and runs with the same source and target. The outcome of the last step is returned
  // unchecked, so the calling test decides what to expect of it.
  [[nodiscard]] std::expected<VantrelApplyOutcome, VantrelImportError> run() {
    auto source = load_vantrel_source(install.string(), 1'750'000'000);
    EXPECT_TRUE(source.has_value()) << error_debug(source.error());
    auto target = open_import_target(root->path());
    EXPECT_TRUE(target.has_value()) << error_debug(target.error());
    auto prepared = prepare_vantrel_import(*source, *target);
    EXPECT_TRUE(prepared.has_value()) << error_debug(prepared.error());
    return run_vantrel_import(*source, *prepared, *target, root->path());
  }
};

TEST_F(VantrelImportRunTest, ImportsThroughAStagedCopyAndLeavesOneAuditRow) {
  // A leftover of an earlier failed run is replaced, not reused.
  std::ofstream(staged_path(), std::ios::binary) << "stale";
  // SQLite looks for a write-ahead log by the database's name, so a stale one left here could be
  // paired with the new copy. It has to go along with the copy itself.
  std::ofstream(fs::path(staged_path().string() + "-wal"), std::ios::binary) << "stale";

  const auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << error_debug(outcome.error());
  EXPECT_EQ(outcome->imported_users, 2u); // OperServ is reserved
  EXPECT_EQ(outcome->imported_bans, 1u);
  EXPECT_TRUE(outcome->unusable_password_lines.empty());
  EXPECT_TRUE(fs::exists(root->path() / "backups" / outcome->backup_file));
  EXPECT_FALSE(fs::exists(staged_path()));
  EXPECT_FALSE(fs::exists(fs::path(staged_path().string() + "-wal")));
  EXPECT_FALSE(fs::exists(pending_restore_path(root->path())));

  // Opened anew from the path, so the queries below read what the finished run left in
  // main.sqlite.
  auto database = Database::open(main_path()).value();
  auto connection = database.open_connection().value();
  // The inner query does the sorting, because group_concat by itself promises no order.
  EXPECT_EQ(testing::query_text(connection, "SELECT group_concat(username, ',') FROM (SELECT "
                                            "username FROM users ORDER BY username)"),
            "alice,leechy");
  // The table holds a hash, so the password from the users file is verified against it and not
  // compared as text.
  EXPECT_TRUE(verify_password_hash(
                  testing::query_text(connection,
                                      "SELECT password_hash FROM users WHERE username = 'alice'"),
                  "abcdefghijklmnop")
                  .value());
  // Leech history is not kept: the Leech's last address and time are cleared.
  EXPECT_EQ(testing::query_text(connection,
                                "SELECT last_ipv4 || '/' || last_seen FROM user_link_sync JOIN "
                                "users ON users.id = user_id WHERE username = 'leechy'"),
            "0/0");
  EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM ban_entries WHERE ip_address "
                                           "= '198.51.100.9'"),
            1);
  EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM app_settings WHERE section = "
                                           "'open_nap_runtime'"),
            1);
  EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM audit_events WHERE action = "
                                           "'admin.import.vantrel'"),
            1);
  const auto details = JsonValue::from_json_text(testing::query_text(
                                                     connection,
                                                     "SELECT details_json FROM audit_events "
                                                     "WHERE action = 'admin.import.vantrel'"))
                           .value();
  // The count and the two end names stand in for a full list of keys. Adding or dropping a key in
  // the audit details changes the count and needs a change here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : *details.if_object()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(keys.front(), "backupFile");
  EXPECT_EQ(keys.back(), "usersSha256");
  const auto& summary = *details.if_object();
  EXPECT_EQ(summary.at("importedUsers"), JsonValue(2));
  EXPECT_EQ(summary.at("importedBans"), JsonValue(1));
  // Null and not absent: the install holds only users, servers, bans and config.
  EXPECT_EQ(summary.at("motdSha256"), JsonValue(nullptr));
  EXPECT_EQ(summary.at("reservedNameLines"), JsonValue(JsonValue::Array{JsonValue(3)}));
  EXPECT_EQ(summary.at("clearedLeechActivityLines"), JsonValue(JsonValue::Array{JsonValue(4)}));
  // A list with nothing to report is still written, as an empty array.
  EXPECT_EQ(summary.at("deferredConfigKeys"), JsonValue(JsonValue::Array{}));
}

// The level is changed only after prepare_vantrel_import has accepted the source, so the refusal
// comes in the middle of the writing and not before it.
TEST_F(VantrelImportRunTest, AFailureWhileStagingLeavesMainUntouchedAndNoCopy) {
  auto source = load_vantrel_source(install.string(), 1'750'000'000).value();
  auto target = open_import_target(root->path()).value();
  auto prepared = prepare_vantrel_import(source, target).value();
  // A level the reader never gives: the users step refuses it after the settings and
  // bans are already in the copy.
  source.users.front().level = 6;
  // Taken before the run for the comparison below. An equal size alone would not prove that no
  // rows changed, so the users and bans are counted as well.
  const auto before = fs::file_size(main_path());

  const auto outcome = run_vantrel_import(source, prepared, target, root->path());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(error_text(outcome.error()), "import target database failed");
  EXPECT_FALSE(fs::exists(staged_path()));
  EXPECT_FALSE(fs::exists(pending_restore_path(root->path())));
  EXPECT_EQ(fs::file_size(main_path()), before);
  auto connection = target.open_connection().value();
  EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM users"), 0);
  EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM ban_entries"), 0);
  // The pre-import backup stays for the operator.
  EXPECT_FALSE(fs::is_empty(root->path() / "backups"));
}

TEST_F(VantrelImportRunTest, AStoreChangedAfterThePlanStopsTheSettings) {
  auto source = load_vantrel_source(install.string(), 1'750'000'000).value();
  auto target = open_import_target(root->path()).value();
  auto prepared = prepare_vantrel_import(source, target).value();
  // Shifting the plan's record of the current values by one gives the same mismatch as a store
  // edited after the plan was made. The error must then name the group that differs, here points.
  prepared.plan.current.points.initial_grant += 1;

  const auto outcome = run_vantrel_import(source, prepared, target, root->path());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), (VantrelImportError{VantrelImportError::TargetChanged{"points"}}));
  EXPECT_FALSE(fs::exists(staged_path()));
}

TEST_F(VantrelImportRunTest, TheChannelsTheConfigurationCreatesAreRegistered) {
  // Replaces the configuration from SetUp. Of the five ForceEnter flags only 0 and 4 are set,
  // which must come back as the levels Leech and Elite in a single rule.
  put("config", vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"},
                                           {"Channels", "ForceEnterChannel", "lobby"},
                                           {"Channels", "ForceEnter_0", "1"},
                                           {"Channels", "ForceEnter_1", "0"},
                                           {"Channels", "ForceEnter_2", "0"},
                                           {"Channels", "ForceEnter_3", "0"},
                                           {"Channels", "ForceEnter_4", "1"}}));
  // The channel definitions file is the administration import's: the command reads the
  // configuration's channels only.
  put("channels", "#music topic 0 0 0 0 0 \"\" \"\" \"\" 0 0 \"\"\r\n");

  const auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << error_debug(outcome.error());
  auto database = Database::open(main_path()).value();
  auto connection = database.open_connection().value();
  // The configuration says lobby and the stored name is #lobby. If the channels file were read as
  // well, #music would show up in this text as a second entry.
  EXPECT_EQ(testing::query_text(connection, "SELECT group_concat(name || '/' || min_level, ',') "
                                            "FROM registered_channels"),
            "#lobby/0");
  // Read back through the settings loader, so the rule is checked in the form the loader returns
  // and not as stored text.
  const auto settings = load_open_nap_settings(database).value();
  ASSERT_EQ(settings.runtime.force_enter.rules.size(), 1u);
  EXPECT_EQ(settings.runtime.force_enter.rules[0].channel_name, "#lobby");
  EXPECT_EQ(settings.runtime.force_enter.rules[0].levels,
            (std::vector<ForceEnterLevel>{ForceEnterLevel::Leech, ForceEnterLevel::Elite}));
}

TEST(VantrelImportRemoval, ACopyThatCannotBeRemovedIsNamedBesideTheFirstError) {
  testing::ScratchDir scratch;
  const fs::path staged = scratch.path() / "copy.sqlite";
  fs::create_directories(staged / "inside"); // a non-empty directory will not go
  // Any error would do here. What counts is that this first reason survives when the cleanup fails
  // too.
  const VantrelImportError stopped{VantrelImportError::StagedCopyMissing{}};

  const auto error = remove_staged_copy(stopped, staged);
  const auto* failed = std::get_if<VantrelImportError::CleanupFailed>(&error.detail);
  ASSERT_NE(failed, nullptr) << error_debug(error);
  // The first error is held indirectly inside CleanupFailed, so the check compares the value
  // behind it.
  EXPECT_EQ(*failed->stopped, stopped);
  EXPECT_EQ(failed->paths, (std::vector<std::string>{staged.string()}));

  // Nothing was ever created at this path. A copy that is already absent counts as removed, so the
  // first error comes back as it was, without the CleanupFailed wrapper.
  const fs::path gone = scratch.path() / "gone.sqlite";
  EXPECT_EQ(remove_staged_copy(stopped, gone), stopped);
}

} // namespace
} // namespace kestrum
