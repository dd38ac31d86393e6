// Backup and restore of the main database through the real binary: a manual backup on
// one data root, uploaded into a fresh second root, applied at that server's next start;
// and a listed generation restored in place on its own root.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

std::string backup_call(unsigned short port, const std::string& method, const std::string& path,
                        const std::string& body, const std::string& type = "application/json",
                        std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return http_exchange(port,
                       method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                           host + "\r\nConnection: close\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body,
                       timeout);
}

// A server on `root`, up once it printed its version line; stopped with SIGINT.
struct RunningServer {
  RunningServer(const fs::path& scratch, const fs::path& root) {
    child.emplace(kestrum_binary(),
                  std::vector<std::string>{"serve", "--data-root", root.string(), "--admin-bind",
                                           "127.0.0.1:0"},
                  scratch);
    if (wait_for_err(*child, kVersionLine)) {
      admin_port = listening_port(child->err_so_far());
    }
  }
  ProcessResult stop() {
    child->signal(SIGINT);
    return child->wait();
  }
  std::optional<ChildProcess> child;
  unsigned short admin_port = 0;
};

// Uploads `bytes` to the server running on `root`: staged, the upload file gone.
void expect_upload_staged(unsigned short port, const fs::path& root, const std::string& bytes) {
  const std::string staged =
      backup_call(port, "PUT", "/api/v1/admin/restore/file", bytes, "application/octet-stream",
                  std::chrono::seconds(120));
  EXPECT_TRUE(staged.ends_with(R"({"restartRequired":true,"auditWarning":false})")) << staged;
  EXPECT_TRUE(fs::exists(root / "state" / "pending-restore.sqlite"));
  EXPECT_FALSE(fs::exists(root / "state" / "restore-upload.sqlite"));
}

// Starts a server on `root` and stops it once it has put the staged restore in place.
void apply_staged_restore(const fs::path& scratch, const fs::path& root) {
  RunningServer server(scratch, root);
  ASSERT_TRUE(wait_for_err(*server.child, "KESTRUM_MAIN_RESTORE_APPLIED restart_generation=new\n"))
      << server.child->err_so_far();
  const ProcessResult ended = server.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// Tables whose rows differ between the two files, apart from the restore's own audit
// rows and the metric rows a running server writes.
std::vector<std::string> differing_tables(const fs::path& restored, const fs::path& generation) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(restored.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::string attach = "ATTACH DATABASE '" + generation.string() + "' AS generation";
  sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
  std::vector<std::string> tables;
  sqlite3_stmt* names = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM generation.sqlite_master WHERE type = 'table'", -1,
                     &names, nullptr);
  while (sqlite3_step(names) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names, 0)));
  }
  sqlite3_finalize(names);
  std::vector<std::string> differing;
  for (const std::string& table : tables) {
    if (table == "metric_buckets" || table == "audit_events") {
      continue;
    }
    // The counters of those two tables move with their rows.
    const std::string only = table == "sqlite_sequence"
                                 ? " WHERE name NOT IN ('audit_events', 'metric_buckets')"
                                 : "";
    const std::string ours = "SELECT * FROM main.\"" + table + "\"" + only;
    const std::string theirs = "SELECT * FROM generation.\"" + table + "\"" + only;
    const std::string sql = "SELECT (SELECT count(*) FROM (" + ours + " EXCEPT " + theirs +
                            ")) + (SELECT count(*) FROM (" + theirs + " EXCEPT " + ours + "))";
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &check, nullptr);
    if (check == nullptr || sqlite3_step(check) != SQLITE_ROW || sqlite3_column_int64(check, 0) != 0) {
      differing.push_back(table);
    }
    sqlite3_finalize(check);
  }
  // The generation's audit rows are all there; the restore adds its own after them.
  sqlite3_stmt* audit = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT count(*) FROM (SELECT * FROM generation.audit_events EXCEPT SELECT * "
                     "FROM main.audit_events)",
                     -1, &audit, nullptr);
  if (audit == nullptr || sqlite3_step(audit) != SQLITE_ROW || sqlite3_column_int64(audit, 0) != 0) {
    differing.emplace_back("audit_events");
  }
  sqlite3_finalize(audit);
  sqlite3_close(db);
  return differing;
}

// Two initialised data roots, "a" (the server backed up) and "b" (the one restored into),
// in a fresh scratch folder called `name`.
struct RootPair {
  fs::path scratch;
  fs::path a;
  fs::path b;
};

RootPair initialised_root_pair(const std::string& name) {
  RootPair pair;
  pair.scratch = fs::canonical(fresh_scratch(name));
  pair.a = pair.scratch / "a";
  pair.b = pair.scratch / "b";
  EXPECT_EQ(init_data_root(pair.a).exit_code, 0);
  EXPECT_EQ(init_data_root(pair.b).exit_code, 0);
  return pair;
}

