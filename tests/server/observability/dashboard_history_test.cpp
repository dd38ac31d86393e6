#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "observability/counters.hpp"
#include "observability/metric_series.hpp"
#include "observability/server_counters_snapshot.hpp"

namespace kestrum {
namespace {

TEST(DashboardHistory, AFreshServerStillListsTheThreeActivitySeries) {
  const ActivityHistory fresh;
  const auto activity = fresh.recent_series();
  EXPECT_EQ(json_to_text(DashboardHistoryDocument{{activity.begin(), activity.end()}}),
            R"({"series":[{"id":"searches","expectedCadenceSeconds":60,"points":[]},)"
            R"({"id":"transfers","expectedCadenceSeconds":60,"points":[]},)"
            R"({"id":"browses","expectedCadenceSeconds":60,"points":[]}]})");
}

TEST(DashboardHistory, HeldMinutesAfterTheRecordedSeries) {
  ActivityHistory history;
  history.searches.add(3);
  history.searches.roll_minute(1'766'059'230); // 2025-12-18T12:00:30Z
  history.searches.add(std::numeric_limits<std::uint64_t>::max());
  history.searches.roll_minute(1'766'059'260);
  history.browses.roll_minute(1'766'059'260);
  DashboardHistoryDocument document;
  document.series.push_back(
      MetricSeries{MetricId::CpuPercent,
                   5,
                   {{"2025-12-18T12:00:00Z", 0.25},
                    {"2025-12-18T12:00:05Z", std::numeric_limits<double>::infinity()},
                    {"2025-12-18T12:00:10Z", std::nullopt}}});
  const auto activity = history.recent_series();
  document.series.insert(document.series.end(), activity.begin(), activity.end());
  EXPECT_EQ(json_to_text(document),
            R"({"series":[{"id":"cpu_percent","expectedCadenceSeconds":5,"points":[)"
            R"({"sampledAtUtc":"2025-12-18T12:00:00Z","value":0.25},)"
            R"({"sampledAtUtc":"2025-12-18T12:00:05Z","value":null},)"
            R"({"sampledAtUtc":"2025-12-18T12:00:10Z","value":null}]},)"
            R"({"id":"searches","expectedCadenceSeconds":60,"points":[)"
            R"({"sampledAtUtc":"2025-12-18T11:59:00Z","value":3.0},)"
            R"({"sampledAtUtc":"2025-12-18T12:00:00Z","value":1.8446744073709552e19}]},)"
            R"({"id":"transfers","expectedCadenceSeconds":60,"points":[]},)"
            R"({"id":"browses","expectedCadenceSeconds":60,"points":[)"
            R"({"sampledAtUtc":"2025-12-18T12:00:00Z","value":0.0}]}]})");
}

TEST(DashboardHistory, CountersAlwaysWriteTheirTwentyThreeKeys) {
  ServerCountersSnapshot counters;
  counters.online_users = 2;
  counters.received_bytes_since_start = std::numeric_limits<std::uint64_t>::max();
  counters.uptime_seconds = 61;
  EXPECT_EQ(json_to_text(counters),
            R"({"onlineUsers":2,"userCapacity":null,"committedFiles":0,"committedBytes":null,)"
            R"("connectedLinks":0,"receivedBytesSinceStart":18446744073709551615,)"
            R"("transmittedBytesSinceStart":0,"onlineUsersPeak":0,"committedFilesPeak":0,)"
            R"("receivedBytesLastMinute":0,"transmittedBytesLastMinute":0,)"
            R"("loginsLastMinute":0,"searchesLastMinute":0,"browsesLastMinute":0,)"
            R"("transfersLastMinute":0,"loginsLastDay":0,"searchesLastDay":0,)"
            R"("browsesLastDay":0,"transfersLastDay":0,"loginsSinceStart":0,)"
            R"("searchesSinceStart":0,"transfersSinceStart":0,"uptimeSeconds":61})");
}

} // namespace
} // namespace kestrum
