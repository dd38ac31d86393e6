/*
 * Drives the staged import from review to the next start, on a scratch data root with in-memory
 * installation files. `review` turns a selection into a request holding its fingerprint and
 * prepared passwords. Writing that request under the root and then calling
 * `apply_staged_import_at_start` plays the restart, and the tests read the result from the main
 * database, the audit rows, the diagnostic lines and the files left on disk. Other tests call
 * `select_vantrel_import`, `report_staged_import` or `run_import_users_transaction` directly to
 * reach a refusal or a rollback. The order matters throughout: settings must be stored before a
 * selection without the settings target can be planned, and changes meant to invalidate a review
 * come after it.
 */
#include "import/review/vantrel_import_apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/main_restore.hpp"
#include "channels/registered_channel_store.hpp"
#include "core/diagnostic_line.hpp"
#include "import/review/staged_import.hpp"
#include "import/errors/vantrel_import_document.hpp"
#include "import/review/vantrel_import_review.hpp"
#include "import/writing/vantrel_import_write.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/settings/side_section_store.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/import/present_account_rows.hpp"
#include "server/import/vantrel_ini_fixture.hpp"
#include "server/persistence/connection_queries.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Target = ImportTarget;

// A fixed clock handed to both the selection and the apply, so neither depends on when the test
// runs. It lies 50,000,000 seconds after the 1700000000 written in the user and ban rows.
constexpr std::int64_t kNow = 1'750'000'000;

// Copies the characters unchanged, so the carriage returns in the rows reach the parsers; one
// channel case below depends on a line that ends without one.
std::vector<std::uint8_t> file_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Only the name, password field and level vary. The remaining fields are fixed filler that keeps
// the row complete.
std::string user_row(std::string_view name, std::string_view password, int level) {
  return std::string(name) + " " + std::string(password) + " " + std::to_string(level) +
         " 10 20 192.0.2.7 1700000000 7 -50 x y z\r\n";
}

// A served data root (its settings stored) and a reviewed installation.
class VantrelRestartImportTest : public ::testing::Test {
public:
  // Declared before `root`, whose initialiser calls `scratch.path()`: members are initialised in
  // declaration order.
  testing::ScratchDir scratch;
  fs::path root = scratch.path() / "root";
  ReviewedFiles files;

