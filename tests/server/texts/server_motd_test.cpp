#include "texts/server_motd.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/motd_statistics_sample.hpp"

namespace kestrum {
namespace {

using testing::kMotdGiB;

MotdContext sample_context() {
  MotdContext c;
  c.statistics = testing::sample_motd_statistics();
  c.level_number = 2;
  c.user = "alice";
  c.server = "nap.example";
  c.level = "Moderator";
  c.client = "WinMX 3.54";
  c.share_limits = {"10", "100", "5000"};
  c.console = "Admin";
  c.connections = 77;
  c.transfers = 1234;
  c.searches = 1234567;
  c.memory = 987654321;
  c.speed = 7;
  return c;
}

struct PlaceholderCase {
  std::string name;
  std::string with_stats;    // the value with the sample context
  std::string without_stats; // the value once the counters are unavailable
};

class MotdPlaceholders : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(MotdPlaceholders, EachNameHasItsValue) {
  const PlaceholderCase& c = GetParam();
  MotdContext context = sample_context();
  const std::string line = "[$" + c.name + "$]";
  EXPECT_EQ(expand_motd_line(context, line), "[" + c.with_stats + "]");
  context.statistics.reset();
  EXPECT_EQ(expand_motd_line(context, line), "[" + c.without_stats + "]");
}

INSTANTIATE_TEST_SUITE_P(
    AllNames, MotdPlaceholders,
    ::testing::Values(
        PlaceholderCase{"user", "alice", "alice"},
        PlaceholderCase{"server", "nap.example", "nap.example"},
        PlaceholderCase{"level", "Moderator", "Moderator"}, PlaceholderCase{"levelnum", "2", "2"},
        PlaceholderCase{"client", "WinMX 3.54", "WinMX 3.54"},
        PlaceholderCase{"speed", "Cable", "Cable"}, PlaceholderCase{"minshare", "10", "10"},
        PlaceholderCase{"minsharesize", "100 MB", "100 MB"},
        PlaceholderCase{"maxshare", "5000", "5000"}, PlaceholderCase{"maxusers", "1000", "0"},
        PlaceholderCase{"maxusers_total", "5000", "0"},
        PlaceholderCase{"version", "KESTRUM-SERVER 1.3.20 [2026/11/05]",
                        "KESTRUM-SERVER 1.3.20 [2026/11/05]"},
        PlaceholderCase{"build", "20", "20"}, PlaceholderCase{"console", "Admin", "Admin"},
        PlaceholderCase{"users", "40", "0"}, PlaceholderCase{"users_local", "12", "0"},
        PlaceholderCase{"files", "9876543210", "0"}, PlaceholderCase{"files_local", "1234567", "0"},
        PlaceholderCase{"files_ex", "9.876.543.210", "0"},
        PlaceholderCase{"files_local_ex", "1.234.567", "0"}, PlaceholderCase{"gb", "5120", "0"},
        PlaceholderCase{"gb_ex", "5.120", "0"}, PlaceholderCase{"gb_local", "3", "0"},
        PlaceholderCase{"gb_local_ex", "3", "0"}, PlaceholderCase{"servers", "3", "0"},
        PlaceholderCase{"connections", "77", "77"},
        PlaceholderCase{"memory", "987654321", "987654321"},
        PlaceholderCase{"memory_ex", "987.654.321", "987.654.321"},
        // 9876543210 / 40 = 246913580.25
        PlaceholderCase{"avgfiles", "246.913.580", "0"}, PlaceholderCase{"avggig", "128", "0"},
        // 1234567 / 12 = 102880.58
        PlaceholderCase{"avgfiles_local", "102.880", "0"},
        // 3 GiB / 12 users
        PlaceholderCase{"avggig_local", "0", "0"}, PlaceholderCase{"transfers", "1.234", "1.234"},
        PlaceholderCase{"searches", "1.234.567", "1.234.567"}),
    [](const auto& row_info) { return row_info.param.name; });

struct LineCase {
  std::string name;
  std::string line;
  std::string expanded;
  void (*change)(MotdContext&) = nullptr;
};

class MotdLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(MotdLines, ExpandsAsScanned) {
  const LineCase& c = GetParam();
  MotdContext context = sample_context();
  if (c.change != nullptr) {
    c.change(context);
  }
  EXPECT_EQ(expand_motd_line(context, c.line), c.expanded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MotdLines,
    ::testing::Values(
        LineCase{"Greeting", "Hello $user$, welcome to $server$!",
                 "Hello alice, welcome to nap.example!"},
        LineCase{"EmptyLine", "", ""}, LineCase{"NoPlaceholder", "plain text", "plain text"},
        LineCase{"UpperCaseIsNoName", "Hi $USER$", "Hi $USER$"}, LineCase{"TwoDollars", "$$", "$$"},
        LineCase{"LoneDollar", "$", "$"}, LineCase{"Price", "only $5 a month", "only $5 a month"},
        LineCase{"PricesAroundText", "$5 or $10", "$5 or $10"},
        LineCase{"UnclosedName", "by $user", "by $user"},
        LineCase{"UnknownBeforeKnown", "$nope$user$", "$nopealice"},
        LineCase{"DollarBeforeName", "$$user$", "$alice"},
        LineCase{"AdjacentNames", "$user$$server$", "alicenap.example"},
        LineCase{"ValueIsNotScannedAgain", "[$user$]", "[$server$]",
                 [](MotdContext& c) { c.user = "$server$"; }},
        LineCase{"ValueWithOneDollar", "$user$$level$", "a$bModerator",
                 [](MotdContext& c) { c.user = "a$b"; }},
        LineCase{"FilesExSmall", "$files_ex$", "12",
                 [](MotdContext& c) { c.statistics->files = 12; }},
        LineCase{"FilesExThreeDigits", "$files_ex$", "999",
                 [](MotdContext& c) { c.statistics->files = 999; }},
        LineCase{"FilesExFourDigits", "$files_ex$", "1.000",
                 [](MotdContext& c) { c.statistics->files = 1000; }},
        LineCase{"MemoryExLargest", "$memory_ex$", "18.446.744.073.709.551.615",
                 [](MotdContext& c) { c.memory = std::numeric_limits<std::uint64_t>::max(); }},
        LineCase{"GbJustBelowOne", "$gb$", "0",
                 [](MotdContext& c) { c.statistics->bytes = kMotdGiB - 1; }},
        LineCase{"GbOne", "$gb$", "1", [](MotdContext& c) { c.statistics->bytes = kMotdGiB; }},
        LineCase{"AverageWithoutUsers", "$avgfiles$ $avggig$ $avgfiles_local$ $avggig_local$",
                 "0 0 0 0",
                 [](MotdContext& c) {
                   c.statistics->users = 0;
                   c.statistics->users_local = 0;
                 }},
        LineCase{"SpeedZero", "$speed$", "Unknown", [](MotdContext& c) { c.speed = 0; }},
        LineCase{"SpeedEleven", "$speed$", "Unknown", [](MotdContext& c) { c.speed = 11; }},
        LineCase{"SpeedSix", "$speed$", "ISDN-128K", [](MotdContext& c) { c.speed = 6; }},
        LineCase{"LevelNumberLargest", "$levelnum$", "255",
                 [](MotdContext& c) { c.level_number = 255; }}),
    [](const auto& row_info) { return row_info.param.name; });

TEST(MotdSpeedNames, EveryCode) {
  const std::vector<std::string_view> names{"Unknown",   "14.4",  "28.8", "33.6", "56K", "ISDN-64K",
                                            "ISDN-128K", "Cable", "DSL",  "T1",   "T3",  "Unknown"};
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_EQ(motd_speed_name(static_cast<std::uint8_t>(code)), names[code]) << code;
  }
  EXPECT_EQ(motd_speed_name(255), "Unknown");
}

} // namespace
} // namespace kestrum
