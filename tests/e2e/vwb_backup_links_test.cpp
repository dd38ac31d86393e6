// Two real servers with the backup-storage exchange on, linked over pinned TLS: each
// dumps its registry to the other after the hellos, an owner that only north had ends up
// in south's "vwb-backup.sqlite", and so does one a client proves on north while linked.
// An owner on north places a fragment on a holder logged in on south and restores it,
// the notices and the confirmation relayed over the link; when the administration
// disconnects the link, each side drops what waited on it (offers, provide tickets,
// relays) and counts the other side's devices offline.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/backup_owner_key.hpp"
#include "e2e/digests.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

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

// Polls `query` on `database` until it answers exactly `value` (10 s at most); the last answer.
std::string wait_for_value(const std::filesystem::path& database, const std::string& query,
                           const std::string& value) {
  std::string answer = sqlite_query(database, query);
  for (int attempt = 0; attempt < 200 && answer != value; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = sqlite_query(database, query);
  }
  return answer;
}

// An owner row `name` with the id `id` and an owner key of 64 `key_digit`s, seen now, at
// the sync revision `revision`.
std::string owner_row_sql(int id, const std::string& name, char key_digit, int revision) {
  return "INSERT INTO backup_owners (id, username_key, owner_key, last_seen_at, created_at, "
         "sync_revision) VALUES (" +
         std::to_string(id) + ", '" + name + "', x'" + std::string(64, key_digit) +
         "', CAST(strftime('%s','now') AS INTEGER), 1, " + std::to_string(revision) + ");";
}

class VwbBackupLinksEndToEnd : public LinkedServersTest {
protected:
  // north dials south (again `reconnect_seconds` after a drop); both run the exchange
  // when `south_on`, north always.
  void link_with_backup(bool south_on, int reconnect_seconds = 1) {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    sqlite_exec(north_->database(), backup_switch_sql(true));
    sqlite_exec(south_->database(), backup_switch_sql(south_on));
    LinkRow north_row;
    north_row.reconnect_seconds = reconnect_seconds;
    link(*north_, *south_, north_row);
  }

