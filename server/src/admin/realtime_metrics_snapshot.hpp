#pragma once

// RealtimeMetricsSnapshot: the document the realtime metrics stream sends as the data of
// each "metrics" event, and the events socket as the payload of its "metrics" frames.
// Written only, compact, keys in the order below.
//
//   epoch                   the publishing run: 16 bytes as 8-4-4-4-12 lower-case hex
//   sequence                u64
//   expectedCadenceSeconds  u64
//   snapshot
//     hardware              {cpuName, cpuFrequencyMhz, totalMemoryBytes}   left out when absent
//     onlineUsersByLevel    [6 x u64], Leech .. Console                   left out when absent
//     onlineUserLevelNames  [6 x string]                                  left out when absent
//     activity              [MetricSeries]                                left out when empty
//     counters              ServerCountersSnapshot
//     process               {cpuPercent: reading of a number,
//                            residentMemoryBytes: reading of an integer}
//     receiveBytesPerSecond, transmitBytesPerSecond   u64
//     disk                  {readBytesPerSecond, writeBytesPerSecond, freeBytes,
//                            totalBytes}, each u64 or null
//     linkedNetwork, guildNetwork   NetworkTotals                         left out when absent
//     sampledAtUtc          string, written as the sampler gave it
//
// A reading (ProcessReading) is {"status": "current" | "stale", "value": v} or
// {"status": "unsupported", "value": v or null, "reason": text}. A number that is not
// finite is written as null. NetworkTotals: servers (u64), users, files, bytes,
// capacity, usersPeak, filesPeak, bytesPeak (u64 or null), shares (always an array of
// {name, users, local}).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "observability/metric_series.hpp"
#include "observability/process_metrics.hpp"
#include "observability/server_counters_snapshot.hpp"
#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum {

enum class ProcessReadingStatus : std::uint8_t { Current, Stale, Unsupported };

template <>
struct JsonWords<ProcessReadingStatus> {
  static constexpr std::array<std::string_view, 3> words{"current", "stale", "unsupported"};
};

// `reason` is present exactly for Unsupported; build readings with the helpers.
template <class T>
struct ProcessReading {
  ProcessReadingStatus status = ProcessReadingStatus::Unsupported;
  std::optional<T> value;
  std::optional<std::string> reason;

  [[nodiscard]] static ProcessReading current(T value) {
    return {ProcessReadingStatus::Current, value, std::nullopt};
  }
  [[nodiscard]] static ProcessReading stale(T value) {
    return {ProcessReadingStatus::Stale, value, std::nullopt};
  }
  [[nodiscard]] static ProcessReading unsupported(std::optional<T> value, std::string_view reason) {
    return {ProcessReadingStatus::Unsupported, value, std::string(reason)};
  }
  // The document of a sampler's reading (an unsupported one carries no value).
  [[nodiscard]] static ProcessReading of(const MetricReading<T>& reading) {
    switch (reading.state) {
    case MetricReading<T>::State::Current:
      return current(reading.value);
    case MetricReading<T>::State::Stale:
      return stale(reading.value);
    case MetricReading<T>::State::Unsupported:
      break;
    }
    return unsupported(std::nullopt, reading.reason);
  }

  friend bool operator==(const ProcessReading&, const ProcessReading&) = default;
  static const JsonDocumentType<ProcessReading>& json_type() {
    using D = ProcessReading;
    static const JsonDocumentType<D> type("ProcessReading", JsonUnknownKeys::Reject,
                                          {
                                              json_field<&D::status>("status"),
                                              json_field<&D::value>("value"),
                                              json_field<&D::reason>("reason").omit_when_absent(),
                                          });
    return type;
  }
};

struct ProcessMetrics {
  ProcessReading<double> cpu_percent;
  ProcessReading<std::uint64_t> resident_memory_bytes;

  friend bool operator==(const ProcessMetrics&, const ProcessMetrics&) = default;
  static const JsonDocumentType<ProcessMetrics>& json_type();
};

struct DiskMetrics {
  std::optional<std::uint64_t> read_bytes_per_second;
  std::optional<std::uint64_t> write_bytes_per_second;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;

  friend bool operator==(const DiskMetrics&, const DiskMetrics&) = default;
  static const JsonDocumentType<DiskMetrics>& json_type();
};

struct NetworkShare {
  std::string name;
  std::uint64_t users = 0;
  bool local = false; // this server's own entry

  friend bool operator==(const NetworkShare&, const NetworkShare&) = default;
  static const JsonDocumentType<NetworkShare>& json_type();
};

struct NetworkTotals {
  std::uint64_t servers = 0;
  std::optional<std::uint64_t> users;
  std::optional<std::uint64_t> files;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint64_t> users_peak;
  std::optional<std::uint64_t> files_peak;
  std::optional<std::uint64_t> bytes_peak;
  std::vector<NetworkShare> shares;

  friend bool operator==(const NetworkTotals&, const NetworkTotals&) = default;
  static const JsonDocumentType<NetworkTotals>& json_type();
};

// The "snapshot" object.
struct RealtimeFigures {
  std::optional<HardwareDescription> hardware;
  std::optional<std::array<std::uint64_t, 6>> online_users_by_level;
  std::optional<std::array<std::string, 6>> online_user_level_names;
  std::vector<MetricSeries> activity;
  ServerCountersSnapshot counters;
  ProcessMetrics process;
  std::uint64_t receive_bytes_per_second = 0;
  std::uint64_t transmit_bytes_per_second = 0;
  DiskMetrics disk;
  std::optional<NetworkTotals> linked_network;
  std::optional<NetworkTotals> guild_network;
  std::string sampled_at_utc;

  friend bool operator==(const RealtimeFigures&, const RealtimeFigures&) = default;
  static const JsonDocumentType<RealtimeFigures>& json_type();
};

// A UUID-shaped identifier: 16 bytes written as 36 characters, 8-4-4-4-12 lower-case
// hexadecimal digits; read back from that form (either letter case).
struct JsonUuidCodec {
  static JsonResult read(JsonTextReader& in, std::array<std::uint8_t, 16>& out);
  static JsonResult read(const JsonValue& in, std::array<std::uint8_t, 16>& out);
  static void write(std::string& out, const std::array<std::uint8_t, 16>& value);
  static JsonValue to_value(const std::array<std::uint8_t, 16>& value);
};

struct RealtimeMetricsSnapshot {
  std::array<std::uint8_t, 16> epoch{};
  std::uint64_t sequence = 0;
  std::uint64_t expected_cadence_seconds = 2;
  RealtimeFigures snapshot;

  friend bool operator==(const RealtimeMetricsSnapshot&, const RealtimeMetricsSnapshot&) = default;
  static const JsonDocumentType<RealtimeMetricsSnapshot>& json_type();
};

} // namespace kestrum
