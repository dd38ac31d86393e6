// The backup-storage feature against the real `serve`: switched on in the stored settings
// before the start it makes its registry database (kept, with its ledger, across a
// restart) and extension clients see it on and may join the exchange, prove an owner and
// store a key share; off, it makes nothing and is never negotiated; a registry file of a
// newer schema is reported, left untouched, and the server serves all the same.

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/backup_owner_key.hpp"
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

  // An extension client offering what joining the backup exchange needs, logged in as
  // carol; the reply to its offer comes back.
  std::vector<Frame> backup_client_logs_in(Client& client) {
    EXPECT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9203 9274 9330"));
    std::vector<Frame> negotiated = client.frames(1, 10s);
    client.send(frame_bytes(2, "carol anything 0 \"e2e client 1.0\" 3"));
    EXPECT_EQ(client.frames(4, 20s).size(), 4U) << server_->err_so_far();
    return negotiated;
  }
};

TEST_F(VwbBackupEndToEnd, AClientOfferingStorageJoinsProvesItsOwnerAndLeaves) {
  start_server("vwb-backup-join", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + vwb_backup_row(true);
  });
  Client client(port_);
  ASSERT_EQ(backup_client_logs_in(client), (std::vector<Frame>{{9201, "1 9203 9274 9330"}}));
  const std::string pc(32, 'c');
  const std::string ledger_key =
      sqlite_query(registry(), "SELECT lower(hex(ledger_key)) FROM backup_ledger");

  client.send(frame_bytes(9330, pc + " 1000000"));
  const std::vector<Frame> listing = client.frames(1, 10s);
  ASSERT_EQ(listing.size(), 1U) << server_->err_so_far();
  ASSERT_EQ(listing[0].type, 9336);
  // A fresh challenge, the ledger, the user key, and no owner yet.
  EXPECT_EQ(listing[0].payload.substr(64), " " + ledger_key + " carol - -");

  const BackupOwnerKey key(0x5a);
  client.send(frame_bytes(9337, key.owner_proof(listing[0].payload)));
  const std::vector<Frame> bound = client.frames(3, 10s);
  ASSERT_EQ(bound.size(), 3U) << server_->err_so_far();
  EXPECT_EQ(bound[0].type, 9331);
  EXPECT_EQ(bound[1], (Frame{9375, "0"}));
  EXPECT_EQ(bound[2], (Frame{9352, "end 0"}));

  client.send(frame_bytes(9374, "1 sealed-share"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9375, "1 sealed-share"}}));

  client.send(frame_bytes(9377, ""));
  EXPECT_TRUE(client.until_quiet().empty());
  EXPECT_EQ(sqlite_query(registry(), "SELECT username_key || ' ' || lower(hex(owner_key)) FROM "
                                     "backup_owners"),
            "carol " + key.public_hex());
  EXPECT_EQ(sqlite_query(registry(), "SELECT lower(hex(pc_id)) || ' ' || provided_bytes FROM "
                                     "backup_devices"),
            pc + " 1000000");
  // Having left, the session is a stranger to the exchange again.
  client.send(frame_bytes(9374, "2 newer-share"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9339, "2 9374 2"}}));
}

TEST_F(VwbBackupEndToEnd, SwitchedOffTheExchangeIsNotNegotiated) {
  start_server("vwb-backup-unoffered", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + vwb_backup_row(false);
  });
  Client client(port_);
  EXPECT_EQ(backup_client_logs_in(client), (std::vector<Frame>{{9201, "1 9203 9274"}}));
}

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
