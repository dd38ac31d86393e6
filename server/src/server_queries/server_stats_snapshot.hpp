#pragma once

// The server's figures about itself and its network in one pass: online users, shared
// files and bytes (here, and with the linked servers added), the peak user counts and
// the number of linked servers, in the record the message of the day's statistics
// placeholders read (MotdServerStatistics).
//
// Sums: users and files add the linked servers' figures as signed 32-bit numbers and
// count a negative sum as 0; bytes add as signed 64-bit numbers, 0 when negative.
// `max_users` is the peak-user counter (read_shared_counter: the most users online here
// at once, first raised to the users counted now), 0 without one; `max_users_total` adds
// the third figure each linked server reports (negative counts 0) and saturates. A
// Kestrum peer reports its user limit there (link_stats_payload), not a peak.
// The local files and bytes come from the share catalogue on its pool
// (read_runtime_share_totals; 0 when the read fails; a session with more duplicates than
// files counts 0). Building it raises the peaks of users (here and in the network),
// files and bytes.
//
// Never fails; the runtime must outlive the awaited step. Thread-safe.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "delivery/directory/user_directory.hpp"
#include "shares/catalogue/share_query_rows.hpp"
#include "texts/server_motd.hpp"

namespace kestrum {

struct SessionRuntime;

// The share catalogue's visible files and bytes (read_share_totals on the share
// runtime's pool): zeros when the run keeps no catalogue, none when the read fails.
[[nodiscard]] boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_runtime_share_totals(const SessionRuntime& runtime);

// The sums above from the local figures, the linked servers' totals and the peak counter
// (`maxusers`, -1 without one).
[[nodiscard]] MotdServerStatistics combine_server_stats(std::uint64_t users_local,
                                                        std::uint64_t files_local,
                                                        std::uint64_t bytes_local,
                                                        const LinkShareTotals& linked,
                                                        std::int64_t maxusers,
                                                        std::uint64_t servers);

[[nodiscard]] boost::asio::awaitable<MotdServerStatistics>
build_server_stats(const SessionRuntime& runtime);

} // namespace kestrum
