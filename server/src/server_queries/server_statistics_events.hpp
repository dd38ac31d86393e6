#pragma once

// The server statistics queries of the registered session runtime:
//
//   ServerStats (214): the users, files and gigabytes of the network, for anyone (no session
//       needed). Users and files saturate at 2^31 - 1, the largest the reply can carry; gigabytes
//       are the bytes / 2^30, truncated. Sources: the registry's distinct users, the share
//       catalogue's totals (read_runtime_share_totals) and the linked servers' published totals. A
//       catalogue that cannot be read gives no answer and "KESTRUM_SERVER_STATS_DEGRADED snapshot",
//       never partial figures. Raises the statistics peaks.
//   UsageStats (10115): the sixteen-figure usage line, for the requesters the executor admits at
//       its row's level (dispatch/level_gate.hpp). Through a channel's route the 10115 frame is
//       followed by the notice "stats: <line>"; through a service pseudo-user that notice alone
//       answers, the service speaking as itself. A figure whose source is absent counts 0 (without
//       activity counters the traffic and search rates read 0.00 and the byte totals 0; a catalogue
//       that cannot be read counts 0 files and bytes). The rates are of the last completed minute;
//       the totals since start.
//   ClientVersionStats (10118): the logins per client program, fewest first: one 10118 per program
//       and an empty 10118; a name the session's code page cannot hold is skipped with
//       "KESTRUM_CLIENT_VERSION_STATS_DEGRADED encoding". Through a route: the title, the format
//       line, "<count>        \t <name>" per program ('?' for what the code page cannot hold) and
//       "Total: <n> items.". A failed read writes "KESTRUM_CLIENT_VERSION_STATS_DEGRADED
//       persistence" and lists none.
//
// Each completes with Completed; a requester that is gone gets the empty list.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/shared_bytes.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] SessionEventHandler run_server_stats_event;
[[nodiscard]] SessionEventHandler run_usage_stats_event;
[[nodiscard]] SessionEventHandler run_client_version_stats_event;

// The 214 frame of ServerStats (raising the peaks as it does); none, with
// "KESTRUM_SERVER_STATS_DEGRADED snapshot", when the catalogue cannot be read or the
// frame cannot be built. The runtime must outlive the awaited step.
[[nodiscard]] boost::asio::awaitable<std::optional<protocol::SharedBytes>>
server_stats_frame(const SessionRuntime& runtime);

// The two figures of 214 that the reply carries as signed 32-bit numbers: the sum,
// saturated at 2^31 - 1.
[[nodiscard]] std::int32_t saturated_stat(std::uint64_t local, std::uint64_t linked) noexcept;

} // namespace kestrum
