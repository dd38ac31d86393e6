#pragma once

// The realtime routes, behind the administration authentication like every /api/ route:
//
//   GET /api/v1/realtime/metrics   server-sent events: the latest document at once as a
//                                  "metrics" event (id "<epoch>:<sequence>", retry
//                                  2000 ms), then one per published document; while
//                                  none comes, ": heartbeat" every 15 s (counted from
//                                  the start, missed beats skipped, never bursted). The
//                                  stream ends when the publisher ends or the client
//                                  goes, which releases its subscription.
//   GET /api/v1/dashboard/history  200, the day's KPI series and the activity series.
//
// The stream does not read Last-Event-ID: a reconnecting client simply gets the latest
// document.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "admin/live/realtime_hub.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kLiveStreamHeartbeat{15};

// The text of the "metrics" event of `document`.
[[nodiscard]] std::string realtime_metrics_event(const RealtimeMetricsSnapshot& document);

// The body of one metrics stream.
[[nodiscard]] boost::asio::awaitable<void>
stream_realtime_metrics_body(std::shared_ptr<RealtimeHub> hub, AdminChunkSink& sink,
                             std::chrono::milliseconds heartbeat);

[[nodiscard]] AdminResponse stream_realtime_metrics(
    std::shared_ptr<RealtimeHub> hub,
    std::chrono::milliseconds heartbeat = std::chrono::milliseconds(kLiveStreamHeartbeat));
[[nodiscard]] AdminResponse dashboard_history(const RealtimeHub& hub);

[[nodiscard]] AdminRouter realtime_router(std::shared_ptr<RealtimeHub> hub);

} // namespace kestrum
