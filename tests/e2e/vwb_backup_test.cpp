// The backup-storage feature against the real `serve`: switched on in the stored settings
// before the start it makes its registry database (kept, with its ledger, across a
// restart) and extension clients see it on and may join the exchange, prove an owner and
// store a key share, and a placement tells each side the value the other declared; off,
// it makes nothing and is never negotiated; a registry file of a newer schema is
// reported, left untouched, and the server serves all the same.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/backup_owner_key.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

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

  // An extension client logged in as `nick` with `data_port`, bound to `key`'s owner and
  // serving PC `pc` with a million bytes; with a `declared` value it also takes 9205 and
  // declares that value before it logs in.
  void bind_backup_client(Client& client, const std::string& nick, int data_port,
                          const std::string& pc, const BackupOwnerKey& key,
                          const std::string& declared = {}) {
    ASSERT_TRUE(client.connected());
    const std::string extensions =
        declared.empty() ? "1 9203 9274 9330" : "1 9203 9204 9205 9274 9330";
    client.send(frame_bytes(9200, extensions));
    ASSERT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, extensions}}));
    if (!declared.empty()) client.send(frame_bytes(9205, "declare " + declared));
    client.send(frame_bytes(2, nick + " anything " + std::to_string(data_port) +
                                   " \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(4, 20s).size(), 4U) << server_->err_so_far();
    client.send(frame_bytes(9330, pc + " 1000000"));
    const std::vector<Frame> listing = client.frames(1, 10s);
    ASSERT_EQ(listing.size(), 1U) << server_->err_so_far();
    client.send(frame_bytes(9337, key.owner_proof(listing[0].payload)));
    const std::vector<Frame> bound = client.frames(3, 10s);
    ASSERT_EQ(bound.size(), 3U) << server_->err_so_far();
    EXPECT_EQ(bound[2], (Frame{9352, "end 0"}));
  }
};

// The next frame of `type` the client gets (frames of other types, such as status
// reports, are passed over), or none within ten seconds.
std::vector<std::string> next_fields(Client& client, std::uint16_t type) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 1s)) {
      if (frame.type == type) {
        return fields_of(frame.payload);
      }
    }
  }
  return {};
}