TEST(MainBackupRestore, AManualBackupRestoresIntoAFreshDataRoot) {
  const auto [scratch, root_a, root_b] = initialised_root_pair("main-backup-restore");
  ASSERT_FALSE(HasFailure());
  const unsigned short port = free_loopback_port();
  sqlite_exec(root_a / "main.sqlite",
              open_nap_settings_sql(port, "Restored") +
                  registered_account_sql("5A000000000000000000000000000007", "Boss", 3) +
                  registered_account_sql("5A000000000000000000000000000008", "Carol", 1));

  // Root A makes a manual backup through the API.
  std::string generation_name;
  {
    RunningServer a(scratch, root_a);
    ASSERT_NE(a.admin_port, 0) << a.child->err_so_far();
    const std::string ran = backup_call(a.admin_port, "POST", "/api/v1/admin/backup/run", "");
    ASSERT_TRUE(ran.starts_with("HTTP/1.1 200 ")) << ran;
    const std::size_t at = ran.find(R"("fileName":")");
    ASSERT_NE(at, std::string::npos) << ran;
    generation_name = ran.substr(at + 12, ran.find('"', at + 12) - at - 12);
    EXPECT_NE(ran.find(R"("registeredUsers":2)"), std::string::npos) << ran;
    EXPECT_EQ(a.stop().exit_code, 0);
  }
  const fs::path generation = root_a / "backups" / generation_name;
  const std::string bytes = file_bytes(generation);
  ASSERT_GT(bytes.size(), 4096u);

  // Root B refuses a damaged copy, takes the real one and asks for a restart.
  {
    RunningServer b(scratch, root_b);
    ASSERT_NE(b.admin_port, 0) << b.child->err_so_far();
    std::string damaged = bytes;
    for (std::size_t i = 4096; i < 8192; ++i) {
      damaged[i] = '\x5A';
    }
    const std::string refused = backup_call(b.admin_port, "PUT", "/api/v1/admin/restore/file",
                                            damaged, "application/octet-stream");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
    EXPECT_TRUE(refused.ends_with(R"({"error":"invalid_restore_database"})")) << refused;
    EXPECT_FALSE(fs::exists(root_b / "state" / "pending-restore.sqlite"));

    expect_upload_staged(b.admin_port, root_b, bytes);
    EXPECT_EQ(b.stop().exit_code, 0);
  }

  // The next start applies it: B then holds A's rows.
  apply_staged_restore(scratch, root_b);
  EXPECT_EQ(differing_tables(root_b / "main.sqlite", generation), std::vector<std::string>{});
  EXPECT_EQ(sqlite_query(root_b / "main.sqlite",
                         "SELECT actor || ' ' || action FROM audit_events WHERE action = "
                         "'database.restore.applied'"),
            "system database.restore.applied");
  EXPECT_FALSE(fs::exists(root_b / "state" / "pending-restore.sqlite"));
  EXPECT_FALSE(fs::exists(root_b / "state" / "main-before-restore.sqlite"));

  // An account of A logs in on B.
  {
    RunningServer b(scratch, root_b);
    ASSERT_NE(b.admin_port, 0) << b.child->err_so_far();
    Client client(port);
    EXPECT_EQ(login_answer(client, "Boss", "e2e-secret"), 3);
    const ProcessResult ended = b.stop();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
}

// The operator's usual way back: one of the listed generations is restored in place. A name
// that is not a bare generation file, or that names no listed generation, is refused before
// anything is staged; the chosen one is staged beside a safety copy of the current database
// and is the database after the next start, so an account made since the backup is gone.
TEST(MainBackupRestore, AListedGenerationIsRestoredInPlaceAtTheNextStart) {
  const fs::path scratch = fs::canonical(fresh_scratch("main-restore-generation"));
  const fs::path root = scratch / "root";
  ASSERT_EQ(init_data_root(root).exit_code, 0);
  const unsigned short port = free_loopback_port();
  sqlite_exec(root / "main.sqlite",
              open_nap_settings_sql(port, "Restored") +
                  registered_account_sql("5A000000000000000000000000000009", "Keeper", 1));
  const auto users = [&root] {
    return sqlite_query(root / "main.sqlite",
                        "SELECT group_concat(username, ',') FROM (SELECT username FROM users "
                        "ORDER BY username)");
  };
  {
    RunningServer server(scratch, root);
    ASSERT_NE(server.admin_port, 0) << server.child->err_so_far();
    const std::string ran = backup_call(server.admin_port, "POST", "/api/v1/admin/backup/run", "");
    ASSERT_TRUE(ran.starts_with("HTTP/1.1 200 ")) << ran;
    const std::size_t at = ran.find(R"("fileName":")");
    ASSERT_NE(at, std::string::npos) << ran;
    const std::string generation = ran.substr(at + 12, ran.find('"', at + 12) - at - 12);
    const std::string added =
        backup_call(server.admin_port, "POST", "/api/v1/admin/users/registered",
                    R"({"username":"Latecomer","password":"late-secret","level":1})");
    ASSERT_TRUE(added.starts_with("HTTP/1.1 201 ")) << added;

    const struct {
      std::string name;
      std::string answer;
    } refusals[] = {
        {"../main.sqlite", R"({"error":"invalid_restore_generation"})"},
        {"main-manual-1.SQLITE", R"({"error":"invalid_restore_generation"})"},
        {"main-manual-1.sqlite", R"({"error":"invalid_restore_database"})"},
    };
    for (const auto& refusal : refusals) {
      const std::string refused =
          backup_call(server.admin_port, "POST", "/api/v1/admin/restore/generation",
                      R"({"fileName":")" + refusal.name + R"("})");
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refusal.name << "\n" << refused;
      EXPECT_EQ(http_body(refused), refusal.answer) << refusal.name;
    }
    EXPECT_FALSE(fs::exists(root / "state" / "pending-restore.sqlite"));

    const std::string staged =
        backup_call(server.admin_port, "POST", "/api/v1/admin/restore/generation",
                    R"({"fileName":")" + generation + R"("})");
    EXPECT_EQ(http_body(staged), R"({"restartRequired":true,"auditWarning":false})") << staged;
    EXPECT_TRUE(fs::exists(root / "state" / "pending-restore.sqlite"));
    const std::string listed =
        backup_call(server.admin_port, "GET", "/api/v1/admin/settings/backup", "");
    EXPECT_NE(listed.find(R"("fileName":"main-pre-restore-)"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("fileName":")" + generation + '"'), std::string::npos) << listed;
    EXPECT_EQ(server.stop().exit_code, 0);
  }
  EXPECT_EQ(users(), "Keeper,Latecomer");

  apply_staged_restore(scratch, root);
  EXPECT_EQ(users(), "Keeper");
  EXPECT_FALSE(fs::exists(root / "state" / "pending-restore.sqlite"));
}

// A database of a server with tens of thousands of accounts, well past the body sizes of
// the other routes, is uploaded whole, staged, and in place with all its rows after the
// next start.
TEST(MainBackupRestore, AnUploadOfADatabaseOverSixteenMegabytesIsApplied) {
  const auto [scratch, root_a, root_b] = initialised_root_pair("main-restore-large-upload");
  ASSERT_FALSE(HasFailure());
  sqlite_exec(root_a / "main.sqlite",
              "CREATE TEMP TABLE bulk AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
              "FROM n WHERE i < 40000) SELECT i, randomblob(16) AS id FROM n;"
              "INSERT INTO users (id, username, username_key, username_key_version, "
              "password_hash, password_kind, level, enabled, created_at, updated_at, created_by) "
              "SELECT id, 'Bulk' || i, 'bulk' || i, 1, '" + kE2eSecretHash +
                  "', 'normal', 1, 1, 10, 10, 'e2e' FROM bulk;"
                  "INSERT INTO user_state (user_id, generic_wallop_preference) SELECT id, "
                  "'visible' FROM bulk;"
                  "INSERT INTO user_link_sync (user_id, downloads, uploads, last_seen, state_bits, "
                  "created, created_by, last_set_by) SELECT id, 0, 0, 0, 0, 10, 'e2e', 'e2e' "
                  "FROM bulk;"
                  "INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM bulk;"
                  "INSERT INTO point_accounts (user_id, balance, updated_at) SELECT id, 0, "
                  "'2026-01-01T00:00:00.000Z' FROM bulk;");
  const std::string bytes = file_bytes(root_a / "main.sqlite");
  ASSERT_GT(bytes.size(), 16u * 1024 * 1024);

  {
    RunningServer b(scratch, root_b);
    ASSERT_NE(b.admin_port, 0) << b.child->err_so_far();
    expect_upload_staged(b.admin_port, root_b, bytes);
    EXPECT_EQ(b.stop().exit_code, 0);
  }
  apply_staged_restore(scratch, root_b);
  EXPECT_EQ(sqlite_query(root_b / "main.sqlite",
                         "SELECT count(*) FROM users WHERE username LIKE 'Bulk%'"),
            "40000");
  EXPECT_EQ(sqlite_query(root_b / "main.sqlite",
                         "SELECT username FROM users WHERE username_key = 'bulk39999'"),
            "Bulk39999");
}

} // namespace
} // namespace kestrum::e2e