  // Both folders must exist before a test runs: the staged copy and the request live under the
  // root, and `fs::is_empty` on a missing `backups` would throw instead of answering.
  void SetUp() override {
    fs::create_directories(root / "state");
    fs::create_directories(root / "backups");
    auto database = Database::open(main_path()).value();
    // Stored settings are the base on which an import without the settings target is planned. The
    // test that deletes them shows such an import refused.
    ASSERT_TRUE(load_or_initialize_open_nap_settings(database, "nap.example").has_value());
    files["users"] = file_bytes("# version 3\r\n" + user_row("alice", "abcdefghijklmnop", 2) +
                                user_row("bob", "bcdefghijklmnopa", 1) + user_row("NickServ", "x", 1));
    files["servers"] = file_bytes("# Version 2\r\n");
    files["config"] =
        file_bytes(vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"}}));
    files["bans"] = file_bytes("\"\" 198.51.100.9 op 1700000000 0 spam\r\n");
  }
  [[nodiscard]] fs::path main_path() const { return root / "main.sqlite"; }

  // Opens the file at the main path afresh on every call, so after an apply has replaced the main
  // database the queries read the new one. If opening fails, `value()` throws and the test fails.
  [[nodiscard]] Database open() const { return Database::open(main_path()).value(); }

  // The review: the selection, its fingerprint and prepared passwords in a request.
  RestartRequest review(const std::set<ImportTarget>& targets,
                        const std::optional<std::set<std::string>>& channels = std::nullopt) {
    // Steps run in the order of a real review: select against the current database, seal the
    // passwords with that database's secret, then take the fingerprint of the same selection.
    // Whatever a test changes afterwards makes the stored fingerprint disagree.
    const auto database = open();
    auto selection = select_vantrel_import(files, targets, database, kNow, channels);
    // The streamed text is evaluated only when the check fails, so `error()` is not called on a
    // result that holds a value.
    EXPECT_TRUE(selection.has_value()) << error_debug(selection.error());
    const auto cipher = get_or_create_application_secret(database).value();
    RestartRequest request;
    request.targets = targets;
    request.channels = channels;
    request.files = files;
    request.passwords = prepare_import_passwords(*selection, cipher).value();
    // The apply selects again from the request's files and compares with this value; a difference
    // ends in `reason=changed` and no import.
    request.confirmed = build_import_fingerprint(*selection);
    request.actor = "admin";
    return request;
  }

  std::expected<VantrelImportOutcome, VantrelImportApiError> apply_request(const RestartRequest& r) {
    EXPECT_TRUE(write_vantrel_restart_request(root, r).has_value());
    return apply_vantrel_import(root, kNow);
  }

  // Takes a new database handle and connection for each query, so it sees what has been committed,
  // not the state of an earlier handle. The statement must yield an integer.
  std::int64_t count(const std::string& sql) {
    auto database = open();
    auto connection = database.open_connection().value();
    return testing::query_int(connection, sql);
  }
  std::string text(const std::string& sql) {
    auto database = open();
    auto connection = database.open_connection().value();
    return testing::query_text(connection, sql);
  }
  // Statements on one connection: the store checks its rows whenever it opens.
  void exec(const std::vector<std::string>& statements) {
    auto database = open();
    auto connection = database.open_connection().value();
    for (const auto& sql : statements) {
      // A failed ASSERT leaves this function only; the calling test runs on with the remaining
      // statements not executed.
      ASSERT_TRUE(execute(connection, sql).has_value()) << sql;
    }
  }
  // Every row a registered account has.
  void add_present_account(std::string_view name) {
    exec(testing::present_account_statements(name));
  }
};

TEST_F(VantrelRestartImportTest, NothingPendingTouchesNothing) {
  // Declared before the sink, whose callback refers to it: the sink is destroyed first and cannot
  // write to a vector that is gone.
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fs::is_empty(root / "backups"));
}

