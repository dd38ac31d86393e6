#pragma once

// The extended report port: whoever connects gets one report of this server and its
// network (links/extended_report.hpp) in CP932, and the connection is closed; nothing
// the client sends is read.
//
// run_extended_report_listener binds as the OpenNap listener does (SO_REUSEADDR,
// IPv6-only IPv6 sockets, backlog 1024); a failed bind writes
// "KESTRUM_EXTENDED_REPORT_DEGRADED bind address=<address> error=<text>" and ends the
// task. Then, until the stop watch holds true or is closed, each accepted connection is
// served in turn: the rows are asked of the provider and rendered with the presentation
// option (hide small servers and hubs); a report that CP932 cannot hold writes
// "KESTRUM_EXTENDED_REPORT_DEGRADED encode" and the connection is closed unsent;
// otherwise a task of its own serves it (serve_extended_report) and the next connection
// is taken at once, so a slow reader holds up nobody. A failed accept is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "links/extended_report.hpp"

namespace kestrum {

// How long a served connection stays open after its report was written.
inline constexpr std::chrono::seconds kExtendedReportGrace{2};

// One accepted connection and the report it gets; `stop` is the service's shutdown watch
// (null: no shutdown cuts the grace short).
struct ExtendedReportResponse {
  boost::asio::ip::tcp::socket socket;
  std::string report; // CP932 bytes
  std::shared_ptr<WatchValue<bool>> stop;
};

// Writes the whole report (within 30 seconds; a write error or the limit ends the
// connection at once, silently), then keeps the connection open for kExtendedReportGrace
// so the peer can read it, or until the shutdown watch changes, and closes it. Reads
// nothing; an empty report is a grace alone.
boost::asio::awaitable<void> serve_extended_report(ExtendedReportResponse response);

// Gathers the rows of one report; called once per connection.
using ExtendedReportProvider =
    std::function<boost::asio::awaitable<std::vector<ExtendedReportRow>>()>;

boost::asio::awaitable<void>
run_extended_report_listener(boost::asio::ip::tcp::endpoint bind_address,
                             ExtendedReportProvider provider, bool hide_small_or_hub,
                             std::shared_ptr<WatchValue<bool>> stop);

// One listener task per endpoint, in endpoint order; as many handles as endpoints.
[[nodiscard]] std::vector<TaskHandle<void>>
spawn_extended_report_tasks(const boost::asio::any_io_executor& executor,
                            const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                            bool hide_small_or_hub, const ExtendedReportProvider& provider,
                            const std::shared_ptr<WatchValue<bool>>& stop);

} // namespace kestrum