TEST_F(VwbBackupEndToEnd, AClientOfferingStorageJoinsProvesItsOwnerAndLeaves) {
  start_server("vwb-backup-join", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true);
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

TEST_F(VwbBackupEndToEnd, AnOwnerPlacesAFragmentOnAnotherUsersDeviceAndRestoresIt) {
  start_server("vwb-backup-restore", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true);
  });
  const HeldLoopbackPort bob_port;
  const HeldLoopbackPort alice_port;
  const std::string bob_data = std::to_string(bob_port.port());
  const std::string alice_data = std::to_string(alice_port.port());
  Client bob(port_);
  bind_backup_client(bob, "bob", bob_port.port(), std::string(32, 'b'), BackupOwnerKey(0x5b));
  Client alice(port_);
  bind_backup_client(alice, "alice", alice_port.port(), std::string(32, 'a'), BackupOwnerKey(0x5a));

  // Alice's one fragment of 100 bytes is offered bob's device, which takes connections.
  const std::string unit(32, 'e');
  const std::string root(64, '7');
  alice.send(frame_bytes(9340, unit + " 100 100 1"));
  const std::vector<std::string> offer = next_fields(alice, 9341);
  ASSERT_EQ(offer.size(), 10U) << server_->err_so_far();
  EXPECT_EQ(offer[2], "1");
  const std::string& key = offer[3];
  EXPECT_EQ(offer[5] + " " + offer[6], bob_data + " 0") << "bob's port, reach 0";
  alice.send(frame_bytes(9343, key + " 0 " + root));
  const std::vector<std::string> told = next_fields(bob, 9342);
  ASSERT_EQ(told.size(), 8U) << server_->err_so_far();
  EXPECT_EQ(told[0] + " " + told[1] + " " + told[2] + " " + told[3], key + " 1800 100 " + root);
  EXPECT_EQ(told[6], alice_data) << "alice's port";
  bob.send(frame_bytes(9344, key + " " + root));
  EXPECT_EQ(next_fields(alice, 9345), (std::vector<std::string>{key, "0"}));

  // The restore: bob's device provides the fragment, and both learn the ticket.
  alice.send(frame_bytes(9360, unit + " 5"));
  const std::vector<std::string> providers = next_fields(alice, 9361);
  ASSERT_EQ(providers.size(), 12U) << server_->err_so_far();
  EXPECT_EQ(providers[3], "1");
  const std::string& ticket = providers[4];
  EXPECT_EQ(providers[5] + " " + providers[6] + " " + providers[7], "fragment 0 " + root);
  EXPECT_EQ(providers[9] + " " + providers[10], bob_data + " 0");
  const std::vector<std::string> notice = next_fields(bob, 9362);
  ASSERT_EQ(notice.size(), 7U) << server_->err_so_far();
  EXPECT_EQ(notice[0] + " " + notice[1] + " " + notice[2] + " " + notice[3],
            ticket + " 1800 " + root + " 0");
  EXPECT_EQ(notice[5], alice_data);
  alice.send(frame_bytes(9363, unit + " 1 " + ticket + " 100"));
  for (const Frame& frame : alice.until_quiet()) {
    EXPECT_NE(frame.type, 9339) << frame.payload;
  }

  // Stopped, the registry holds the fragment on bob's device and both tallies.
  server_->signal(SIGINT);
  const auto result = server_->wait();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  server_.reset();
  EXPECT_EQ(sqlite_query(registry(),
                         "SELECT o.username_key || ' ' || f.fragment_index || ' ' || "
                         "lower(hex(f.merkle_root)) || ' ' || f.size_bytes FROM backup_fragments f "
                         "JOIN backup_devices d ON d.id = f.device_id JOIN backup_owners o ON "
                         "o.id = d.owner_id"),
            "bob 0 " + root + " 100");
  const auto tally = [&](const std::string& column, const std::string& user) {
    return sqlite_query(registry(), "SELECT COALESCE(SUM(t." + column +
                                        "), 0) FROM backup_owner_tallies t JOIN backup_owners o ON "
                                        "o.id = t.owner_id WHERE o.username_key = '" + user + "'");
  };
  EXPECT_EQ(tally("restore_bytes", "alice"), "100");
  EXPECT_EQ(tally("assist_bytes", "bob"), "100");
}

// A client that declared its 32-byte value (9205) is offered to the other side with it:
// the owner's offer carries the holder's value and the holder's notice the owner's, where
// a client that declared nothing is offered with "-".
TEST_F(VwbBackupEndToEnd, APlacementTellsEachSideTheValueTheOtherDeclared) {
  start_server("vwb-backup-values", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true);
  });
  const HeldLoopbackPort bob_port;
  const HeldLoopbackPort alice_port;
  const std::string bob_value(64, 'b');
  const std::string alice_value(64, 'a');
  Client bob(port_);
  bind_backup_client(bob, "bob", bob_port.port(), std::string(32, 'b'), BackupOwnerKey(0x5b), bob_value);
  Client alice(port_);
  bind_backup_client(alice, "alice", alice_port.port(), std::string(32, 'a'), BackupOwnerKey(0x5a),
                     alice_value);

  alice.send(frame_bytes(9340, std::string(32, 'e') + " 100 100 1"));
  const std::vector<std::string> offer = next_fields(alice, 9341);
  ASSERT_EQ(offer.size(), 10U) << server_->err_so_far();
  EXPECT_EQ(offer[8], bob_value) << "the holder's declared value";
  alice.send(frame_bytes(9343, offer[3] + " 0 " + std::string(64, '7')));
  const std::vector<std::string> told = next_fields(bob, 9342);
  ASSERT_EQ(told.size(), 8U) << server_->err_so_far();
  EXPECT_EQ(told[7], alice_value) << "the placer's declared value";
}

TEST_F(VwbBackupEndToEnd, SwitchedOffTheExchangeIsNotNegotiated) {
  start_server("vwb-backup-unoffered", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(false);
  });
  Client client(port_);
  EXPECT_EQ(backup_client_logs_in(client), (std::vector<Frame>{{9201, "1 9203 9274"}}));
}

TEST_F(VwbBackupEndToEnd, SwitchedOnItKeepsItsRegistryAcrossARestart) {
  start_server("vwb-backup-on", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true);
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
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(false);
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
    return open_nap_settings_sql(port, "Welcome") + backup_switch_sql(true);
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
