#include "admin/realtime_metrics_snapshot.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "server/support/json_test_support.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::uint8_t, 16> kEpoch{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                              0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0x0f, 0xff};

constexpr std::string_view kZeroCounters =
    R"({"onlineUsers":0,"userCapacity":null,"committedFiles":0,"committedBytes":null,)"
    R"("connectedLinks":0,"receivedBytesSinceStart":0,"transmittedBytesSinceStart":0,)"
    R"("onlineUsersPeak":0,"committedFilesPeak":0,"receivedBytesLastMinute":0,)"
    R"("transmittedBytesLastMinute":0,"loginsLastMinute":0,"searchesLastMinute":0,)"
    R"("browsesLastMinute":0,"transfersLastMinute":0,"loginsLastDay":0,"searchesLastDay":0,)"
    R"("browsesLastDay":0,"transfersLastDay":0,"loginsSinceStart":0,"searchesSinceStart":0,)"
    R"("transfersSinceStart":0,"uptimeSeconds":0})";

// The document a hub places before its first sample.
RealtimeMetricsSnapshot initializing_snapshot() {
  RealtimeMetricsSnapshot snapshot;
  snapshot.epoch = kEpoch;
  snapshot.snapshot.process.cpu_percent =
      ProcessReading<double>::of(MetricReading<double>::unsupported(kReasonInitializing));
  snapshot.snapshot.process.resident_memory_bytes = ProcessReading<std::uint64_t>::of(
      MetricReading<std::uint64_t>::unsupported(kReasonInitializing));
  snapshot.snapshot.sampled_at_utc = "2026-01-02T03:04:05Z";
  return snapshot;
}

TEST(RealtimeMetricsSnapshot, TheFirstDocumentLeavesOutWhatIsAbsent) {
  EXPECT_EQ(json_to_text(initializing_snapshot()),
            R"({"epoch":"01234567-89ab-cdef-4000-800000000fff","sequence":0,)"
            R"("expectedCadenceSeconds":2,"snapshot":{"counters":)" +
                std::string(kZeroCounters) +
                R"(,"process":{"cpuPercent":{"status":"unsupported","value":null,)"
                R"("reason":"initializing"},"residentMemoryBytes":{"status":"unsupported",)"
                R"("value":null,"reason":"initializing"}},"receiveBytesPerSecond":0,)"
                R"("transmitBytesPerSecond":0,"disk":{"readBytesPerSecond":null,)"
                R"("writeBytesPerSecond":null,"freeBytes":null,"totalBytes":null},)"
                R"("sampledAtUtc":"2026-01-02T03:04:05Z"}})");
}

