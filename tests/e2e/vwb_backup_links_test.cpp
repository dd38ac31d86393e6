// Two real servers with the backup-storage exchange on, linked over pinned TLS: each
// dumps its registry to the other after the hellos, an owner that only north had ends up
// in south's "vwb-backup.sqlite", and so does one a client proves on north while linked.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/backup_owner_key.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string backup_switch_sql(bool enabled) {
  return std::string("INSERT OR REPLACE INTO app_settings (section, revision, json_value, "
                     "updated_at, updated_by) VALUES ('vwb_backup', 1, '{\"enabled\":") +
         (enabled ? "true" : "false") + "}', '2026-01-01T00:00:00.000Z', 'e2e');";
}

// The number of the first "KESTRUM_VWB_BACKUP_LINK_SYNCED host=<host> records=<n>" line.
std::string synced_records(const std::string& err) {
  const std::size_t at = err.find("KESTRUM_VWB_BACKUP_LINK_SYNCED host=");
  if (at == std::string::npos) {
    return "<none>";
  }
  return between(err.substr(at), "records=", '\n');
}

// Polls `query` on `database` until its answer contains `part` (10 s at most).
std::string wait_for_backup_row(const std::filesystem::path& database, const std::string& query,
                         const std::string& part) {
  std::string answer;
  for (int attempt = 0; attempt < 200 && answer.find(part) == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = sqlite_query(database, query);
  }
  return answer;
}

class VwbBackupLinksEndToEnd : public LinkedServersTest {
protected:
  // north dials south; both run the exchange when `south_on`, north always.
  void link_with_backup(bool south_on) {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    sqlite_exec(north_->database(), backup_switch_sql(true));
    sqlite_exec(south_->database(), backup_switch_sql(south_on));
    configure_link(*north_, *south_, LinkRow{});
    LinkRow south_row;
    south_row.auto_reconnect = false;
    configure_link(*south_, *north_, south_row);
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

TEST_F(VwbBackupLinksEndToEnd, AnOwnerOnNorthReachesSouthsRegistryThroughTheRecordSync) {
  link_with_backup(true);
  // North's registry is created by its first start with the exchange on; then it gets
  // an owner that south has never seen.
  start(*north_);
  stop(*north_);
  const auto north_registry = north_->root / "vwb-backup.sqlite";
  sqlite_exec(north_registry,
              "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
              "sync_revision) VALUES (1, 'carol', x'" +
                  std::string(64, 'c') + "', CAST(strftime('%s','now') AS INTEGER), 1, 5000)");

  start(*south_);
  start(*north_);
  // Each side dumps its ledger, north its owner too (south's dump may already hold the
  // owner when north's records arrived first).
  ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << north_->err();
  ASSERT_TRUE(wait_for_count(*south_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << south_->err();
  EXPECT_EQ(synced_records(north_->err()), "2") << north_->err();
  const std::string south_records = synced_records(south_->err());
  EXPECT_TRUE(south_records == "1" || south_records == "2") << south_->err();

  const auto south_registry = south_->root / "vwb-backup.sqlite";
  const std::string query = "SELECT username_key || ' ' || sync_revision FROM backup_owners";
  std::string owners;
  for (int attempt = 0; attempt < 200 && owners.find("carol") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(50ms);
    owners = sqlite_query(south_registry, query);
  }
  EXPECT_NE(owners.find("carol 5000"), std::string::npos) << owners << "\n" << south_->err();
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_VWB_BACKUP_LINK_DISCARDED"), std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
  }
}

TEST_F(VwbBackupLinksEndToEnd, AnOwnerProvenOnNorthWhileLinkedIsPublishedToSouth) {
  link_with_backup(true);
  start(*south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << north_->err();
  ASSERT_TRUE(wait_for_count(*south_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << south_->err();

  Client client(north_->port);
  ASSERT_TRUE(client.connected());
  client.send(frame_bytes(9200, "1 9203 9274 9330"));
  ASSERT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9203 9274 9330"}}));
  client.send(frame_bytes(2, "dave anything 0 \"e2e client 1.0\" 3"));
  (void)client.frames(4, 20s);
  client.send(frame_bytes(9330, std::string(32, 'd') + " 1000000"));
  const std::vector<Frame> listing = client.frames(1, 10s);
  ASSERT_EQ(listing.size(), 1U) << north_->err();
  ASSERT_EQ(listing[0].type, 9336);
  const BackupOwnerKey key(0x3c);
  client.send(frame_bytes(9337, key.owner_proof(listing[0].payload)));
  ASSERT_EQ(client.frames(3, 10s).size(), 3U) << north_->err();

  // The owner and its device, written on north, reach south with the commit.
  const auto south_registry = south_->root / "vwb-backup.sqlite";
  EXPECT_NE(wait_for_backup_row(south_registry,
                         "SELECT group_concat(username_key || ' ' || lower(hex(owner_key))) "
                         "FROM backup_owners",
                         "dave " + key.public_hex())
                .find("dave " + key.public_hex()),
            std::string::npos)
      << south_->err();
  EXPECT_NE(wait_for_backup_row(south_registry,
                         "SELECT group_concat(lower(hex(pc_id)) || ' ' || provided_bytes) FROM "
                         "backup_devices",
                         std::string(32, 'd') + " 1000000")
                .find(std::string(32, 'd') + " 1000000"),
            std::string::npos)
      << south_->err();
  EXPECT_EQ(south_->err().find("KESTRUM_VWB_BACKUP_LINK_DISCARDED"), std::string::npos)
      << south_->err();
}

// A registry copied from one server to another carries the same server key: the two
// never exchange records.
TEST_F(VwbBackupLinksEndToEnd, ACopiedRegistryIsADuplicateAndNothingIsDumped) {
  link_with_backup(true);
  start(*north_);
  stop(*north_);
  const auto north_registry = north_->root / "vwb-backup.sqlite";
  sqlite_exec(north_registry, "PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(north_registry, south_->root / "vwb-backup.sqlite");

  start(*south_);
  start(*north_);
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_TRUE(wait_for_count(*server, "KESTRUM_VWB_BACKUP_LINK_DUPLICATE host=", 1))
        << server->err();
  }
  EXPECT_NE(north_->err().find("KESTRUM_VWB_BACKUP_LINK_DUPLICATE host=south.example\n"),
            std::string::npos)
      << north_->err();
  EXPECT_NE(south_->err().find("KESTRUM_VWB_BACKUP_LINK_DUPLICATE host=north.example\n"),
            std::string::npos)
      << south_->err();
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_VWB_BACKUP_LINK_SYNCED"), std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_VWB_BACKUP_LINK_SPLIT"), std::string::npos)
        << server->err();
  }
}

TEST_F(VwbBackupLinksEndToEnd, OneSideOffSplitsTheExchangeAndNothingIsDumped) {
  link_with_backup(false);
  start(*south_);
  start(*north_);
  EXPECT_TRUE(wait_for_count(*north_, "KESTRUM_VWB_BACKUP_LINK_SPLIT host=", 1)) << north_->err();
  EXPECT_NE(north_->err().find("local=true peer=false version=4"), std::string::npos)
      << north_->err();
  EXPECT_TRUE(wait_for_count(*south_, "KESTRUM_VWB_BACKUP_LINK_SPLIT host=", 1)) << south_->err();
  EXPECT_NE(south_->err().find("local=false peer=true version=4"), std::string::npos)
      << south_->err();
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_VWB_BACKUP_LINK_SYNCED"), std::string::npos)
        << server->err();
  }
}

} // namespace
} // namespace kestrum::e2e
