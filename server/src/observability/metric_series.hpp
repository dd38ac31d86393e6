#pragma once

// One measured quantity over time, as the dashboard history and the realtime metrics'
// "activity" list write it (MetricSeries; the realtime view calls its entries activity
// series):
//
//   {"id": word, "expectedCadenceSeconds": u64, "points": [MetricPoint, ...]}
//   MetricPoint: {"sampledAtUtc": "YYYY-MM-DDTHH:MM:SSZ", "value": number or null}
//
// Compact, keys in this order; "points" always written (possibly empty), oldest first;
// a value that is absent, infinite or not a number is written as null.
//
// DashboardHistoryDocument, the answer of the dashboard history: {"series": [...]}, the
// recorded series followed by the three activity series (ActivityHistory::recent_series).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_words.hpp"

namespace kestrum {

// The quantities, by their fixed numbers 0 to 12.
enum class MetricId : std::uint8_t {
  OnlineUsers,
  CommittedFiles,
  ConnectedLinks,
  CpuPercent,
  ResidentMemoryBytes,
  ReceiveBytesPerSecond,
  TransmitBytesPerSecond,
  Searches,
  Transfers,
  Browses,
  DiskReadBytesPerSecond,
  DiskWriteBytesPerSecond,
  DiskFreeBytes,
};

template <>
struct JsonWords<MetricId> {
  static constexpr std::array<std::string_view, 13> words{
      "online_users",
      "committed_files",
      "connected_links",
      "cpu_percent",
      "resident_memory_bytes",
      "receive_bytes_per_second",
      "transmit_bytes_per_second",
      "searches",
      "transfers",
      "browses",
      "disk_read_bytes_per_second",
      "disk_write_bytes_per_second",
      "disk_free_bytes",
  };
};

struct MetricPoint {
  std::string sampled_at_utc;
  std::optional<double> value;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
  static const JsonDocumentType<MetricPoint>& json_type();
};

struct MetricSeries {
  MetricId id = MetricId::OnlineUsers;
  std::uint64_t expected_cadence_seconds = 60;
  std::vector<MetricPoint> points;

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
  static const JsonDocumentType<MetricSeries>& json_type();
};

struct DashboardHistoryDocument {
  std::vector<MetricSeries> series;

  friend bool operator==(const DashboardHistoryDocument&,
                         const DashboardHistoryDocument&) = default;
  static const JsonDocumentType<DashboardHistoryDocument>& json_type();
};

} // namespace kestrum
