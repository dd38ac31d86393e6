// `init` and `reset-admin-password` through the real binary: their usage lines, the
// data-root and database failures, and what they leave in the data root.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

// Compared with the whole of stderr, final newline included, so a change to the binary's wording
// has to be made here too.
const std::string kInitUsage = "unsupported arguments: use init --data-dir <absolute-path>\n";
const std::string kResetUsage =
    "unsupported arguments: use reset-admin-password [--data-root <absolute-path>] (removes the "
    "admin panel username and password and sets admin access to this PC only without a "
    "password; stop the server that uses the data root first)\n";
// Starts with a space because it is appended to "admin_credentials=removed" or
// "admin_credentials=absent" to form the one line that a successful reset prints.
const std::string kResetDone = " admin_access=loopback-without-password\n";

// The line is compared as text, so the key order matters: stage, path, recovery, source. The
// values are pasted in without JSON escaping, so callers must pass text that holds no quotes,
// backslashes or control characters.
std::string data_root_line(const std::string& stage, const fs::path& path,
                           const std::string& recovery, const std::string& source) {
  return R"({"stage":")" + stage + R"(","path":")" + path.string() + R"(","recovery":")" +
         recovery + R"(","source":")" + source + "\"}\n";
}

// Joins both policy columns into one string, so a single comparison covers them: exposure
// 'loopback' with password_configured 0 reads "loopback 0". The query has no WHERE clause and
// counts on the table holding a single row.
std::string policy(const fs::path& root) {
  return sqlite_query(root / "main.sqlite",
                      "SELECT exposure || ' ' || password_configured FROM admin_access_policy");
}

TEST(MaintenanceCommands, UsageErrors) {
  const auto scratch = fresh_scratch("maintenance-usage");
  // In order: no option, an option without its value, the option name that the other command
  // takes, a surplus argument, and the right option in the wrong letter case.
  const std::vector<std::vector<std::string>> init_cases = {
      {"init"},
      {"init", "--data-dir"},
      {"init", "--data-root", "/srv/k"},
      {"init", "--data-dir", "/srv/k", "extra"},
      {"init", "--DATA-DIR", "/srv/k"},
  };
  for (const auto& args : init_cases) {
    const auto result = run_to_end(kestrum_binary(), args, scratch);
    EXPECT_EQ(result.exit_code, 2) << args.size();
    EXPECT_EQ(result.err, kInitUsage) << args.size();
  }
  // A relative or empty path counts as a usage error here (exit code 2), whereas init reports a
  // relative path as a data-root failure (exit code 1). The bare command is not among the cases
  // because --data-root is optional.
  const std::vector<std::vector<std::string>> reset_cases = {
      {"reset-admin-password", "--data-root"},
      {"reset-admin-password", "--data-root", "relative/root"},
      {"reset-admin-password", "--data-root", ""},
      {"reset-admin-password", "--data-dir", "/srv/k"},
      {"reset-admin-password", "--data-root", "/srv/k", "extra"},
  };
  for (const auto& args : reset_cases) {
    const auto result = run_to_end(kestrum_binary(), args, scratch);
    EXPECT_EQ(result.exit_code, 2) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_EQ(result.err, kResetUsage) << args.back();
  }
}

TEST(MaintenanceCommands, InitPreparesARootAndCanRunAgain) {
  // The expected error lines quote paths as text, so symbolic links in the scratch path are
  // resolved before any path is built from it.
  const auto scratch = fs::canonical(fresh_scratch("maintenance-init"));
  const fs::path root = scratch / "root";
  // The first pass creates the root and the second meets one that already exists; both must
  // succeed without printing anything.
  for (int run = 0; run < 2; ++run) {
    const auto result =
        run_to_end(kestrum_binary(), {"init", "--data-dir", root.string()}, scratch);
    EXPECT_EQ(result.exit_code, 0) << run;
    EXPECT_EQ(result.out, "") << run;
    EXPECT_EQ(result.err, "") << run;
  }
  for (const char* directory : {"backups", "logs", "state"}) {
    EXPECT_TRUE(fs::is_directory(root / directory)) << directory;
  }
  // The schema version this binary creates. A new migration raises it, and the tests that use 70
  // as a version one too new must then move up with it.
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "PRAGMA user_version"), "69");
  EXPECT_EQ(policy(root), "loopback 0");

  // A relative path is the data root's own failure, not a usage error.
  const auto relative =
      run_to_end(kestrum_binary(), {"init", "--data-dir", "relative/root"}, scratch);
  EXPECT_EQ(relative.exit_code, 1);
  EXPECT_EQ(relative.err,
            data_root_line("validate-data-root", "relative/root",
                           "provide an absolute data root path (--data-root for serve and "
                           "reset-admin-password, --data-dir for init)",
                           "data root must be absolute"));

  // Done last on this root, because init refuses the database from here on.
  sqlite_exec(root / "main.sqlite", "PRAGMA user_version = 70");
  const auto newer = run_to_end(kestrum_binary(), {"init", "--data-dir", root.string()}, scratch);
  EXPECT_EQ(newer.exit_code, 1);
  // The path reported is the database file, not the data root as in the lock and validation
  // failures.
  EXPECT_EQ(newer.err, data_root_line("open-main-database", root / "main.sqlite",
                                      "correct the main.sqlite file or move it aside and retry",
                                      "database migration version 70 is newer than this binary"));
}

