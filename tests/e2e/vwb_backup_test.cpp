// The backup-storage feature against the real `serve`: switched on in the stored settings
// before the start it makes its registry database (kept, with its ledger, across a
// restart) and extension clients see it on; off, it makes nothing; a registry file of a
// newer schema is reported, left untouched, and the server serves all the same.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string vwb_backup_row(bool enabled) {
  return std::string(
             "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
             "VALUES ('vwb_backup', 1, '{\"enabled\":") +
         (enabled ? "true" : "false") + "}', '2026-01-01T00:00:00.000Z', 'e2e');";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VwbBackupEndToEnd : public OpenNapServerTest {
protected:
  [[nodiscard]] std::filesystem::path registry() const { return root_ / "vwb-backup.sqlite"; }

  // What an extension client that negotiated the settings query reads for "vwb.enabled".
  std::string backup_switch_as_a_client_reads_it() {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9207"));
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9207"}}));
    client.send(frame_bytes(2, "carol anything 0 \"e2e client 1.0\" 3"));
    EXPECT_EQ(client.frames(4, 20s).size(), 4U) << server_->err_so_far();
    client.send(frame_bytes(9207, "vwb.enabled"));
    const std::vector<Frame> answer = client.frames(2, 10s);
    EXPECT_EQ(answer.size(), 2U);
    return answer.empty() ? "" : answer[0].payload;
  }
};

TEST_F(VwbBackupEndToEnd, SwitchedOnItKeepsItsRegistryAcrossARestart) {
  start_server("vwb-backup-on", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + vwb_backup_row(true);
  });
  EXPECT_EQ(backup_switch_as_a_client_reads_it(), "vwb.enabled=1");
  ASSERT_TRUE(std::filesystem::exists(registry()));
  EXPECT_EQ(sqlite_query(registry(), "PRAGMA user_version"), "7");
  EXPECT_EQ(sqlite_query(registry(), "SELECT COUNT(*) FROM backup_ledger"), "1");
  const std::string ledger_key =
      sqlite_query(registry(), "SELECT hex(ledger_key) FROM backup_ledger");
  EXPECT_EQ(ledger_key.size(), 32U);

  restart_server();
  EXPECT_EQ(backup_switch_as_a_client_reads_it(), "vwb.enabled=1");
  EXPECT_EQ(sqlite_query(registry(), "SELECT hex(ledger_key) FROM backup_ledger"), ledger_key);
}

TEST_F(VwbBackupEndToEnd, SwitchedOffItMakesNothing) {
  start_server("vwb-backup-off", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + vwb_backup_row(false);
  });
  EXPECT_EQ(backup_switch_as_a_client_reads_it(), "vwb.enabled=0");
  EXPECT_FALSE(std::filesystem::exists(registry()));
}

TEST_F(VwbBackupEndToEnd, ARegistryOfANewerSchemaIsLeftAsItIs) {
  std::string before;
  start_server("vwb-backup-newer", [this, &before](unsigned short port) {
    sqlite_exec(registry(),
                "PRAGMA journal_mode = WAL; CREATE TABLE later (x); PRAGMA user_version = 8;");
    before = file_bytes(registry());
    return open_nap_settings_sql(port, "Welcome") + vwb_backup_row(true);
  });
  EXPECT_TRUE(wait_for_err(*server_,
                           "KESTRUM_VWB_BACKUP_DEGRADED stage=open error_id=unknown-version "
                           "error=vwb-backup.sqlite has an unknown schema version 8\n",
                           30s))
      << server_->err_so_far();
  EXPECT_EQ(backup_switch_as_a_client_reads_it(), "vwb.enabled=0");
  EXPECT_EQ(file_bytes(registry()), before);
}

} // namespace
} // namespace kestrum::e2e
