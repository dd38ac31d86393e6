// The server's own backup storage against the real `serve`: with server storage set in
// the stored settings, the first backup request finds the server in the exchange as its
// console owner with a device of the configured capacity, the reserve file holds that
// capacity in the folder, and a part file that a stopped process left is gone; across a
// restart the reserve keeps its length and the console stays one owner.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

} // namespace
} // namespace kestrum::e2e
