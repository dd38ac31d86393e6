#pragma once

// The pieces of a realtime metrics document that come from elsewhere, turned into its
// members: the server's live counters, the service's status sample (users per level,
// level names, the linked and guild networks), the activity series' last points, the
// hardware description and the cadence mode. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "admin/realtime_metrics_snapshot.hpp"
#include "observability/counters.hpp"
#include "observability/metric_series.hpp"
#include "observability/process_metrics.hpp"
#include "service/live_status_snapshot.hpp"

namespace kestrum {

// What the last status sample said of the service itself; kept between samples so the
// counters carry them when a document is built without a new sample. The online users
// are the clients: the server's own console user holds a session of the registry but
// is nobody an operator counts as online, so its Console-level sessions are left out
// (and kept, so the login peak, which counted them, leaves them out too).
struct ServiceFigures {
  std::uint64_t online_users = 0;
  std::uint64_t connected_links = 0;
  std::optional<LocalSample> local; // the share totals, when the sample read them
  std::uint64_t console_sessions = 0;

  friend bool operator==(const ServiceFigures&, const ServiceFigures&) = default;
};

[[nodiscard]] ServiceFigures service_figures_of(const LiveStatusSnapshot& sample);

// The 23 counters. `activity` null: every activity figure is 0. A `user_capacity` of 0
// is unknown: `userCapacity` is then absent.
[[nodiscard]] ServerCountersSnapshot counters_snapshot(const ActivityHistory* activity,
                                                       const ServiceFigures& service,
                                                       std::uint64_t uptime_seconds,
                                                       std::uint64_t user_capacity = 0);

// Users by level, level names and the two network summaries of `sample`.
void apply_live_status(RealtimeFigures& figures, const LiveStatusSnapshot& sample);

// The three activity series with only their newest point; empty when none holds one.
[[nodiscard]] std::vector<MetricSeries> latest_activity(const ActivityHistory& activity);

// Seconds until the next document: 5 for mode 1, 10 for mode 2, else 2.
[[nodiscard]] std::uint64_t cadence_seconds_of_mode(std::uint8_t mode) noexcept;

} // namespace kestrum
