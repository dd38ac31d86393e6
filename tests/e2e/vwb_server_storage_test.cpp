// The server's own backup storage against the real `serve`: with server storage set in
// the stored settings, the first backup request finds the server in the exchange as its
// console owner with a device of the configured capacity, the reserve file holds that
// capacity in the folder, and a part file that a stopped process left is gone; across a
// restart the reserve keeps its length and the console stays one owner. The settings
// write over HTTP reserves the area before it stores, and stores nothing when the area
// cannot be reserved or the write carries no revision; such a refusal leaves the area the
// stored settings reserved in service. An owner's client places a
// fragment on the server, uploads it (9349), finds it kept as a seed file and reads it
// back (9360, 9364); an upload cut short by SIGTERM leaves no part file and the reserve at
// its old length after the next start.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sstream>
#include <vector>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/backup_owner_key.hpp"
#include "e2e/digests.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCapacity = 2'000'000;

class VwbServerStorageEndToEnd : public OpenNapServerTest {
protected:
  [[nodiscard]] std::filesystem::path registry() const { return root_ / "vwb-backup.sqlite"; }
  [[nodiscard]] std::filesystem::path folder() const { return scratch_ / "storage"; }
  [[nodiscard]] std::filesystem::path reserve() const {
    return folder() / "kestrum-backup-reserve.bin";
  }
  [[nodiscard]] std::filesystem::path left_part() const {
    return folder() / (std::string(32, 'a') + ".part");
  }

  // carol joins the exchange with a device of her own and gets her owner listing.
  void backup_request() {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9203 9274 9330"));
    ASSERT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9203 9274 9330"}}));
    client.send(frame_bytes(2, "carol anything 0 \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(4, 20s).size(), 4U) << server_->err_so_far();
    client.send(frame_bytes(9330, std::string(32, 'c') + " 1000"));
    // The greeting's last lines may still be on their way.
    EXPECT_EQ(awaited(client, 9336).type, 9336);
  }
  // carol joins with a device of 1,000,000 bytes and binds her owner key.
  void owner_joins(Client& client) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(9200, "1 9203 9274 9330"));
    ASSERT_EQ(client.frames(1, 10s).size(), 1U);
    client.send(frame_bytes(2, "carol anything 0 \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(4, 20s).size(), 4U) << server_->err_so_far();
    client.send(frame_bytes(9330, std::string(32, 'c') + " 1000000"));
    const Frame listing = awaited(client, 9336);
    ASSERT_EQ(listing.type, 9336);
    client.send(frame_bytes(9337, BackupOwnerKey(0x6b).owner_proof(listing.payload)));
    // Bound: the status report, the key share count and the inventory's end.
    ASSERT_EQ(awaited(client, 9352).payload, "end 0");
  }
  // The first frame of `type`, past the status reports pushed meanwhile.
  Frame awaited(Client& client, std::uint16_t type) {
    const std::vector<Frame> got = frames_until(client, type);
    if (got.empty() || got.back().type != type) {
      std::string seen;
      for (const Frame& frame : got) {
        seen += std::to_string(frame.type) + " " + frame.payload + "\n";
      }
      ADD_FAILURE() << "instead of " << type << ":\n" << seen << server_->err_so_far();
      return Frame{0, {}};
    }
    return got.back();
  }
  // The offer for one fragment of `size` bytes of the unit ee..; its placement key.
  std::string placement_on_the_server(Client& client, std::size_t size) {
    const std::string count = std::to_string(size);
    client.send(frame_bytes(9340, kUnit + " " + count + " " + count + " 1"));
    const Frame offers = awaited(client, 9341);
    // unit 1800 items key address port reach ...
    const std::vector<std::string> fields = words(offers.payload);
    EXPECT_GE(fields.size(), 7U) << offers.payload;
    if (fields.size() < 7) {
      return {};
    }
    EXPECT_EQ(fields[2], "1");
    EXPECT_EQ(fields[6], "2") << "the server's own storage has no address";
    return fields[3];
  }
  static std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
      fields.push_back(word);
    }
    return fields;
  }
  // A one-piece file's root: the SHA-256 of its bytes.
  static std::string root_of(const std::string& bytes) {
    return sha256_hex_of(bytes);
  }

  const std::string kUnit = std::string(32, 'e');

  std::string console_rows() {
    return sqlite_query(registry(),
                        "SELECT COUNT(*) || ' ' || MAX(d.provided_bytes) FROM backup_owners o "
                        "JOIN backup_devices d ON d.owner_id = o.id, backup_server_storage s "
                        "WHERE o.username_key = '!console-' || lower(hex(s.server_key)) "
                        "AND d.pc_id = s.server_key");
  }
};