  // Neither server wrote a line holding `part`.
  void expect_neither_wrote(const std::string& part) const {
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(server->err().find(part), std::string::npos) << server->err();
    }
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
  sqlite_exec(north_registry, owner_row_sql(1, "carol", 'c', 5000));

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

// A device's stored catalogue crosses in chunk lines: one larger than a link line, its
// bytes holding spaces, reaches south whole and unchanged, with its revision.
TEST_F(VwbBackupLinksEndToEnd, AStoredCatalogueLargerThanALinkLineReachesSouthUnchanged) {
  link_with_backup(true);
  start(*north_);
  stop(*north_);
  const auto north_registry = north_->root / "vwb-backup.sqlite";
  // 150,000 bytes of "catalogue line N " text: spaces throughout, more than two frames long.
  sqlite_exec(north_registry,
              owner_row_sql(1, "carol", 'c', 5000) +
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
                  "INSERT INTO backup_catalogs (owner_id, pc_id, revision, body, updated_at) "
                  "SELECT 1, x'" +
                  std::string(32, 'e') +
                  "', 7, CAST(substr(group_concat('catalogue line ' || i || ' ', ''), 1, 150000) "
                  "AS BLOB), 1 FROM n");
  const std::string query =
      "SELECT revision || ' ' || length(body) || ' ' || lower(hex(body)) FROM backup_catalogs";
  const std::string stored = sqlite_query(north_registry, query);
  ASSERT_TRUE(stored.starts_with("7 150000 ")) << stored.substr(0, 40);

  start(*south_);
  start(*north_);
  const auto south_registry = south_->root / "vwb-backup.sqlite";
  const std::string copied = wait_for_backup_row(south_registry, query, stored);
  EXPECT_TRUE(copied == stored) << copied.substr(0, 40) << "\n" << south_->err();
  expect_neither_wrote("KESTRUM_VWB_BACKUP_LINK_DISCARDED");
}

// A deletion crosses as its tombstone: north removed carol and dora at revision 6000;
// south's copy of carol is older and goes, its copy of dora was changed later, survives
// and comes back to north. Both sides end alike.
TEST_F(VwbBackupLinksEndToEnd, ADeletionCrossesAsItsTombstoneAndOnlyANewerCopyOutlivesIt) {
  link_with_backup(true);
  for (LinkedServer* server : {north_, south_}) {
    start(*server);
    stop(*server);
  }
  struct Row {
    const char* name;
    char key_digit;
    int south_revision;
  };
  const std::vector<Row> rows = {{"carol", 'c', 4000}, {"dora", 'd', 7000}};
  int id = 0;
  for (const Row& row : rows) {
    const std::string key_hex(64, row.key_digit);
    sqlite_exec(north_->root / "vwb-backup.sqlite",
                "INSERT INTO backup_sync_tombstones (kind, record_key, sync_revision, deleted_at) "
                "VALUES ('owner', '" + std::string(row.name) + " " + key_hex +
                    "', 6000, CAST(strftime('%s','now') AS INTEGER))");
    sqlite_exec(south_->root / "vwb-backup.sqlite",
                owner_row_sql(++id, row.name, row.key_digit, row.south_revision));
  }

  start(*south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << north_->err();
  ASSERT_TRUE(wait_for_count(*south_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << south_->err();
  const std::string owners =
      "SELECT coalesce(group_concat(username_key || ' ' || sync_revision), '') FROM backup_owners";
  const std::string tombstones =
      "SELECT coalesce(group_concat(substr(record_key, 1, instr(record_key, ' ') - 1) || ' ' || "
      "sync_revision), '') FROM backup_sync_tombstones WHERE kind = 'owner'";
  EXPECT_EQ(wait_for_value(north_->root / "vwb-backup.sqlite", owners, "dora 7000"), "dora 7000")
      << north_->err();
  EXPECT_EQ(wait_for_value(south_->root / "vwb-backup.sqlite", owners, "dora 7000"), "dora 7000")
      << south_->err();
  // carol's deletion is kept on south too, so an older copy that comes later stays out.
  EXPECT_NE(sqlite_query(south_->root / "vwb-backup.sqlite", tombstones).find("carol 6000"),
            std::string::npos);
  expect_neither_wrote("KESTRUM_VWB_BACKUP_LINK_DISCARDED");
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
  expect_neither_wrote("KESTRUM_VWB_BACKUP_LINK_SYNCED");
  expect_neither_wrote("KESTRUM_VWB_BACKUP_LINK_SPLIT");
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
  expect_neither_wrote("KESTRUM_VWB_BACKUP_LINK_SYNCED");
}

// What `server`'s registry holds for the device `pc` (32 hex digits): whether it counts it
// online.
std::string device_online(const LinkedServer& server, const std::string& pc) {
  return sqlite_query(server.root / "vwb-backup.sqlite",
                      "SELECT rate_online FROM backup_devices WHERE pc_id = x'" + pc + "'");
}

class VwbBackupRelayEndToEnd : public VwbBackupLinksEndToEnd {
protected:
  // Linked, alice bound on north and bob on south, each with a device of a million bytes
  // and a data port that takes connections (a closed one would count as firewalled).
  void alice_and_bob_linked(int reconnect_seconds) {
    link_with_backup(true, reconnect_seconds);
    ASSERT_NO_FATAL_FAILURE(started_with_alice_bound());
    bob_.emplace(south_->port);
    bind(*bob_, *south_, "bob", bob_port_.port(), kBobPc, BackupOwnerKey(0x5b));
  }

  // Both servers started and their backup link synced; alice bound on north.
  void started_with_alice_bound() {
    start(*south_);
    start(*north_);
    ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << north_->err();
    ASSERT_TRUE(wait_for_count(*south_, "KESTRUM_VWB_BACKUP_LINK_SYNCED host=", 1)) << south_->err();
    alice_.emplace(north_->port);
    bind(*alice_, *north_, "alice", alice_port_.port(), kAlicePc, BackupOwnerKey(0x5a));
  }

  static void bind(Client& client, const LinkedServer& server, const std::string& nick, int port,
                   const std::string& pc, const BackupOwnerKey& key) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9203 9274 9330"));
    ASSERT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9203 9274 9330"}}));
    client.send(frame_bytes(2, nick + " anything " + std::to_string(port) +
                                   " \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(4, 20s).size(), 4U) << server.err();
    client.send(frame_bytes(9330, pc + " 1000000"));
    const Frame listing = awaited(client, server, 9336);
    ASSERT_EQ(listing.type, 9336);
    client.send(frame_bytes(9337, key.owner_proof(listing.payload)));
    ASSERT_EQ(awaited(client, server, 9352).payload, "end 0");
  }

  // The first frame of `type`, past the status reports pushed meanwhile.
  static Frame awaited(Client& client, const LinkedServer& server, std::uint16_t type) {
    const std::vector<Frame> got = frames_until(client, type);
    if (got.empty() || got.back().type != type) {
      std::string seen;
      for (const Frame& frame : got) {
        seen += std::to_string(frame.type) + " " + frame.payload + "\n";
      }
      ADD_FAILURE() << "instead of " << type << ":\n" << seen << server.err();
      return Frame{0, {}};
    }
    return got.back();
  }

  // Alice's offer of bob's device for the one fragment (100 bytes) of `unit`: its
  // placement key.
  std::string offer_on_bob(const std::string& unit) {
    return offer_of(unit, 100, std::to_string(bob_port_.port()) + " 0");
  }

  // Alice's offer of a holder whose port and reach are `where` for the one fragment of
  // `size` bytes of `unit`: its placement key. Until south's announcement of the holder
  // reaches north, alice has no allowance (9339 code 7) or no candidate (no item), and
  // asks again.
  std::string offer_of(const std::string& unit, std::size_t size, const std::string& where) {
    const std::string count = std::to_string(size);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      alice_->send(frame_bytes(9340, unit + " " + count + " " + count + " 1"));
      std::vector<Frame> answer;
      while (answer.empty() || (answer[0].type != 9341 && answer[0].type != 9339)) {
        answer = alice_->frames(1, 10s);
        if (answer.empty()) {
          ADD_FAILURE() << "no answer to 9340\n" << north_->err();
          return {};
        }
      }
      // unit 1800 items key address port reach rate value mark
      const std::vector<std::string> offer = fields_of(answer[0].payload);
      if (answer[0].type == 9341 && offer.size() == 10) {
        EXPECT_EQ(offer[2], "1");
        EXPECT_EQ(offer[5] + " " + offer[6], where) << "the holder's port and reach";
        return offer[3];
      }
      const bool not_yet = answer[0].type == 9341 ? offer.size() == 3 : offer[0] == "7";
      if (!not_yet) {
        ADD_FAILURE() << answer[0] << "\n" << north_->err();
        return {};
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the holder was never offered\n" << north_->err();
    return {};
  }

  // Alice accepts the offer for `unit` with `root`; south hands bob the notice. Its key.
  std::string placement_told_to_bob(const std::string& unit, const std::string& root) {
    const std::string key = offer_on_bob(unit);
    if (key.empty()) {
      return {};
    }
    alice_->send(frame_bytes(9343, key + " 0 " + root));
    // key 1800 size root reach ipv4 port value
    const std::vector<std::string> told = fields_of(awaited(*bob_, *south_, 9342).payload);
    EXPECT_EQ(told.size(), 8U) << south_->err();
    if (told.size() == 8) {
      EXPECT_EQ(told[0] + " " + told[1] + " " + told[2] + " " + told[3],
                key + " 1800 100 " + root);
      EXPECT_EQ(told[6], std::to_string(alice_port_.port())) << "alice's port";
    }
    return key;
  }

  // Bob confirms; alice hears it from north.
  void bob_confirms(const std::string& key, const std::string& root) {
    bob_->send(frame_bytes(9344, key + " " + root));
    EXPECT_EQ(fields_of(awaited(*alice_, *north_, 9345).payload),
              (std::vector<std::string>{key, "0"}));
  }

  // A fragment of `unit` with `root` placed on bob and confirmed by him: its key, empty
  // when the placement never reached bob.
  std::string fragment_placed_on_bob(const std::string& unit, const std::string& root) {
    std::string key = placement_told_to_bob(unit, root);
    if (key.size() == 32) {
      bob_confirms(key, root);
    }
    return key;
  }

  // Alice asks to restore `unit`; bob, the one provider, is told by south. The ticket.
  std::string restore_told_to_bob(const std::string& unit, const std::string& root) {
    alice_->send(frame_bytes(9360, unit + " 5"));
    // unit required 1800 n ticket kind index content ipv4 port reach value
    const std::vector<std::string> providers = fields_of(awaited(*alice_, *north_, 9361).payload);
    EXPECT_EQ(providers.size(), 12U) << north_->err();
    if (providers.size() != 12) {
      return {};
    }
    EXPECT_EQ(providers[5] + " " + providers[6] + " " + providers[7], "fragment 0 " + root);
    EXPECT_EQ(providers[9] + " " + providers[10], std::to_string(bob_port_.port()) + " 0");
    const std::string& ticket = providers[4];
    const std::vector<std::string> notice = fields_of(awaited(*bob_, *south_, 9362).payload);
    EXPECT_EQ(notice.size(), 7U) << south_->err();
    if (notice.size() == 7) {
      EXPECT_EQ(notice[0] + " " + notice[1] + " " + notice[2] + " " + notice[3],
                ticket + " 1800 " + root + " 0");
      EXPECT_EQ(notice[5], std::to_string(alice_port_.port()));
    }
    return ticket;
  }

  // The bytes bob is credited with for providing, in north's registry.
  const std::string kBobsAssist =
      "SELECT COALESCE(SUM(t.assist_bytes), 0) FROM backup_owner_tallies t JOIN backup_owners o "
      "ON o.id = t.owner_id WHERE o.username_key = 'bob'";

  // Neither side failed a task, and north (south) discarded `north_discarded`
  // (`south_discarded`) backup frames.
  void nothing_failed(std::size_t north_discarded, std::size_t south_discarded) const {
    EXPECT_EQ(occurrences(north_->err(), "KESTRUM_VWB_BACKUP_LINK_DISCARDED"), north_discarded)
        << north_->err();
    EXPECT_EQ(occurrences(south_->err(), "KESTRUM_VWB_BACKUP_LINK_DISCARDED"), south_discarded)
        << south_->err();
    for (const LinkedServer* server : {north_, south_}) {
      EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
    }
  }

  // The unit and Merkle root of the fragment the relay tests place on bob.
  const std::string kUnit = std::string(32, 'e');
  const std::string kRoot = std::string(64, '7');
  const std::string kAlicePc = std::string(32, 'a');
  const std::string kBobPc = std::string(32, 'b');
  const LoopbackDataPort alice_port_;
  const LoopbackDataPort bob_port_;
  std::optional<Client> alice_;
  std::optional<Client> bob_;
};

TEST_F(VwbBackupRelayEndToEnd, AnOwnerOnNorthPlacesAFragmentOnAHolderOnSouthAndRestoresIt) {
  ASSERT_NO_FATAL_FAILURE(alice_and_bob_linked(1));
  const std::string key = fragment_placed_on_bob(kUnit, kRoot);
  ASSERT_EQ(key.size(), 32U);

  // North records the fragment on bob's device and publishes it to south.
  const std::string fragments =
      "SELECT group_concat(o.username_key || ' ' || f.fragment_index || ' ' || "
      "lower(hex(f.merkle_root)) || ' ' || f.size_bytes) FROM backup_fragments f JOIN "
      "backup_devices d ON d.id = f.device_id JOIN backup_owners o ON o.id = d.owner_id";
  const std::string placed = "bob 0 " + kRoot + " 100";
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(wait_for_backup_row(server->root / "vwb-backup.sqlite", fragments, placed), placed)
        << server->name << "\n" << server->err();
  }

  // The restore: bob provides it, and alice's receipt credits him on north.
  const std::string ticket = restore_told_to_bob(kUnit, kRoot);
  ASSERT_EQ(ticket.size(), 32U);
  alice_->send(frame_bytes(9363, kUnit + " 1 " + ticket + " 100"));
  EXPECT_EQ(wait_for_backup_row(north_->root / "vwb-backup.sqlite", kBobsAssist, "100"), "100")
      << north_->err();
  // A repeated confirmation finds no relay on south any more.
  bob_->send(frame_bytes(9344, key + " " + kRoot));
  EXPECT_EQ(awaited(*bob_, *south_, 9339).payload, "9 9344 " + key);
  nothing_failed(0, 0);
}

TEST_F(VwbBackupRelayEndToEnd, ADisconnectedLinkTakesWhatWaitedOnItOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(alice_and_bob_linked(3600));
  // A fragment on bob and a restore of it whose ticket is still open; an offer alice has
  // not accepted; a placement bob was told of and has not confirmed.
  const std::string key = fragment_placed_on_bob(kUnit, kRoot);
  ASSERT_EQ(key.size(), 32U);
  const std::string ticket = restore_told_to_bob(kUnit, kRoot);
  ASSERT_EQ(ticket.size(), 32U);
  const std::string offered(32, 'f');
  const std::string waiting = offer_on_bob(offered);
  ASSERT_EQ(waiting.size(), 32U);
  const std::string pending(32, 'd');
  const std::string pending_root(64, '8');
  const std::string told = placement_told_to_bob(pending, pending_root);
  ASSERT_EQ(told.size(), 32U);
  // Each side counts the other's device online.
  const auto online_becomes = [](const LinkedServer& server, const std::string& pc,
                                 const std::string& value) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (device_online(server, pc) != value && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return device_online(server, pc) == value;
  };
  EXPECT_TRUE(online_becomes(*north_, kBobPc, "1")) << north_->err();
  EXPECT_TRUE(online_becomes(*south_, kAlicePc, "1")) << south_->err();

  const unsigned short admin = listening_port(north_->err());
  ASSERT_NE(admin, 0) << north_->err();
  const std::string closed =
      admin_call(admin, "POST", "/api/v1/admin/linked-servers/disconnect", "",
                 R"({"hostname":"south.example","port":)" + std::to_string(south_->port) + "}");
  ASSERT_TRUE(closed.starts_with("HTTP/1.1 204 ")) << closed << north_->err();

  // The registries count the devices behind the gone link offline ...
  EXPECT_TRUE(online_becomes(*north_, kBobPc, "0")) << north_->err();
  EXPECT_TRUE(online_becomes(*south_, kAlicePc, "0")) << south_->err();
  // ... and what waited on the link is gone: north's offer and provide ticket, south's
  // relay of the placement notice.
  alice_->send(frame_bytes(9343, waiting + " 0 " + kRoot));
  EXPECT_EQ(awaited(*alice_, *north_, 9339).payload, "9 9343 " + waiting);
  alice_->send(frame_bytes(9363, kUnit + " 1 " + ticket + " 100"));
  EXPECT_EQ(awaited(*alice_, *north_, 9339).payload, "9 9363 " + kUnit);
  EXPECT_EQ(sqlite_query(north_->root / "vwb-backup.sqlite", kBobsAssist), "0");
  bob_->send(frame_bytes(9344, told + " " + pending_root));
  EXPECT_EQ(awaited(*bob_, *south_, 9339).payload, "9 9344 " + told);
  // North withdrew the accepted placement and had no link left for its drop notice.
  const std::string unrouted = "KESTRUM_VWB_BACKUP_LINK_DISCARDED message_type=8046 error_id=no-route\n";
  EXPECT_TRUE(wait_for_count(*north_, unrouted, 1, 20s)) << north_->err();
  EXPECT_EQ(occurrences(north_->err(), unrouted), 1U) << north_->err();
  nothing_failed(1, 0);
}

// South keeps fragments in a folder of its own disk: an owner on north places one there,
// its chunks relayed as data, and reads a range of it back, the read relayed to south
// and its pieces back to north.
TEST_F(VwbBackupRelayEndToEnd, AnOwnerOnNorthStoresAFragmentInSouthsOwnStorageAndReadsItBack) {
  link_with_backup(true, 1);
  const std::filesystem::path folder = south_->scratch / "storage";
  std::filesystem::create_directories(folder);
  sqlite_exec(south_->database(), server_storage_sql(folder, 2'000'000));
  ASSERT_NO_FATAL_FAILURE(started_with_alice_bound());

  const std::string unit(32, 'e');
  const std::string bytes = "fragment bytes kept by the linked server";
  const std::string root = sha256_hex_of(bytes);
  const std::string key = offer_of(unit, bytes.size(), "0 2");
  ASSERT_EQ(key.size(), 32U);
  alice_->send(frame_bytes(9343, key + " 0 " + root));
  alice_->send(frame_bytes(9349, key + " 0 2 " + bytes.substr(0, 20)));
  alice_->send(frame_bytes(9349, key + " 1 2 " + bytes.substr(20)));
  EXPECT_EQ(awaited(*alice_, *north_, 9345).payload, key + " 0");
  const std::filesystem::path seed = folder / (root + ".seed");
  ASSERT_TRUE(std::filesystem::exists(seed)) << south_->err();
  EXPECT_EQ(std::filesystem::file_size(seed), bytes.size());

  alice_->send(frame_bytes(9360, unit + " 1"));
  // unit required 1800 n ticket kind index content ipv4 port reach value
  const std::vector<std::string> ticket = fields_of(awaited(*alice_, *north_, 9361).payload);
  ASSERT_EQ(ticket.size(), 12U) << north_->err();
  EXPECT_EQ(ticket[7], root);
  EXPECT_EQ(ticket[10], "2");
  alice_->send(frame_bytes(9364, ticket[4] + " 9 " + std::to_string(bytes.size())));
  EXPECT_EQ(awaited(*alice_, *north_, 9365).payload,
            ticket[4] + " 0 " + std::to_string(bytes.size() - 9) + " " + bytes.substr(9));
  nothing_failed(0, 0);
}

} // namespace
} // namespace kestrum::e2e