TEST_F(VantrelRestartImportTest, AConfirmedImportReplacesMainThroughAStagedCopy) {
  add_present_account("Alice"); // overwritten by the import, keeping its id
  // Read before the import, because the row's spelling changes to `alice`. Afterwards the row is
  // found by `username_key`, which is the same for both spellings.
  const auto alice_id = text("SELECT hex(id) FROM users WHERE username = 'Alice'");
  const auto request = review({Target::Settings, Target::Users, Target::Bans});
  ASSERT_EQ(request.confirmed.users.size(), 2u);
  EXPECT_EQ(request.confirmed.not_imported_users, (std::vector<std::uint64_t>{4})); // NickServ

  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(write_vantrel_restart_request(root, request).has_value());
  // The request carries the installation's files and the prepared passwords, so it must be
  // readable and writable by its owner alone. The mask leaves out the special bits and compares
  // just the nine permission bits.
  EXPECT_EQ(fs::status(vantrel_request_path(root)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  // A successful import writes a single line. Its prefix holds the backup folder, while the
  // backup's own name is left open.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_VANTREL_IMPORT_APPLIED backup_file=" +
                                   (root / "backups").string()))
      << lines[0];

  // All three working files must be gone: a request left behind would be picked up again at the
  // next start, and a pending restore would mark a swap that is not finished.
  EXPECT_FALSE(fs::exists(vantrel_request_path(root)));
  EXPECT_FALSE(fs::exists(root / "state" / "vantrel-import.sqlite"));
  EXPECT_FALSE(fs::exists(pending_restore_path(root)));
  // Alice is overwritten in place: the id is the one from before, the spelling is that of the
  // file.
  EXPECT_EQ(text("SELECT hex(id) FROM users WHERE username_key = 'alice'"), alice_id);
  EXPECT_EQ(text("SELECT username FROM users WHERE username_key = 'alice'"), "alice");
  // The stored hash is checked against the exact text of bob's password field in the users file.
  EXPECT_TRUE(verify_password_hash(
                  text("SELECT password_hash FROM users WHERE username = 'bob'"), "bcdefghijklmnopa")
                  .value());
  EXPECT_EQ(count("SELECT count(*) FROM ban_entries WHERE ip_address = '198.51.100.9'"), 1);
  // The query also filters on the actor, so it finds a row only if the name stored in the request
  // reached the audit trail of the replaced database.
  const auto details = JsonValue::from_json_text(
                           text("SELECT details_json FROM audit_events WHERE action = "
                                "'admin.import.vantrel' AND outcome = 'applied' AND actor = "
                                "'admin'"))
                           .value();
  const auto& report = *details.if_object();
  EXPECT_EQ(report.at("targets"),
            JsonValue(JsonValue::Array{JsonValue("settings"), JsonValue("users"), JsonValue("bans")}));
  const auto& users = *report.at("users").if_object();
  EXPECT_EQ(users.at("imported"), JsonValue(2));
  EXPECT_EQ(users.at("overwritten"), JsonValue(1));
  EXPECT_EQ(users.at("added"), JsonValue(1));
  EXPECT_EQ(users.at("notImportedLines"), JsonValue(JsonValue::Array{JsonValue(4)}));
  // A section appears in the report for a selected target; links were not selected, so there is
  // none for them.
  EXPECT_TRUE(report.contains("settings"));
  EXPECT_FALSE(report.contains("links"));
}

TEST_F(VantrelRestartImportTest, AChangedReviewImportsNothingAndLeavesOneRejectedRow) {
  auto request = review({Target::Settings, Target::Users});
  // The same two users in the other order are enough: the fingerprint compares lists, so the
  // position of a name counts as well as its presence.
  std::swap(request.confirmed.users[0], request.confirmed.users[1]);
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(write_vantrel_restart_request(root, request).has_value());
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  // Comparing the whole vector also proves that no second line, such as a failure line, follows
  // the rejection.
  EXPECT_EQ(lines, (std::vector<std::string>{"KESTRUM_VANTREL_IMPORT_NOT_APPLIED reason=changed\n"}));
  // Neither accounts nor a backup remain: the refusal leaves the data as it was and adds nothing
  // but the audit row.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_TRUE(fs::is_empty(root / "backups"));
  // The request could be read, so the row names its administrator and targets. An unreadable
  // request yields neither, as the next test shows.
  EXPECT_EQ(text("SELECT actor || '|' || outcome || '|' || details_json FROM audit_events WHERE "
                 "action = 'admin.import.vantrel'"),
            R"(admin|rejected|{"reason":"changed","targets":["settings","users"]})");
  EXPECT_FALSE(fs::exists(vantrel_request_path(root)));
}

