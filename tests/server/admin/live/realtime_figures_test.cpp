/*
 * Checks the functions that turn activity history and a live status sample into the figures shown
 * to an admin. The tests build their inputs by hand and need neither a fixture nor an event loop.
 * Counters take two steps: service_figures_of reduces the sample, then counters_snapshot joins the
 * result with the activity. A rule that runs through the tests is that an unknown value stays
 * empty and is not reported as zero.
 */
#include "admin/live/realtime_figures.hpp"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(RealtimeFigures, CountersJoinTheActivityAndTheServiceSample) {
  ActivityHistory activity;
  activity.logins.add(2);
  // Closes the minute with 2 logins. The one added afterwards belongs to the open minute, so the
  // last minute shows 2, while the day and the total show 3.
  activity.logins.roll_minute(1797588330);
  activity.logins.add(1);
  activity.received_bytes.add(500);
  activity.local_users_peak = 9;
  const ServiceFigures service{4, 1, LocalSample{4, 30, 3000}, 0};
  const ServerCountersSnapshot counters = counters_snapshot(&activity, service, 77, 8);
  EXPECT_EQ(counters.online_users, 4u);
  EXPECT_EQ(counters.online_users_peak, 9u);
  EXPECT_EQ(counters.committed_files, 30u);
  EXPECT_EQ(counters.committed_bytes, 3000u);
  // No file peak was recorded in the activity, so the current 30 files serve as the peak.
  EXPECT_EQ(counters.committed_files_peak, 30u);
  EXPECT_EQ(counters.connected_links, 1u);
  EXPECT_EQ(counters.logins_last_minute, 2u);
  EXPECT_EQ(counters.logins_last_day, 3u); // the minute in progress counts
  EXPECT_EQ(counters.user_capacity, 8u);
  EXPECT_EQ(counters.logins_since_start, 3u);
  EXPECT_EQ(counters.received_bytes_since_start, 500u);
  EXPECT_EQ(counters.uptime_seconds, 77u);
  // Without the share totals the committed bytes are unknown, not zero; so is a capacity
  // of 0.
  const ServerCountersSnapshot bare = counters_snapshot(nullptr, ServiceFigures{}, 0);
  EXPECT_EQ(bare.committed_bytes, std::nullopt);
  EXPECT_EQ(bare.user_capacity, std::nullopt);
}

TEST(RealtimeFigures, TheConsoleUserIsNoOnlineUser) {
  // Two clients and the console's own session: the registry counts three names.
  LiveStatusSnapshot sample;
  sample.online_users = 3;
  sample.users_by_level.present = true;
  // The last slot is the console's level. The three names less its one entry leave 2 online users.
  sample.users_by_level.counts = {0, 1, 0, 0, 1, 1};
  const ServiceFigures service = service_figures_of(sample);
  EXPECT_EQ(service.online_users, 2u);
  ActivityHistory activity;
  activity.local_users_peak = 4; // raised at a login, the console counted
  const ServerCountersSnapshot counters = counters_snapshot(&activity, service, 1);
  EXPECT_EQ(counters.online_users, 2u);
  // The stored peak of 4 included the console, so it is lowered by one as well.
  EXPECT_EQ(counters.online_users_peak, 3u);

  // An empty server shows nobody online; a sample without the levels keeps the count.
  sample.online_users = 1;
  sample.users_by_level.counts = {0, 0, 0, 0, 0, 1};
  EXPECT_EQ(service_figures_of(sample).online_users, 0u);
  // The counts still hold a console entry, but without the present flag they are ignored and the 1
  // is kept.
  sample.users_by_level.present = false;
  EXPECT_EQ(service_figures_of(sample).online_users, 1u);
}

TEST(RealtimeFigures, WhatTheServerLacksStaysOutOfTheDocument) {
  RealtimeFigures figures;
  LiveStatusSnapshot sample;
  apply_live_status(figures, sample);
  EXPECT_FALSE(figures.linked_network.has_value());
  EXPECT_FALSE(figures.guild_network.has_value());
  EXPECT_FALSE(figures.online_users_by_level.has_value());
  // With no minute closed yet there are no series at all, not series without points.
  EXPECT_TRUE(latest_activity(ActivityHistory{}).empty());

  sample.users_by_level.present = true;
  sample.users_by_level.counts = {0, 2, 0, 0, 0, 1};
  sample.guild_network = GuildNetworkSection{};
  apply_live_status(figures, sample);
  // The levels pass through unchanged, the console's slot included, unlike the online count, which
  // leaves it out.
  EXPECT_EQ(figures.online_users_by_level, (std::array<std::uint64_t, 6>{0, 2, 0, 0, 0, 1}));
  ASSERT_TRUE(figures.guild_network.has_value());
  EXPECT_FALSE(figures.guild_network->users.has_value()) << "an incomplete total is null";
}

TEST(RealtimeFigures, ActivityKeepsOnlyTheNewestPoint) {
  ActivityHistory activity;
  activity.searches.add(1);
  activity.searches.roll_minute(1797588330);
  activity.searches.add(5);
  activity.searches.roll_minute(1797588390);
  // Two minutes were closed, with 1 and then 5 searches. Only the 5 comes back, as the single
  // point of the first series.
  const std::vector<MetricSeries> series = latest_activity(activity);
  ASSERT_EQ(series.size(), 3u);
  ASSERT_EQ(series[0].points.size(), 1u);
  EXPECT_EQ(series[0].points[0].value, 5.0);
  EXPECT_EQ(series[2].id, MetricId::Browses);
}

TEST(RealtimeFigures, CadenceOfTheSamplerMode) {
  // Mode 7 has no cadence of its own and falls back to the 2 seconds of mode 0. The cast to int in
  // the message prints a number where a uint8_t would print as a character.
  for (const auto& [mode, seconds] : {std::pair<std::uint8_t, std::uint64_t>{0, 2}, {1, 5}, {2, 10}, {7, 2}}) {
    EXPECT_EQ(cadence_seconds_of_mode(mode), seconds) << int(mode);
  }
}

} // namespace
} // namespace kestrum