TEST_F(VwbServerStorageEndToEnd, TheServerJoinsWithItsReserveAndKeepsItAcrossARestart) {
  start_server("vwb-server-storage", [this](unsigned short port) {
    std::filesystem::create_directories(folder());
    std::ofstream(left_part(), std::ios::binary) << "bytes of a write that never finished";
    return open_nap_settings_sql(port, "Welcome") + server_storage_sql(folder(), kCapacity);
  });
  backup_request();
  EXPECT_EQ(console_rows(), "1 " + std::to_string(kCapacity));
  ASSERT_TRUE(std::filesystem::exists(reserve())) << server_->err_so_far();
  EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity);
  EXPECT_FALSE(std::filesystem::exists(left_part()));

  restart_server();
  backup_request();
  EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity);
  EXPECT_EQ(console_rows(), "1 " + std::to_string(kCapacity));
}

TEST_F(VwbServerStorageEndToEnd, TheSettingsWriteReservesTheAreaBeforeItStores) {
  start_server("vwb-storage-write", [this](unsigned short port) {
    std::filesystem::create_directories(folder());
    return open_nap_settings_sql(port, "Welcome");
  });
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0) << server_->err_so_far();
  const std::string path = "/api/v1/admin/settings/vwb-backup";
  const std::string before = http_body(admin_call(admin, "GET", path));
  const std::string revision = between(before, R"("revision":)", ',');
  ASSERT_FALSE(revision.empty()) << before;
  const auto put = [&](const std::string& headers, std::uint64_t bytes) {
    return admin_call(admin, "PUT", path, headers,
                      R"({"enabled":true,"snapshotDirectory":"","snapshotIntervalHours":24,)"
                      R"("snapshotGenerations":7,"serverStorageEnabled":true,"serverStorageBytes":)" +
                          std::to_string(bytes) + R"(,"serverStorageDirectory":")" +
                          folder().string() + R"("})");
  };
  const std::string if_match = "If-Match: \"" + revision + "\"\r\n";

  // No revision: refused before anything is reserved.
  const std::string unversioned = put("", kCapacity);
  EXPECT_TRUE(unversioned.starts_with("HTTP/1.1 428 ")) << unversioned;
  EXPECT_FALSE(std::filesystem::exists(reserve()));

  // More than the disk holds: the participant's reason and count, nothing stored.
  const std::string refused = put(if_match, 1'000'000'000'000'000'000ULL);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 422 ")) << refused;
  EXPECT_THAT(http_body(refused),
              ::testing::MatchesRegex(R"(\{"error":"vwb_backup_server_storage_unreserved",)"
                                    R"("errorId":"disk-full","maxBytes":[0-9]+\})"));
  EXPECT_EQ(http_body(admin_call(admin, "GET", path)), before);

  const std::string stored = put(if_match, kCapacity);
  ASSERT_TRUE(stored.starts_with("HTTP/1.1 200 ")) << stored;
  EXPECT_NE(http_body(stored).find(R"("serverStorageBytes":2000000,)"), std::string::npos) << stored;
  EXPECT_NE(between(http_body(stored), R"("revision":)", ','), revision);
  ASSERT_TRUE(std::filesystem::exists(reserve())) << server_->err_so_far();
  EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity);
}

