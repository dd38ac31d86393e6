// The server's own backup storage against the real `serve`: with server storage set in
// the stored settings, the first backup request finds the server in the exchange as its
// console owner with a device of the configured capacity, the reserve file holds that
// capacity in the folder, and a part file that a stopped process left is gone; across a
// restart the reserve keeps its length and the console stays one owner. The settings
// write over HTTP reserves the area before it stores, and stores nothing when the area
// cannot be reserved or the write carries no revision.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kCapacity = 2'000'000;

std::string server_storage_row(const std::filesystem::path& folder) {
  return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
         "VALUES ('vwb_backup', 1, '{\"enabled\":true,\"serverStorageEnabled\":true,"
         "\"serverStorageBytes\":" +
         std::to_string(kCapacity) + ",\"serverStorageDirectory\":\"" + folder.string() +
         "\"}', '2026-01-01T00:00:00.000Z', 'e2e');";
}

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
    const std::vector<Frame> listing = client.frames(1, 10s);
    ASSERT_EQ(listing.size(), 1U) << server_->err_so_far();
    EXPECT_EQ(listing[0].type, 9336);
  }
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
    return open_nap_settings_sql(port, "Welcome") + server_storage_row(folder());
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

} // namespace
} // namespace kestrum::e2e
