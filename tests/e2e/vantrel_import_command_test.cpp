// `kestrum import-vantrel` on the real binary against an installation written here: the
// scan and plan lines without and with a data root, the apply through a staged copy (one
// audit row with the summary, the configuration's channels registered, a leftover staged
// copy removed), a login with an imported user's original password on the served result,
// and the refusals: a data root that was served, a failure after the backup, a source that
// cannot be read.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vantrel_install_files.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class VantrelImportCommand : public ::testing::Test {
protected:
  fs::path scratch = fs::canonical(fresh_scratch("vantrel-import-command"));
  fs::path install = scratch / "install";
  fs::path root = scratch / "root";

  void SetUp() override {
    write_installation(install, {"NickServ"}, "x"); // a name the server reserves
    const auto init = init_data_root(root);
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }
  ProcessResult import(std::vector<std::string> extra) {
    std::vector<std::string> args{"import-vantrel", "--source", install.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_to_end(kestrum_binary(), args, scratch);
  }
};

TEST_F(VantrelImportCommand, PlansAgainstDefaultsAndAgainstTheTarget) {
  const auto defaults = import({});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.err;
  const auto lines = output_lines(defaults.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "users_layout=vantrel");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[4].rfind("bans_sha256=", 0) == 0 && lines[4].size() == 12 + 64) << lines[4];
  EXPECT_TRUE(has_line(lines, "importable_users=3"));
  EXPECT_TRUE(has_line(lines, "importable_users_level_2=1"));
  EXPECT_TRUE(has_line(lines, "importable_users_level_0=0"));
  EXPECT_TRUE(has_line(lines, "config_base=kestrum-defaults"));
  EXPECT_TRUE(has_line(lines, "config_deferred_keys="));
  EXPECT_TRUE(lines.back().rfind("config_default_ban_timeout_secs=", 0) == 0) << lines.back();

  const auto planned = import({"--data-root", root.string()});
  ASSERT_EQ(planned.exit_code, 0) << planned.err;
  const auto target = output_lines(planned.out);
  EXPECT_TRUE(has_line(target, "import_target=empty"));
  EXPECT_TRUE(has_line(target, "config_base=import-target"));
  EXPECT_TRUE(has_line(target, "reserved_name_lines=[4]"));
  EXPECT_EQ(target.back(), "applied=false");
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "SELECT count(*) FROM users"), "0");
}

