/*
 * Compares whole replies, line by line, for the server statistics in two languages and for the
 * admin debug listing. One shared record feeds both statistics tests, with values picked to sit on
 * rounding edges. Divisions cut off instead of rounding, and large counts are grouped with dots.
 */
#include "observability/server_stats_reply.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// 93784 seconds are 1 day, 2 hours, 3 minutes and 4 seconds, and the seconds are dropped. The
// local bytes are one short of 3 GB and so print as 2.
ServerStatsRecord stats_reply_record() {
  ServerStatsRecord r;
  r.server_name = "kestrum.example";
  r.version = "1.3.20";
  r.uptime_seconds = 93784;
  r.local_users = 4;
  r.local_max_users = 1234567;
  r.local_files = 1234567;
  r.local_bytes = (std::uint64_t{3} << 30) - 1; // 2 GB
  r.network_users = 10;
  r.network_max_users = 2000;
  r.network_files = 5000;
  r.network_bytes = std::uint64_t{25} << 30;
  r.peak_local_users = 7;
  r.peak_network_users = 12;
  r.peak_local_files = 1500;
  r.peak_network_files = 6000;
  r.peak_local_bytes = std::uint64_t{4} << 30;
  r.peak_network_bytes = std::uint64_t{1024} << 30;
  r.connections = 1000;
  r.transfers = 20;
  r.searches = 30000;
  r.successful_searches = 40;
  r.hits = 1000000;
  r.browses = 5;
  r.files_browsed = 6000;
  r.sockets = 9;
  r.linked_servers = 2;
  r.bytes_in = 123456789;
  r.bytes_out = 999;
  r.bytes_in_last_minute = 122880;
  r.bytes_out_last_minute = 6143;
  return r;
}

TEST(ServerStatsReply, EnglishGoldenLines) {
  // The averages are cut to whole numbers: 1234567 files / 4 users = 308641, and 25 GB / 10 users
  // = 2. The user limits stay ungrouped while the file counts get dots. Clients see the lone dot
  // as the last line.
  EXPECT_EQ(build_server_stats_reply(stats_reply_record(), ProtocolLanguage::English),
            (std::vector<std::string>{
                "Statistics for kestrum.example - 1.3.20",
                "Local: 4/1234567 users, 1.234.567 files, 2 GB.",
                "Local averages: 308641 files/user, 0 GB/user.",
                "Network: 10/2000 users, 5.000 files, 25 GB.",
                "Network averages: 500 files/user, 2 GB/user.",
                "Maximum users: 7 local, 12 network.",
                "Maximum files: 1.500 local, 6.000 network.",
                "Maximum GB:    4 local, 1.024 network.",
                "1.000 connections, 20 transfers. ",
                "30.000 searches, 40 successful, 1.000.000 total hits returned.",
                "5 browses, 6.000 files browsed.",
                "9 sockets used.",
                "2 linked servers.",
                "Uptime: 1 days, 2 hours, 3 min.",
                "Total bandwidth used: 123.456.789 bytes in, 999 bytes out.",
                "Last minute: 2.0 K/s in, 0.0 K/s out",
                ".",
            }));
}

TEST(ServerStatsReply, JapaneseGoldenLinesAndNoUsers) {
  ServerStatsRecord r = stats_reply_record();
  // With no users the averages have nothing to divide by and must read 0.
  r.local_users = 0;
  // Under a minute only the minutes are left, and they are shown even when 0.
  r.uptime_seconds = 59;
  const auto lines = build_server_stats_reply(r, ProtocolLanguage::Japanese);
  ASSERT_EQ(lines.size(), 17U);
  EXPECT_EQ(lines[0], "kestrum.example - 1.3.20 の統計");
  EXPECT_EQ(lines[1], "ローカル: 0/1234567ユーザー, 1.234.567ファイル, 2 GB");
  EXPECT_EQ(lines[2], "ローカル平均: 0ファイル/ユーザー, 0 GB/ユーザー");
  EXPECT_EQ(lines[7], "サイズ(GB)の最高記録: 4(ローカル), 1.024(ネットワーク)");
  EXPECT_EQ(lines[8], "接続回数1.000, 転送回数20");
  EXPECT_EQ(lines[13], "稼働時間: 0分.");
  EXPECT_EQ(lines[15], "最後の1分間で: 2.0 KB/s受信, 0.0 KB/s送信");
  EXPECT_EQ(lines[16], ".");
}

TEST(ServerStatsReply, NumberAndUptimeForms) {
  EXPECT_EQ(dotted_number(0), "0");
  EXPECT_EQ(dotted_number(999), "999");
  EXPECT_EQ(dotted_number(1000), "1.000");
  // The largest 64-bit value: grouping must cope with a first group of two digits and six full
  // ones.
  EXPECT_EQ(dotted_number(18446744073709551615ULL), "18.446.744.073.709.551.615");
  EXPECT_EQ(last_minute_rate_text(0), "0.0");
  // The rate is bytes / 60 / 1024, cut to one decimal: 6144 bytes give exactly 0.1, while the 6143
  // in the record above, at 0.09998, still print as 0.0.
  EXPECT_EQ(last_minute_rate_text(6144), "0.1");
  struct Case {
    std::uint64_t seconds;
    const char* english;
  };
  // Leading units that are zero are left out, but once a larger unit is shown the smaller ones
  // stay, as in `1 days, 0 hours, 0 min.`
  const Case cases[] = {
      {3600, "1 hours, 0 min."},
      {86399, "23 hours, 59 min."},
      {86400, "1 days, 0 hours, 0 min."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uptime_text(c.seconds, ProtocolLanguage::English), c.english) << c.seconds;
  }
  EXPECT_EQ(uptime_text(93784, ProtocolLanguage::Japanese), "1日, 2時間, 3分.");
}

TEST(AdminDebugReply, LinesAndThePrivateAddressWord) {
  AdminDebugRecord r;
  r.local_users = 3;
  r.remote_users = 4;
  r.local_capacity = 64;
  r.stored_servers = 2;
  r.registered_users = 10;
  r.bans = 5;
  r.linked_servers = 1;
  r.direct_links = 1;
  r.ipv4_address = "192.168.1.5";
  // The online item count is the sum of local and remote users, 3 + 4 = 7.
  EXPECT_EQ(build_admin_debug_reply(r),
            (std::vector<std::string>{"DB_Online Items = 7", "DB_Local.Count = 3",
                                      "DB_Local.Capacity = 64", "DB_Servers.Count = 2",
                                      "DB_Registered Items = 10", "DB_Bans.Count = 5",
                                      "Cmd_List.Count = 0", "Sync_Reply_List.Count = 0",
                                      "Num_Servers = 1", "Direct_Links = 1", "192.168.1.5", "yep",
                                      ":-b"}));
  for (const auto& [address, word] : std::vector<std::pair<std::string, std::string>>{
           {"172.16.0.1", "nope"}, {"10.1.2.3", "yep"}, {"127.0.0.1", "yep"}, {"0.0.0.0", "nope"}}) {
    r.ipv4_address = address;
    EXPECT_EQ(build_admin_debug_reply(r)[11], word) << address;
  }
}

} // namespace
} // namespace kestrum
