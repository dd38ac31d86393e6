/*
 * Records the server figures a link brings in and passes the message on whatever happens. The
 * figures are decoded, the desk's change lock is taken, the route of the origin is checked under
 * the registry lock, and the sink is called last.
 */
#include "links/inbound/server_stats_messages.hpp"

#include <optional>

#include "core/diagnostic_line.hpp"
#include "links/frames/server_figures.hpp"
#include "links/link_event_sinks.hpp"

namespace kestrum {

boost::asio::awaitable<InboundVerdict> handle_server_stats(InboundLinkContext link, bool initial,
                                                           InboundLinkMessage message) {
  const std::optional<ServerFigures> figures = decode_server_figures(message.frame, true);
  if (!figures) {
    co_return InboundVerdict::Forward; // nothing to record
  }
  // The permit lives until the coroutine returns, so the route check and the sink call both happen
  // under the same change lock. Without a permit the figures are not recorded, but still
  // forwarded.
  const std::optional<SemaphorePermit> change = co_await link.desk->change_lock().acquire();
  if (!change) {
    co_return InboundVerdict::Forward;
  }
  ServerLinkRuntime& runtime = link.desk->runtime();
  bool through_link = false;
  {
    auto guard = runtime.registry().lock();
    const std::string* route = guard->topology().route_of(message.origin);
    const LinkSession* session = guard->session(link.server_name);
    // The origin must be routed over this link, and the session must still be of this generation;
    // a link that reconnected under the same name fails the last test.
    through_link = route != nullptr && *route == link.server_name && session != nullptr &&
                   session->generation == link.generation;
  }
  // A flag of 2 is handed on as no value; a flag of 1, for example, is handed on as 1.
  const LinkStatisticsUpdate stats{.users = figures->figures[0],
                                   .files = figures->figures[1],
                                   .bytes = figures->figures[2],
                                   .third = figures->figures[3],
                                   .flag = figures->flag == 2 ? std::nullopt
                                                              : std::optional(figures->flag)};
  const std::shared_ptr<LinkInboundSink>& sink = runtime.inbound();
  // The order of the tests keeps the sink from being called for a server of another link, or when
  // there is none.
  if (!through_link || !sink ||
      !sink->apply_server_stats(message.origin, static_cast<std::int64_t>(link.generation), stats,
                                initial)) {
    DiagnosticLine("KESTRUM_SERVER_STATS_DEGRADED projection").emit();
  }
  co_return InboundVerdict::Forward;
}

} // namespace kestrum