TEST(RealtimeMetricsSnapshot, AFullSampleInItsOrder) {
  RealtimeMetricsSnapshot snapshot = initializing_snapshot();
  snapshot.sequence = 18446744073709551615U;
  snapshot.expected_cadence_seconds = 10;
  RealtimeFigures& figures = snapshot.snapshot;
  figures.hardware = HardwareDescription{"CPU \"X\"", 3600, 17179869184};
  figures.online_users_by_level = std::array<std::uint64_t, 6>{1, 2, 3, 4, 5, 6};
  figures.online_user_level_names =
      std::array<std::string, 6>{"Leech", "User", "Mod", "Admin", "Elite", "Console"};
  figures.activity = {
      MetricSeries{MetricId::Searches, 60, {MetricPoint{"2026-01-02T03:03:00Z", 4.0}}},
      MetricSeries{MetricId::Transfers, 60, {}},
      MetricSeries{MetricId::Browses, 60, {MetricPoint{"2026-01-02T03:03:00Z", std::nullopt}}}};
  figures.counters.user_capacity = 100;
  figures.counters.uptime_seconds = 9;
  figures.process.cpu_percent = ProcessReading<double>::current(std::nan(""));
  figures.process.resident_memory_bytes =
      ProcessReading<std::uint64_t>::of(MetricReading<std::uint64_t>::stale(1024));
  figures.receive_bytes_per_second = 7;
  figures.disk = DiskMetrics{1, std::nullopt, 3, 4};
  figures.guild_network = NetworkTotals{
      2,  10,           std::nullopt,
      30, std::nullopt, 11,
      12, 13,           {NetworkShare{"here", 4, true}, NetworkShare{"there", 6, false}}};
  figures.linked_network = NetworkTotals{0,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         {}};
  const std::string text = json_to_text(snapshot);
  EXPECT_EQ(text,
            R"({"epoch":"01234567-89ab-cdef-4000-800000000fff","sequence":18446744073709551615,)"
            R"("expectedCadenceSeconds":10,"snapshot":{"hardware":{"cpuName":"CPU \"X\"",)"
            R"("cpuFrequencyMhz":3600,"totalMemoryBytes":17179869184},)"
            R"("onlineUsersByLevel":[1,2,3,4,5,6],)"
            R"("onlineUserLevelNames":["Leech","User","Mod","Admin","Elite","Console"],)"
            R"("activity":[{"id":"searches","expectedCadenceSeconds":60,"points":)"
            R"([{"sampledAtUtc":"2026-01-02T03:03:00Z","value":4.0}]},)"
            R"({"id":"transfers","expectedCadenceSeconds":60,"points":[]},)"
            R"({"id":"browses","expectedCadenceSeconds":60,"points":)"
            R"([{"sampledAtUtc":"2026-01-02T03:03:00Z","value":null}]}],)"
            R"("counters":{"onlineUsers":0,"userCapacity":100,)" +
                std::string(kZeroCounters.substr(kZeroCounters.find("\"committedFiles\""),
                                                 kZeroCounters.find("\"uptimeSeconds\"") -
                                                     kZeroCounters.find("\"committedFiles\""))) +
                R"("uptimeSeconds":9},)"
                R"("process":{"cpuPercent":{"status":"current","value":null},)"
                R"("residentMemoryBytes":{"status":"stale","value":1024}},)"
                R"("receiveBytesPerSecond":7,"transmitBytesPerSecond":0,)"
                R"("disk":{"readBytesPerSecond":1,"writeBytesPerSecond":null,"freeBytes":3,)"
                R"("totalBytes":4},)"
                R"("linkedNetwork":{"servers":0,"users":null,"files":null,"bytes":null,)"
                R"("capacity":null,"usersPeak":null,"filesPeak":null,"bytesPeak":null,)"
                R"("shares":[]},)"
                R"("guildNetwork":{"servers":2,"users":10,"files":null,"bytes":30,"capacity":null,)"
                R"("usersPeak":11,"filesPeak":12,"bytesPeak":13,"shares":)"
                R"([{"name":"here","users":4,"local":true},{"name":"there","users":6,)"
                R"("local":false}]},)"
                R"("sampledAtUtc":"2026-01-02T03:04:05Z"}})");

  // The text reads back into the same document.
  auto read = json_from_text<RealtimeMetricsSnapshot>(text);
  ASSERT_TRUE(read) << error_text(read.error());
  snapshot.snapshot.process.cpu_percent.value.reset();
  EXPECT_EQ(*read, snapshot);
}

TEST(RealtimeMetricsSnapshot, ReadingsOfTheSampler) {
  EXPECT_EQ(json_to_text(ProcessReading<double>::of(MetricReading<double>::current(12.5))),
            R"({"status":"current","value":12.5})");
  EXPECT_EQ(json_to_text(ProcessReading<double>::unsupported(
                std::numeric_limits<double>::infinity(), kReasonCpuNonFinite)),
            R"({"status":"unsupported","value":null,"reason":"cpu_non_finite"})");
  EXPECT_EQ(json_to_text(ProcessReading<std::uint64_t>::unsupported(5, "x")),
            R"({"status":"unsupported","value":5,"reason":"x"})");
}

TEST(RealtimeMetricsSnapshot, EpochText) {
  using testing::read_from_text;
  using testing::without_position;
  using Epoch = std::array<std::uint8_t, 16>;
  const auto read_epoch = [](std::string_view text) {
    return without_position(read_from_text<Epoch, JsonUuidCodec>(text));
  };
  EXPECT_EQ(read_epoch(R"("01234567-89AB-cdef-4000-800000000FFF")"),
            R"(ok "01234567-89ab-cdef-4000-800000000fff")");
  EXPECT_EQ(read_epoch(R"("0123456789ab-cdef-4000-800000000fff")"),
            R"(invalid value: string "0123456789ab-cdef-4000-800000000fff", expected a UUID)");
  EXPECT_EQ(read_epoch(R"("01234567-89ab-cdef-4000_800000000fff")"),
            R"(invalid value: string "01234567-89ab-cdef-4000_800000000fff", expected a UUID)");
  EXPECT_EQ(read_epoch("16"), "invalid type: integer `16`, expected a UUID");
}

} // namespace
} // namespace kestrum