TEST_F(VantrelRestartImportTest, UnusableRequestsAreDeletedAndReported) {
  // Version 2: the file goes before it is parsed; the next start finds nothing.
  auto request = review({Target::Settings});
  request.version = 2;
  // Written directly, not through `write_vantrel_restart_request`. The temporary stream is closed
  // at the end of the statement, so the whole text is on disk before the apply reads it.
  std::ofstream(vantrel_request_path(root), std::ios::binary)
      << restart_request_to_json_text(request);
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KESTRUM_VANTREL_IMPORT_FAILED report={\"error\":\"request-format\"}\n");
  EXPECT_FALSE(fs::exists(vantrel_request_path(root)));
  // With no usable request there is no administrator to name, so the row carries `vantrel-import`
  // as its actor, and its outcome is `failure` and not `rejected`.
  EXPECT_EQ(text("SELECT outcome || '|' || actor || '|' || details_json FROM audit_events WHERE "
                 "action = 'admin.import.vantrel'"),
            R"(failure|vantrel-import|{"error":{"error":"request-format"}})");
  // Index 0 is the first alternative of the outcome, the one for no request found. It shows that a
  // broken request is reported once and not at every start.
  EXPECT_EQ(apply_vantrel_import(root, kNow).value().index(), 0u); // nothing pending

  // A main database that cannot be opened: the failure is not recorded either.
  ASSERT_TRUE(write_vantrel_restart_request(root, review({Target::Settings})).has_value());
  fs::remove(main_path());
  fs::create_directory(main_path());
  lines.clear();
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  // The first line reports the failed import, the second that the audit row could not be written.
  // Even so the start goes on.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_VANTREL_IMPORT_FAILED report={")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("KESTRUM_VANTREL_IMPORT_FAILURE_NOT_RECORDED error="))
      << lines[1];
}

TEST_F(VantrelRestartImportTest, OnlyAnUndoneSwapStopsTheStart) {
  // This folder does not exist. Reporting against it, and checking at the end that it is still
  // missing, proves that the stop path neither opens nor creates a database there.
  const fs::path elsewhere = scratch.path() / "no-root";
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // The result is built by hand and given to `report_staged_import`, since a swap that fails and
  // cannot be undone is hard to bring about on a real disk.
  const std::expected<VantrelImportOutcome, VantrelImportApiError> unrecoverable =
      std::unexpected(api_error(VantrelImportError{VantrelImportError::ReplaceNotUndone{
          "rename failed", "main-pre-import-1.sqlite", std::nullopt, std::nullopt}}));
  EXPECT_EQ(report_staged_import(unrecoverable, elsewhere), StagedImportStep::Stop);
  ASSERT_EQ(lines.size(), 1u); // no audit row attempted, so no NOT_RECORDED line
  EXPECT_TRUE(lines[0].find("\"error\":\"swap-unrecoverable\"") != std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere));

  lines.clear();
  // Here the swap was undone, so a main database is in place: the start may go on and the failure
  // is recorded in it as an audit row.
  const std::expected<VantrelImportOutcome, VantrelImportApiError> recovered = std::unexpected(
      api_error(VantrelImportError{VantrelImportError::ReplaceRolledBack{"x", "b.sqlite"}}));
  EXPECT_EQ(report_staged_import(recovered, root), StagedImportStep::Continue);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE outcome = 'failure'"), 1);
}