TEST_F(VwbServerStorageEndToEnd, ARefusedSettingsWriteLeavesTheReservedAreaInService) {
  start_server("vwb-storage-refused", [this](unsigned short port) {
    std::filesystem::create_directories(folder());
    return open_nap_settings_sql(port, "Welcome") + server_storage_sql(folder(), kCapacity);
  });
  backup_request();
  ASSERT_TRUE(std::filesystem::exists(reserve())) << server_->err_so_far();
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0) << server_->err_so_far();
  const std::string path = "/api/v1/admin/settings/vwb-backup";
  const std::string before = http_body(admin_call(admin, "GET", path));
  const std::string revision = between(before, R"("revision":)", ',');
  const std::string status_path = path + "/status";
  const std::string reserved = R"("serverStorageReservedBytes":)" + std::to_string(kCapacity);
  ASSERT_NE(http_body(admin_call(admin, "GET", status_path)).find(reserved), std::string::npos);

  // A size the disk cannot hold, then a folder that does not exist: both refused.
  for (const auto& [bytes, directory] :
       {std::pair{std::string("1000000000000000000"), folder().string()},
        std::pair{std::to_string(kCapacity), (scratch_ / "elsewhere").string()}}) {
    const std::string refused = admin_call(
        admin, "PUT", path, "If-Match: \"" + revision + "\"\r\n",
        R"({"enabled":true,"snapshotDirectory":"","snapshotIntervalHours":24,)"
        R"("snapshotGenerations":7,"serverStorageEnabled":true,"serverStorageBytes":)" +
            bytes + R"(,"serverStorageDirectory":")" + directory + R"("})");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 422 ")) << refused;
  }
  // The area the stored settings reserved stays in service: still reported, and a
  // fragment placed on the server is taken.
  EXPECT_EQ(http_body(admin_call(admin, "GET", path)), before);
  EXPECT_NE(http_body(admin_call(admin, "GET", status_path)).find(reserved), std::string::npos)
      << http_body(admin_call(admin, "GET", status_path));
  Client client(port_);
  owner_joins(client);
  const std::string bytes = "fragment kept after a refused write";
  const std::string key = placement_on_the_server(client, bytes.size());
  ASSERT_EQ(key.size(), 32U);
  client.send(frame_bytes(9343, key + " 0 " + root_of(bytes)));
  client.send(frame_bytes(9349, key + " 0 1 " + bytes));
  EXPECT_EQ(awaited(client, 9345).payload, key + " 0");
  EXPECT_TRUE(std::filesystem::exists(folder() / (root_of(bytes) + ".seed")));
}

TEST_F(VwbServerStorageEndToEnd, AFragmentPlacedOnTheServerIsKeptAsASeedAndReadsBack) {
  start_server("vwb-server-storage-fragment", [this](unsigned short port) {
    std::filesystem::create_directories(folder());
    return open_nap_settings_sql(port, "Welcome") + server_storage_sql(folder(), kCapacity);
  });
  Client client(port_);
  owner_joins(client);
  const std::string bytes = "fragment bytes kept by the server";
  const std::string root = root_of(bytes);
  const std::string key = placement_on_the_server(client, bytes.size());
  ASSERT_EQ(key.size(), 32U);
  client.send(frame_bytes(9343, key + " 0 " + root));
  client.send(frame_bytes(9349, key + " 0 2 " + bytes.substr(0, 20)));
  client.send(frame_bytes(9349, key + " 1 2 " + bytes.substr(20)));
  EXPECT_EQ(awaited(client, 9345).payload, key + " 0");
  const std::filesystem::path seed = folder() / (root + ".seed");
  ASSERT_TRUE(std::filesystem::exists(seed));
  EXPECT_EQ(std::filesystem::file_size(seed), bytes.size());
  EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity - 4096);

  client.send(frame_bytes(9360, kUnit + " 1"));
  const Frame provided = awaited(client, 9361);
  // unit required 1800 1 ticket fragment index content ipv4 port reach value
  const std::vector<std::string> ticket = words(provided.payload);
  ASSERT_EQ(ticket.size(), 12U) << provided.payload;
  EXPECT_EQ(ticket[7], root);
  EXPECT_EQ(ticket[10], "2");
  client.send(frame_bytes(9364, ticket[4] + " 9 " + std::to_string(bytes.size())));
  EXPECT_EQ(awaited(client, 9365).payload,
            ticket[4] + " 0 " + std::to_string(bytes.size() - 9) + " " + bytes.substr(9));
}

TEST_F(VwbServerStorageEndToEnd, AnUploadCutShortByAStopLeavesNoPartFileAfterTheNextStart) {
  start_server("vwb-server-storage-cut", [this](unsigned short port) {
    std::filesystem::create_directories(folder());
    return open_nap_settings_sql(port, "Welcome") + server_storage_sql(folder(), kCapacity);
  });
  {
    Client client(port_);
    owner_joins(client);
    const std::string bytes(100, 'x');
    const std::string key = placement_on_the_server(client, bytes.size());
    ASSERT_EQ(key.size(), 32U);
    client.send(frame_bytes(9343, key + " 0 " + root_of(bytes)));
    client.send(frame_bytes(9349, key + " 0 2 " + bytes.substr(0, 50)));
    (void)client.until_quiet();
    EXPECT_TRUE(std::filesystem::exists(folder() / (key + ".part")));
    EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity - 4096);
  }
  server_->signal(SIGTERM);
  (void)server_->wait();
  server_.reset();
  launch_server();
  backup_request();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"kestrum-backup-reserve.bin"}));
  EXPECT_EQ(std::filesystem::file_size(reserve()), kCapacity);
}

} // namespace
} // namespace kestrum::e2e