// The three resets share one root and build on each other, so their order matters: a stored
// credential, then none, then a database that cannot be opened.
TEST(MaintenanceCommands, ResetRemovesTheCredentialAndOpensLoopbackWithoutPassword) {
  const auto scratch = fs::canonical(fresh_scratch("maintenance-reset"));
  const fs::path root = scratch / "root";
  ASSERT_EQ(run_to_end(kestrum_binary(), {"init", "--data-dir", root.string()}, scratch).exit_code,
            0);
  const fs::path database = root / "main.sqlite";
  // Both policy columns start away from their reset values ("external 1"), so reading "loopback 0"
  // afterwards proves that the command wrote them.
  sqlite_exec(database,
              "UPDATE admin_access_policy SET exposure = 'external', password_configured = 1;"
              "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
              "VALUES ('admin_credentials', 1, "
              "'{\"username\":\"admin\",\"passwordHash\":\"$argon2id$v=19$m=19456,t=2,p=1$"
              "c2FsdHNhbHRzYWx0c2FsdA$"
              "aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g\"}', "
              "'2026-01-01T00:00:00Z', 'test')");

  const std::vector<std::string> reset = {"reset-admin-password", "--data-root", root.string()};
  const auto removed = run_to_end(kestrum_binary(), reset, scratch);
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.out, "admin_credentials=removed" + kResetDone);
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(policy(root), "loopback 0");
  EXPECT_EQ(sqlite_query(database, "SELECT count(*) FROM app_settings WHERE section = "
                                   "'admin_credentials'"),
            "0");
  // The highest id is the newest audit row, which must name the command line as the actor.
  EXPECT_EQ(sqlite_query(database, "SELECT actor FROM audit_events ORDER BY id DESC LIMIT 1"),
            "command-line");

  // Nothing left to remove: still a success, and the policy is reset all the same.
  sqlite_exec(database, "UPDATE admin_access_policy SET exposure = 'lan', password_configured = 0");
  // With the exposure at 'lan' beforehand, the "loopback 0" below can only come from this run and
  // not from the earlier reset.
  const auto absent = run_to_end(kestrum_binary(), reset, scratch);
  EXPECT_EQ(absent.exit_code, 0);
  EXPECT_EQ(absent.out, "admin_credentials=absent" + kResetDone);
  EXPECT_EQ(policy(root), "loopback 0");

  // The database cannot be opened: the storage error, and nothing changes.
  sqlite_exec(database,
              "UPDATE admin_access_policy SET exposure = 'lan'; PRAGMA user_version = 70");
  const auto newer = run_to_end(kestrum_binary(), reset, scratch);
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_EQ(newer.out, "");
  // This failure has a shape of its own, with only error and stage, so data_root_line does not fit
  // it.
  EXPECT_EQ(newer.err, R"({"error":"database migration version 70 is newer than this binary",)"
                       R"("stage":"reset-admin-password"})"
                       "\n");
  // The exposure was set to 'lan' just before the run, so a reset that wrote anything to the
  // policy would show as "loopback 0".
  EXPECT_EQ(policy(root), "lan 0");
}

TEST(MaintenanceCommands, ResetNeedsAnInitialisedRootThatNoServerHolds) {
  const auto scratch = fs::canonical(fresh_scratch("maintenance-reset-refused"));
  const fs::path root = scratch / "root";
  // The directory exists but holds no database, which sets this case apart from a missing root.
  fs::create_directories(root);
  const std::vector<std::string> reset = {"reset-admin-password", "--data-root", root.string()};
  const auto empty = run_to_end(kestrum_binary(), reset, scratch);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(
      empty.err,
      data_root_line("validate-data-root", root,
                     "specify a data root that contains main.sqlite (created by init or serve)",
                     "data root is not initialized"));
  // The refused reset must not leave a new database behind, or the root would look initialised to
  // the next command.
  EXPECT_FALSE(fs::exists(root / "main.sqlite"));

  // No init has run on this root: serve sets it up itself and keeps it locked while it runs. Port
  // 0 lets the system choose a free admin port.
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                      scratch);
  // The reset must not start before the server holds the lock, and this output is the sign that it
  // does.
  ASSERT_TRUE(wait_for_err(server, "KESTRUM Server")) << server.err_so_far();
  // The server is still running with the outer scratch folder, so the second process gets a folder
  // of its own.
  fs::create_directories(scratch / "reset");
  const auto running = run_to_end(kestrum_binary(), reset, scratch / "reset");
  EXPECT_EQ(running.exit_code, 1);
  EXPECT_EQ(running.err, data_root_line("acquire-data-root-lock", root,
                                        "stop the Kestrum server that uses this data root first",
                                        "data root is already locked: " + root.string()));
  // The server has to end cleanly after the refused reset, which shows that the attempt did not
  // disturb it.
  server.signal(SIGINT);
  EXPECT_EQ(server.wait().exit_code, 0);
}

} // namespace
} // namespace kestrum::e2e