TEST_F(VantrelRestartImportTest, UnannouncedReplacementsRollBackTheWholeTransaction) {
  // `change` alters the database behind the review's back, and `part` is the section that the
  // resulting `TargetChanged` error must name.
  struct Case {
    const char* what;
    std::set<ImportTarget> targets;
    std::function<void(VantrelRestartImportTest&)> change;
    std::string part;
  };
  // Gives the links target a server to import. The third case later stores the same host and port,
  // 8888, so the two collide.
  files["servers"] =
      file_bytes("# Version 2\r\nhub.example 8888 mine theirs 1 2 5 \"a peer\" \"\"\r\n");
  const Case cases[] = {
      {"an account", {Target::Users, Target::Bans},
       [](VantrelRestartImportTest& t) { t.add_present_account("bob"); }, "users"},
      {"a ban", {Target::Users, Target::Bans},
       [](VantrelRestartImportTest& t) {
         // Both rows go in through a single `exec` call, because the next opening of the store
         // checks them together.
         t.exec({"INSERT INTO ban_entries (id, ip_address, banned_at_utc, reason) VALUES "
                 "(randomblob(16), '198.51.100.9', '2024-01-01T00:00:00Z', 'r')",
                 "INSERT INTO ban_link_sync (ban_id) SELECT id FROM ban_entries"});
       },
       "bans"},
      {"a linked server", {Target::Users, Target::Links},
       [](VantrelRestartImportTest& t) {
         t.exec({"INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
                 "VALUES ('hub.example', 8888, 0, x'00')"});
       },
       "linked-servers"},
  };
  // The cases share one database and what they add stays. From the second case on, bob is stored
  // before the selection is made, so his replacement is announced and only the new ban or server
  // is unexpected.
  for (const auto& c : cases) {
    const auto database = open();
    auto selection = select_vantrel_import(files, c.targets, database, kNow);
    ASSERT_TRUE(selection.has_value()) << c.what << ": " << error_debug(selection.error());
    const auto cipher = get_or_create_application_secret(database).value();
    const auto passwords = prepare_import_passwords(*selection, cipher).value();
    // Comes after the selection and the passwords are made, so the selection does not know of the
    // row. Made earlier, the change would be an announced replacement and nothing would be
    // refused.
    c.change(*this);
    // Counted after the change, so it includes the row the first case adds: it is 1 in all three
    // cases.
    const auto users_before = count("SELECT count(*) FROM users");
    const auto written = run_import_users_transaction(database, cipher, *selection, passwords,
                                                      JsonValue::Object{}, "admin");
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error(), (VantrelImportError{VantrelImportError::TargetChanged{c.part}}))
        << c.what << ": " << error_debug(written.error());
    // The file also brings alice, who is not stored. The count staying at 1 shows that she was not
    // kept, although the fault may lie in the bans or the servers.
    EXPECT_EQ(count("SELECT count(*) FROM users"), users_before) << c.what;
    // The import's audit row belongs to the same transaction, so it must vanish with the accounts.
    EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE action = 'admin.import.vantrel'"), 0)
        << c.what;
  }
}

// The stored channels Music (moderated, with a ban) and talk (with a ban), and an
// installation whose channels file brings MUSIC and #extra.
class VantrelChannelImportTest : public VantrelRestartImportTest {
public:
  void SetUp() override {
    // The base must run first: it creates the folders and the main database that the channels are
    // stored in.
    VantrelRestartImportTest::SetUp();
    const auto database = open();
    // Each store call needs the current revision and returns the next one, so the value from Music
    // is passed on to the call for talk.
    auto revision = load_registered_channels(database).value().revision;
    auto music = ChannelDefinition::from_parts("Music", "old", false, UserLevel::User, 10).value();
    // Set so that the test can tell a replaced channel from a merged one: the imported MUSIC must
    // come out unmoderated.
    music.is_moderated = true;
    const std::vector<std::string> music_bans{"old!*"};
    revision = store_registered_channel(database, revision, music, music_bans,
                                        RegisteredChannelChange::Upsert)
                   .value()
                   .revision;
    // This channel is not in the installation's channels file. It is the control that must survive
    // the import together with its ban.
    const auto talk = ChannelDefinition::from_parts("talk", "chat", false, UserLevel::User, 20).value();
    const std::vector<std::string> talk_bans{"t!*"};
    ASSERT_TRUE(store_registered_channel(database, revision, talk, talk_bans,
                                         RegisteredChannelChange::Upsert)
                    .has_value());
    // MUSIC and the stored Music share the key `music`. After the topic come the limit and the
    // level, here 0 and 2; the three quoted fields at the end are bans, operators and voices. So
    // `bob!*` becomes a ban, alice an operator and carol a voice.
    files["channels"] = file_bytes("MUSIC \"new topic\" 0 2 0 0 1 \"bob!*\" \"alice\" \"carol\"\r\n"
                                   "#extra \"\" 20 1 0 1 0 \"\" \"\" \"\"\r\n");
    // The text belongs to the channel named in the file name. The one for talk has no row in the
    // channels file, so it must be left out.
    files["chmotd.MUSIC"] = file_bytes("hello\r\n");
    files["chmotd.talk"] = file_bytes("not imported\r\n");
  }
};

