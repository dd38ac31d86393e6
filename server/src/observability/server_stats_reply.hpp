#pragma once

// The replies of ">server stats" (17 lines of protocol texts in the server's protocol
// language) and ">admin debug" (13 lines of internal counts), built fresh from a record
// that the command fills just before. Delivery (one "Server" channel message per line,
// to the requester only) is the command's.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

struct ServerStatsRecord {
  std::string server_name;
  std::string version;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t local_users = 0;
  std::uint64_t local_max_users = 0;
  std::uint64_t local_files = 0;
  std::uint64_t local_bytes = 0;
  std::uint64_t network_users = 0;
  std::uint64_t network_max_users = 0;
  std::uint64_t network_files = 0;
  std::uint64_t network_bytes = 0;
  std::uint64_t peak_local_users = 0;
  std::uint64_t peak_network_users = 0;
  std::uint64_t peak_local_files = 0;
  std::uint64_t peak_network_files = 0;
  std::uint64_t peak_local_bytes = 0;
  std::uint64_t peak_network_bytes = 0;
  std::uint64_t connections = 0;
  std::uint64_t transfers = 0;
  std::uint64_t searches = 0;
  std::uint64_t successful_searches = 0;
  std::uint64_t hits = 0;
  std::uint64_t browses = 0;
  std::uint64_t files_browsed = 0;
  std::uint64_t sockets = 0;
  std::uint64_t linked_servers = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in_last_minute = 0;
  std::uint64_t bytes_out_last_minute = 0;
};

// 1234567 -> "1.234.567".
[[nodiscard]] std::string dotted_number(std::uint64_t value);
// Whole GiB (bytes >> 30), dotted.
[[nodiscard]] std::string dotted_gigabytes(std::uint64_t bytes);
// "1 days, 2 hours, 3 min." (the hours part from an hour on, the days part from a day on).
[[nodiscard]] std::string uptime_text(std::uint64_t seconds, ProtocolLanguage language);
// The last minute's bytes as KiB per second with one truncated decimal: 122880 -> "2.0".
[[nodiscard]] std::string last_minute_rate_text(std::uint64_t bytes);

[[nodiscard]] std::vector<std::string> build_server_stats_reply(const ServerStatsRecord& record,
                                                                ProtocolLanguage language);

struct AdminDebugRecord {
  std::uint64_t local_users = 0;
  std::uint64_t remote_users = 0;
  std::uint64_t local_capacity = 0;
  std::uint64_t stored_servers = 0;
  std::uint64_t registered_users = 0;
  std::uint64_t bans = 0;
  std::uint64_t command_list = 0;
  std::uint64_t sync_reply_list = 0;
  std::uint64_t linked_servers = 0;
  std::uint64_t direct_links = 0;
  std::string ipv4_address = "0.0.0.0";
};

[[nodiscard]] std::vector<std::string> build_admin_debug_reply(const AdminDebugRecord& record);

} // namespace kestrum
