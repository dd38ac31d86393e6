/*
 * Serves the current metrics document as a long-lived server-sent event stream, and the dashboard
 * history as a single JSON answer. A stream request gets a response whose body is a coroutine: it
 * subscribes to the hub with its own bell, writes the current document, then loops between polling
 * the subscription, beating and sleeping. One event text at most is pending per stream, so a slow
 * reader holds up its own loop instead of building a queue here.
 */
#include "admin/live/realtime_routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/admin_event_frames.hpp"
#include "async/race.hpp"
#include "core/uuid.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

AdminResponse event_stream_response(AdminBodyStream body) {
  AdminResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.stream = std::move(body);
  return response;
}

} // namespace

std::string realtime_metrics_event(const RealtimeMetricsSnapshot& document) {
  std::string id = uuid_hyphenated(Uuid{document.epoch});
  id += ':';
  id += std::to_string(document.sequence);
  return metrics_stream_event(id, json_to_text(document));
}

asio::awaitable<void> stream_realtime_metrics_body(std::shared_ptr<RealtimeHub> hub,
                                                   AdminChunkSink& sink,
                                                   std::chrono::milliseconds heartbeat) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto bell = std::make_shared<WakeBell>(executor);
  RealtimeSubscription viewer = hub->subscribe_with(bell);
  asio::steady_timer timer(executor);
  steady_clock::time_point next_beat = steady_clock::now() + heartbeat;

  std::string text = realtime_metrics_event(*viewer.current());
  for (;;) {
    if (!text.empty()) {
      const bool written = co_await sink.write(text);
      if (!written) {
        co_return;
      }
      text.clear();
    }
    // The poll comes after each write and before each sleep, so a document published while the
    // write was suspended is picked up without waiting for the timer.
    const WatchPoll look = viewer.poll();
    if (look == WatchPoll::Gone) {
      co_return;
    }
    if (look == WatchPoll::Changed) {
      text = realtime_metrics_event(*viewer.current());
      continue;
    }
    const steady_clock::time_point now = steady_clock::now();
    if (now >= next_beat) {
      // A reader that stalled gets one beat, not the ones it missed.
      while (next_beat <= now) {
        // With a 15 s heartbeat, a beat due at 15 s and a clock at 50 s, this steps to 30, 45 and
        // 60: one beat goes out now and the next is due at 60. The heartbeat must be positive, or
        // the loop would not end.
        next_beat += heartbeat;
      }
      text = kHeartbeatComment;
      continue;
    }
    // Whichever of timer and bell finishes first ends the sleep. Its result is dropped because the
    // next turn decides afresh from the poll and the clock.
    timer.expires_at(next_beat);
    (void)co_await (timer.async_wait(asio::use_awaitable) || bell->wait());
  }
}

AdminResponse stream_realtime_metrics(std::shared_ptr<RealtimeHub> hub,
                                      std::chrono::milliseconds heartbeat) {
  // The response shares ownership of the hub, and the coroutine takes its own copy of the pointer,
  // while the sink is held by reference and must outlive the body.
  return event_stream_response([hub = std::move(hub), heartbeat](AdminChunkSink& sink) {
    return stream_realtime_metrics_body(hub, sink, heartbeat);
  });
}

AdminResponse dashboard_history(const RealtimeHub& hub) {
  return AdminResponse::json(200, json_to_text(hub.dashboard_history()));
}

AdminRouter realtime_router(std::shared_ptr<RealtimeHub> hub) {
  AdminRouter router;
  router.route("GET", "/api/v1/realtime/metrics",
               [hub](AdminRequest) -> asio::awaitable<AdminResponse> {
                 co_return stream_realtime_metrics(hub);
               });
  router.route("GET", "/api/v1/dashboard/history",
               [hub](AdminRequest) -> asio::awaitable<AdminResponse> {
                 co_return dashboard_history(*hub);
               });
  return router;
}

} // namespace kestrum