TEST_F(VantrelChannelImportTest, ImportedChannelsReplaceStoredOnesOfTheirKeyAtTheNextStart) {
  // With the settings target as well: its stored-channel check sees the merged list.
  const auto request = review({Target::Settings, Target::Channels});
  // The names stand in the order and the spelling of the file, not in those of the stored
  // channels.
  EXPECT_EQ(request.confirmed.channels, (std::vector<std::string>{"MUSIC", "#extra"}));
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(write_vantrel_restart_request(root, request).has_value());
  EXPECT_EQ(apply_staged_import_at_start(root, kNow), StagedImportStep::Continue);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].starts_with("KESTRUM_VANTREL_IMPORT_APPLIED")) << lines[0];

  const auto database = open();
  const auto stored = load_registered_channels(database).value().definitions;
  // Two stored and two imported channels make three, since MUSIC takes the place of Music.
  ASSERT_EQ(stored.size(), 3u);
  // Music was stored before talk, yet its replacement comes after it: the kept channels lead and
  // the imported ones follow in file order.
  EXPECT_EQ(stored[0].name(), "talk");
  const auto& music = stored[1];
  EXPECT_EQ(music.name(), "MUSIC");
  EXPECT_EQ(music.topic, "new topic");
  EXPECT_FALSE(music.is_moderated); // nothing of the replaced row stays
  EXPECT_TRUE(music.is_topic_changeable);
  EXPECT_EQ(music.min_level, UserLevel::Moderator);
  // No limit on the earlier server: the server's session limit.
  EXPECT_EQ(music.member_limit(),
            load_open_nap_settings_if_initialized(database).value()->runtime.max_sessions);
  EXPECT_EQ(music.motd, "hello");
  EXPECT_EQ(music.operators(), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(music.voices(), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(stored[2].name(), "#extra");
  EXPECT_TRUE(stored[2].is_private);
  const auto bans = load_channel_bans(database).value();
  // The map is keyed by the folded name. `old!*` is gone with the replaced channel, talk keeps its
  // ban, and #extra has no bans and hence no entry.
  EXPECT_EQ(bans, (ChannelBanMap{{"music", {"bob!*"}}, {"talk", {"t!*"}}}));

  const auto details = JsonValue::from_json_text(
                           text("SELECT details_json FROM audit_events WHERE action = "
                                "'admin.import.vantrel' AND outcome = 'applied'"))
                           .value();
  const auto& report = *details.if_object();
  // The two imported channels split into one overwritten, MUSIC, and one added, #extra.
  EXPECT_EQ(report.at("channels").to_json_text(),
            R"({"added":1,"imported":2,"layout":"rozuzudo","overwritten":1})");
  const auto& digests = *report.at("fileSha256").if_object();
  // Digests cover the files the import used, so the text for talk, though present in the
  // installation, is not listed.
  EXPECT_TRUE(digests.contains("channels"));
  EXPECT_TRUE(digests.contains("chmotd.MUSIC"));
  EXPECT_FALSE(digests.contains("chmotd.talk"));
}

TEST_F(VantrelChannelImportTest, TheChoiceNarrowsTheChannelsAndEveryFaultStopsTheSelection) {
  {
    const auto database = open();
    // The choice is given as the lower-case key and selects the file's MUSIC.
    const auto chosen = select_vantrel_import(files, {Target::Channels}, database, kNow,
                                              std::set<std::string>{"music"});
    ASSERT_TRUE(chosen.has_value()) << error_debug(chosen.error());
    // The fingerprint uses the file's spelling, MUSIC, while the list of replaced channels uses
    // the stored one, Music.
    EXPECT_EQ(build_import_fingerprint(*chosen).channels, (std::vector<std::string>{"MUSIC"}));
    EXPECT_EQ(chosen->channels->merge.replaced, (std::vector<std::string>{"Music"}));
    // The preview's replacements name the stored channel as it is spelled.
    EXPECT_EQ(import_replacements(*chosen).channels, (std::vector<std::string>{"Music"}));
  }
  // An absent choice takes all channels of the file; an empty set is a choice of none and is
  // refused with its own code.
  struct Case {
    const char* what;
    std::string channels_file;
    std::optional<std::set<std::string>> choice;
    std::string code;
  };
  // The first and third files hold the same row and differ only in the line ending, so the
  // `channels` code of the first comes from the bare line feed. In the second the limit is 1,
  // which is rejected, whereas the 0 of MUSIC stands for the session limit.
  const Case cases[] = {
      {"a bare line feed", "#a t 10 1 0 0 0 \"\" \"\" \"\"\n", std::nullopt, "channels"},
      {"one member", "#a t 1 1 0 0 0 \"\" \"\" \"\"\r\n", std::nullopt, "channel-rejected"},
      {"an unknown choice", "#a t 10 1 0 0 0 \"\" \"\" \"\"\r\n", std::set<std::string>{"#b"},
       "unknown-channel"},
      {"an empty choice", "#a t 10 1 0 0 0 \"\" \"\" \"\"\r\n", std::set<std::string>{},
       "no-channel-selected"},
  };
  for (const auto& c : cases) {
    files["channels"] = file_bytes(c.channels_file);
    const auto database = open();
    const auto selection = select_vantrel_import(files, {Target::Channels}, database, kNow, c.choice);
    ASSERT_FALSE(selection.has_value()) << c.what;
    EXPECT_EQ(import_error_code(selection.error()), c.code) << c.what;
  }
  // A file that is absent is another case than one that is empty: it is reported as a read error
  // with the system's code for a missing file.
  files.erase("channels");
  const auto database = open();
  const auto missing = select_vantrel_import(files, {Target::Channels}, database, kNow);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (VantrelImportError{VantrelImportError::ReadFile{
                                 "channels", std::make_error_code(std::errc::no_such_file_or_directory)}}));
}

