#include "protocol/session/server_statistics.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(ServerStats, GigabytesAreTruncated) {
  struct Case {
    std::int32_t users;
    std::int32_t files;
    std::int64_t bytes;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {12, 3456, 5 * kGiB - 1, "12 3456 4"},
      {0, 0, kGiB, "0 0 1"},
      {0, 0, kGiB - 1, "0 0 0"},
      {-1, -2, -kGiB - 1, "-1 -2 -1"}, // toward zero, not floor
      {2147483647, 0, INT64_MAX, "2147483647 0 8589934591"},
  };
  for (const auto& c : cases) {
    const auto encoded = encode_server_stats(c.users, c.files, c.bytes, 1000);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->view().substr(0, kFrameHeaderSize).substr(2), std::string("\xd6\x00", 2));
    EXPECT_EQ(encoded->view().substr(kFrameHeaderSize), c.payload);
  }
}

TEST(UsageStats, FormatsFifteenValuesAndTheClosingZero) {
  EXPECT_EQ(format_usage_stats(UsageStats{}), "0 0 0 0 0 0 0 0 0 0 0.00 0.00 0.00 0 0 0");

  const UsageStats stats{
      .local_users = 1,
      .linked_servers = 2,
      .total_users = -3,
      .total_files = 2147483647,
      .total_gigabytes = -9223372036854775807 - 1,
      .channels = 6,
      .start_time = 1700000000,
      .uptime_seconds = 8,
      .reserved = 0,
      .registered_present_users = 10,
      .received_kib_per_second = 1.005,
      .transmitted_kib_per_second = 2.5,
      .searches_per_second = 1234.567,
      .received_bytes_total = 18446744073709551615ull,
      .transmitted_bytes_total = 15,
  };
  const std::string text = format_usage_stats(stats);
  EXPECT_EQ(text, "1 2 -3 2147483647 -9223372036854775808 6 1700000000 8 0 10 1.00 2.50 1234.57 "
                  "18446744073709551615 15 0");
  EXPECT_EQ(tokenize_payload(text).size(), 16u);

  const auto encoded = encode_usage_stats(text, 1000);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->view().substr(2, 2), std::string("\x83\x27", 2)); // type 10115
  EXPECT_EQ(encoded->view().substr(kFrameHeaderSize), text);
}

TEST(ClientVersionStats, LinesAndEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WinMX v3.31", "\"WinMX v3.31\" 7"},
      {"napchan", "napchan 7"},
      {"", "\"\" 7"},
  };
  for (const auto& [client, payload] : cases) {
    const auto encoded = encode_client_version_line(client, 7, 1000);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->view().substr(2, 2), std::string("\x86\x27", 2)); // type 10118
    EXPECT_EQ(encoded->view().substr(kFrameHeaderSize), payload);
  }
  EXPECT_EQ(encode_client_version_end().view(), std::string("\x00\x00\x86\x27", 4));
  EXPECT_FALSE(encode_client_version_line("client", 1, 5));
}

} // namespace
} // namespace kestrum::protocol
