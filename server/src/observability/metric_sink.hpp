#pragma once

// The port through which completed minutes reach the metric store. The process metrics
// supervisor lives below the store (metrics/), so it sees only this interface; the
// metric worker's handle implements it and the serve body hands a clone of that handle
// to the supervisor.
//
// MetricError is one byte; its texts are fixed and are passed on unchanged by the
// process metrics errors 0 to 4 and the serve body's end lines.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kestrum {

enum class MetricError : std::uint8_t {
  QueueClosed = 0,      // "metric command queue is closed"
  DatabaseBusy = 1,     // "metric database is busy"
  ConstraintFailed = 2, // "metric constraint failed"
  StorageFailed = 3,    // "metric storage failed"
  TaskFailed = 4,       // "metric worker task failed"
};

[[nodiscard]] std::string error_text(MetricError error);
// The variant name, e.g. `QueueClosed`.
[[nodiscard]] std::string error_debug(MetricError error);

// The eleven KPI figures of one minute; each is absent when its source gave none.
struct MinuteKpis {
  std::optional<double> online_users;
  std::optional<double> committed_files;
  std::optional<double> connected_links;
  std::optional<double> receive_bytes_per_second;
  std::optional<double> transmit_bytes_per_second;
  std::optional<std::uint64_t> searches;
  std::optional<std::uint64_t> transfers;
  std::optional<std::uint64_t> browses;
  std::optional<double> disk_read_bytes_per_second;
  std::optional<double> disk_write_bytes_per_second;
  std::optional<std::uint64_t> disk_free_bytes;

  friend bool operator==(const MinuteKpis&, const MinuteKpis&) = default;
};

// One completed minute as the sampler hands it over. The KPI figures are absent when no
// KPI source answered in time.
struct CompletedMinuteSample {
  MinuteKpis kpis;
  // Wall-clock Unix seconds inside the minute after the completed one.
  std::int64_t sampled_at = 0;
  double cpu_percent = 0.0;
  std::uint64_t resident_memory_bytes = 0;

  friend bool operator==(const CompletedMinuteSample&, const CompletedMinuteSample&) = default;
};

struct MinuteInsertOutcome {
  enum class Kind : std::uint8_t { Inserted, Duplicate };
  Kind kind = Kind::Inserted;
  std::int64_t bucket_start = 0; // Unix seconds, a multiple of 60

  friend bool operator==(const MinuteInsertOutcome&, const MinuteInsertOutcome&) = default;
};

using MinuteInsertResult = std::expected<MinuteInsertOutcome, MetricError>;

class MetricSink {
public:
  virtual ~MetricSink() = default;
  // Stores one completed minute; waits for room in the store's queue and for its answer.
  [[nodiscard]] virtual boost::asio::awaitable<MinuteInsertResult>
  record_minute(CompletedMinuteSample sample) const = 0;
};

} // namespace kestrum