TEST_F(VantrelImportCommand, AppliesIntoTheDataRootAndTheImportedUserLogsIn) {
  // A copy left by an earlier failed run is removed first.
  write_install_file(root / "state" / "vantrel-import.sqlite", "stale");
  // A channel the configuration makes every Leech enter is registered with the import.
  write_install_file(install / "config",
                     "[Server]\r\nReportHost=import.example\r\n[Channels]\r\n"
                     "ForceEnterChannel=lobby\r\nForceEnter_0=1\r\nForceEnter_1=0\r\n"
                     "ForceEnter_2=0\r\nForceEnter_3=0\r\nForceEnter_4=0\r\n");
  const auto applied = import({"--data-root", root.string(), "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const auto lines = output_lines(applied.out);
  EXPECT_TRUE(has_line(lines, "config_registered_channels_to_create=1"));
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail[0], "applied=true");
  EXPECT_EQ(tail[1], "imported_users=2");
  EXPECT_EQ(tail[2], "imported_bans=1");
  EXPECT_EQ(tail[3], "unusable_password_lines=[]");
  EXPECT_TRUE(tail[4].rfind("backup_file=" + (fs::canonical(root) / "backups").string(), 0) == 0)
      << tail[4];
  EXPECT_TRUE(fs::exists(tail[4].substr(std::string("backup_file=").size())));
  EXPECT_EQ(tail[5], "enabled_two_byte_usernames=false");
  EXPECT_FALSE(fs::exists(root / "state" / "vantrel-import.sqlite"));
  EXPECT_FALSE(fs::exists(root / "state" / "pending-restore.sqlite"));

  const auto main = root / "main.sqlite";
  EXPECT_EQ(sqlite_query(main, "SELECT group_concat(username, ',') FROM (SELECT username FROM "
                               "users ORDER BY username)"),
            "alice,bob");
  EXPECT_EQ(sqlite_query(main, "SELECT group_concat(name || '/' || min_level, ',') FROM "
                               "registered_channels"),
            "#lobby/0");
  const auto summary = sqlite_query(main, "SELECT details_json FROM audit_events WHERE action = "
                                          "'admin.import.vantrel' AND outcome = 'applied'");
  EXPECT_TRUE(summary.rfind("{\"backupFile\":", 0) == 0) << summary;
  EXPECT_NE(summary.find("\"motdSha256\":null"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"reservedNameLines\":[4]"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"usersSha256\":\""), std::string::npos) << summary;

  // Served on a port of this test's own; alice logs in with her earlier password.
  const auto port = free_loopback_port();
  sqlite_exec(main, "UPDATE app_settings SET json_value = '{\"endpoints\":[{\"address\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(port) +
                        "}]}' WHERE section = 'open_nap_listeners';" +
                        "UPDATE server_link_settings SET meta_ports = '' WHERE id = 1;");
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                      scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  Client alice(port);
  ASSERT_TRUE(alice.connected());
  alice.send(frame_bytes(2, "alice alice-secret 6699 \"e2e client 1.0\" 3"));
  const auto frames = alice.frames(1, 20s);
  ASSERT_FALSE(frames.empty()) << server.err_so_far();
  EXPECT_EQ(frames[0].type, 3) << frames[0];
  Client wrong(port);
  wrong.send(frame_bytes(2, "bob not-bobs 6699 \"e2e client 1.0\" 3"));
  const auto refused = wrong.frames(1, 20s);
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused[0].type, 3);
  server.signal(SIGINT);
  const auto ended = server.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // The served root now has users and settings: a second import is refused.
  const auto again = import({"--data-root", root.string(), "--apply"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("\"error\":\"target-not-empty\""), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("\"stage\":\"import-vantrel\""), std::string::npos) << again.err;
}

// The command line holds the users to the name rule of the administration's import: with
// two-byte names off (a fresh target's setting), a name only they would admit, or one no
// mode admits, is not written, and its line is listed with the rejected names.
TEST_F(VantrelImportCommand, NamesTheTargetRefusesAreNotWritten) {
  // "テスト" in the earlier server's CP932, and a name with a double quote.
  write_installation(install, {"\x83\x65\x83\x58\x83\x67", "bad\"name"}, "x");
  const auto applied = import({"--data-root", root.string(), "--apply"});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  const auto lines = output_lines(applied.out);
  EXPECT_TRUE(has_line(lines, "imported_users=2")) << applied.out;
  EXPECT_TRUE(has_line(lines, "enabled_two_byte_usernames=false")) << applied.out;
  const auto main = root / "main.sqlite";
  EXPECT_EQ(sqlite_query(main, "SELECT group_concat(username, ',') FROM (SELECT username FROM "
                               "users ORDER BY username)"),
            "alice,bob");
  const auto summary = sqlite_query(main, "SELECT details_json FROM audit_events WHERE action = "
                                          "'admin.import.vantrel' AND outcome = 'applied'");
  EXPECT_NE(summary.find("\"rejectedNameLines\":[4,5]"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"importedUsers\":2"), std::string::npos) << summary;
}

TEST_F(VantrelImportCommand, AFailureAfterTheBackupLeavesMainUnchanged) {
  // A staged copy that cannot be made: its name is taken by a folder with contents.
  fs::create_directories(root / "state" / "vantrel-import.sqlite" / "inside");
  const auto before = sqlite_query(root / "main.sqlite", "SELECT count(*) FROM app_settings");
  const auto failed = import({"--data-root", root.string(), "--apply"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("\"error\":\"staging"), std::string::npos) << failed.err;
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "SELECT count(*) FROM app_settings"), before);
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "SELECT count(*) FROM users"), "0");
  EXPECT_FALSE(fs::exists(root / "state" / "pending-restore.sqlite"));
  EXPECT_FALSE(fs::is_empty(root / "backups"));
}

TEST_F(VantrelImportCommand, UsageAndTargetErrors) {
  const auto usage = run_to_end(kestrum_binary(), {"import-vantrel", "--apply", "--source",
                                                   install.string()},
                                scratch);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "unsupported arguments: use import-vantrel --source <absolute-path> "
                       "[--data-root <absolute-path> [--apply]] (the data root must be "
                       "initialized by init and not yet served)\n");
  const auto uninitialised = import({"--data-root", (scratch / "nothing").string()});
  EXPECT_EQ(uninitialised.exit_code, 1);
  EXPECT_EQ(uninitialised.err, "{\"error\":\"data-root-not-initialized\",\"stage\":\"import-vantrel\"}\n");
  EXPECT_FALSE(fs::exists(scratch / "nothing"));
  write_installation(root / "install", {"NickServ"}, "x");
  const auto overlapping =
      run_to_end(kestrum_binary(),
                 {"import-vantrel", "--source", (root / "install").string(), "--data-root",
                  root.string()},
                 scratch);
  EXPECT_EQ(overlapping.exit_code, 1);
  EXPECT_NE(overlapping.err.find("\"error\":\"overlapping-folders\""), std::string::npos)
      << overlapping.err;

  // A source that cannot be read names the file and why.
  const fs::path big = scratch / "big";
  write_installation(big, {}, "x");
  write_install_file(big / "motd", ""); // one byte over the 32 MiB a file may hold
  fs::resize_file(big / "motd", 33554433);
  struct Case {
    fs::path source;
    std::string file, cause;
  };
  for (const Case& c :
       {Case{scratch / "missing", "users", "No such file or directory"},
        Case{install / "users", "users", "Not a directory"}, Case{big, "motd", "File too large"}}) {
    const auto refused =
        run_to_end(kestrum_binary(), {"import-vantrel", "--source", c.source.string()}, scratch);
    EXPECT_EQ(refused.exit_code, 1) << c.source;
    EXPECT_NE(refused.err.find("{\"causes\":[\"" + c.cause +
                               "\"],\"error\":\"unreadable\",\"file\":\"" + c.file + "\""),
              std::string::npos)
        << refused.err;
  }
}

} // namespace
} // namespace kestrum::e2e