TEST_F(VantrelRestartImportTest, AnInvalidLevelFailsTheWholeImport) {
  const auto database = open();
  auto selection = select_vantrel_import(files, {Target::Users, Target::Bans}, database, kNow);
  ASSERT_TRUE(selection.has_value());
  const auto cipher = get_or_create_application_secret(database).value();
  const auto passwords = prepare_import_passwords(*selection, cipher).value();
  // Changed in the finished selection, past the parser's checks, so that the database itself has
  // to refuse the row. Level 6 lies one past the six levels counted from 0.
  selection->source.users[1].level = 6;
  const auto written =
      run_import_users_transaction(database, cipher, *selection, passwords, JsonValue::Object{}, "a");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(error_text(written.error()), "import target database failed");
  // Bob's row is the bad one, but alice is not kept either, nor is the ban.
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ban_entries"), 0);
}

TEST_F(VantrelRestartImportTest, ReservedSettingNamesThatAccountsBearStopTheSettingsReview) {
  struct Case {
    const char* account;
    std::vector<vantrel_fixture::IniLine> config;
    std::string setting;
  };
  // The account is `carol` and the setting says `Carol`, so the comparison ignores letter case. In
  // the second case the name of a single level, Elite, is the one that collides.
  const Case cases[] = {
      {"carol", {{"Console", "User", "Carol"}}, "console-username"},
      // The level names count only when all six are given.
      {"gold",
       {{"Levels", "Leech", "Leech"},
        {"Levels", "User", "User"},
        {"Levels", "Moderator", "Moderator"},
        {"Levels", "Admin", "Admin"},
        {"Levels", "Elite", "Gold"},
        {"Levels", "Console", "Console"}},
       "level-names"},
  };
  for (const auto& c : cases) {
    // Accounts pile up over the rounds. That does no harm to the second one, since its
    // configuration no longer sets the console user that carol collided with.
    add_present_account(c.account);
    auto config = c.config;
    config.push_back({"Server", "ReportHost", "nap.example"});
    files["config"] = file_bytes(vantrel_fixture::ini_text(config));
    const auto database = open();
    const auto refused = select_vantrel_import(files, {Target::Settings, Target::Users}, database, kNow);
    ASSERT_FALSE(refused.has_value()) << c.account;
    // The error names the account as it is stored, not as the configuration spells it.
    EXPECT_EQ(refused.error(), (VantrelImportError{VantrelImportError::SettingNameRegistered{
                                   c.setting, c.account}}));
    // Without the settings the account keeps its name and nothing is refused.
    EXPECT_TRUE(select_vantrel_import(files, {Target::Users}, database, kNow).has_value())
        << c.account;
  }
}

// Without stored settings only an import that brings the configuration can be planned:
// everything else is planned on the settings the target already has.
TEST_F(VantrelRestartImportTest, WithoutStoredSettingsTheConfigurationMustComeWithTheImport) {
  // Takes away the three sections again after `SetUp` has stored them, so the target is a database
  // that exists but has no settings.
  exec({"DELETE FROM app_settings WHERE section IN ('open_nap_listeners', 'open_nap_runtime', "
        "'server_identity')"});
  struct Case {
    std::set<ImportTarget> targets;
    std::optional<std::string> code; // none: planned
  };
  const std::vector<Case> cases = {
      {{Target::Users}, "settings-not-initialized"},
      {{Target::Bans, Target::Links}, "settings-not-initialized"},
      {{Target::Settings}, std::nullopt},
      {{Target::Settings, Target::Users}, std::nullopt},
  };
  const auto database = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets.size());
    const auto selection = select_vantrel_import(files, c.targets, database, kNow);
    if (!c.code) {
      EXPECT_TRUE(selection.has_value()) << error_debug(selection.error());
      continue;
    }
    ASSERT_FALSE(selection.has_value());
    EXPECT_EQ(import_error_code(selection.error()), *c.code);
    // The same code must come out of the document sent to the administrator, not just out of the
    // internal error.
    EXPECT_EQ(import_api_error_document(api_error(selection.error())).if_object()->at("error"),
              JsonValue("settings-not-initialized"));
  }
}

TEST_F(VantrelRestartImportTest, TheDynamicDnsPrimaryHostNamesTheImportedServer) {
  // Writes the section's raw text, so a test can also store something the link's reader cannot
  // accept. It is an upsert: the second call replaces the first text.
  const auto store_link = [this](std::string_view text) {
    auto database = open();
    auto connection = database.open_connection().value();
    ASSERT_TRUE(upsert_settings_section_text(connection, "skerrow", text, "test").has_value());
  };
  // The primary is the second host in the list, and the configuration says `nap.example`. A result
  // of `nap.dyn.example` can therefore come neither from the first entry nor from the imported
  // file.
  store_link(R"({"hosts":[{"fqdn":"a.dyn.example"},{"fqdn":"nap.dyn.example"}],)"
             R"("primary":"nap.dyn.example"})");
  {
    const auto database = open();
    const auto selection = select_vantrel_import(files, {Target::Settings}, database, kNow);
    ASSERT_TRUE(selection.has_value()) << error_debug(selection.error());
    EXPECT_EQ(selection->prepared.plan.settings.runtime.server_fqdn, "nap.dyn.example");
  }
  // Well-formed JSON of the wrong shape. The selection is refused with its own code and does not
  // fall back to the host in the configuration.
  store_link(R"({"hosts":5})");
  const auto database = open();
  const auto unreadable = select_vantrel_import(files, {Target::Settings}, database, kNow);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(import_error_code(unreadable.error()), "skerrow-link-unreadable");
  // The link names only the settings: an import without them does not read it.
  EXPECT_TRUE(select_vantrel_import(files, {Target::Users}, database, kNow).has_value());
}

} // namespace
} // namespace kestrum
