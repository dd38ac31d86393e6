/*
 * Builds the server and network figures for the message of the day, and provides the share
 * catalogue read that other statistics queries can use too. Local figures are gathered first, then
 * the linked servers' sums and the peak counter, and a function without I/O combines them. The
 * combined figures are recorded as peaks before they are returned. The order matters for the user
 * peak, which is raised before the counter is read.
 */
#include "server_queries/server_stats_snapshot.hpp"

#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "observability/counters.hpp"
#include "registry/session_registry.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {
namespace {

// Turns a negative signed value into 0 before the change to unsigned, which would otherwise make
// -1 a huge number.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A local figure plus a linked one, both as signed 32-bit numbers (wrapping), as the
// linked servers' figures are kept.
std::uint64_t add_as_32_bit(std::uint64_t local, std::uint32_t linked) {
  // The local figure keeps only its low 32 bits and the addition wraps: 2147483647 + 1 becomes
  // -2147483648, which is returned as 0, while 2^32 + 5 local and 10 linked give 15.
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(local) + linked);
  return non_negative(sum);
}

boost::asio::awaitable<std::uint64_t> linked_server_count(const SessionRuntime& runtime) {
  const std::shared_ptr<LinkQueryService> links = link_query_service(runtime);
  if (!links) {
    co_return 0;
  }
  // Counts every reported server, whether linked directly or through another.
  const std::vector<LinkedServerReport> servers = co_await links->linked_servers();
  co_return servers.size();
}

} // namespace

boost::asio::awaitable<std::optional<ShareVisibleTotals>>
read_runtime_share_totals(const SessionRuntime& runtime) {
  // A run without shares, or without a pool to read them on, is a success with zeros, so callers
  // do not take it for a failed read.
  if (!runtime.shares || runtime.shares->runtime.pool == nullptr) {
    co_return ShareVisibleTotals{};
  }
  const std::expected<ShareVisibleTotals, ShareError> totals =
      co_await read_share_totals(runtime.shares->runtime.storage, *runtime.shares->runtime.pool);
  // The error itself is dropped; callers learn only that there are no figures.
  if (!totals) {
    co_return std::nullopt;
  }
  co_return *totals;
}

MotdServerStatistics combine_server_stats(std::uint64_t users_local, std::uint64_t files_local,
                                          std::uint64_t bytes_local, const LinkShareTotals& linked,
                                          std::int64_t maxusers, std::uint64_t servers) {
  MotdServerStatistics stats;
  stats.users_local = users_local;
  stats.files_local = files_local;
  stats.bytes_local = bytes_local;
  stats.users = add_as_32_bit(users_local, linked.users);
  stats.files = add_as_32_bit(files_local, linked.files);
  // Clamped before the cast, so a very large local figure stays positive and does not turn
  // negative as a signed number.
  const std::int64_t local_bytes = bytes_local > static_cast<std::uint64_t>(
                                                     std::numeric_limits<std::int64_t>::max())
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(bytes_local);
  // Read as signed, so a linked sum can be negative and lower the total: 100 local and -300 linked
  // give -200, stored as 0.
  const auto linked_bytes = static_cast<std::int64_t>(linked.bytes);
  std::int64_t bytes = 0;
  // The builtin reports overflow instead of running into undefined signed arithmetic; two large
  // positive figures then end at 2^63 - 1.
  if (__builtin_add_overflow(local_bytes, linked_bytes, &bytes)) {
    bytes = linked_bytes < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  stats.bytes = non_negative(bytes);
  // A missing peak counter (-1) counts as 0; the sum saturates instead of wrapping.
  const std::uint64_t own_peak = non_negative(maxusers);
  // Taken as a signed 32-bit number, so a linked figure of 4294967295 reads as -1 and adds
  // nothing.
  const std::uint64_t linked_peak = non_negative(static_cast<std::int32_t>(linked.third));
  stats.max_users = own_peak;
  // The room left above the linked peak is compared first, because testing the sum itself would
  // come after it had wrapped.
  stats.max_users_total = own_peak > std::numeric_limits<std::uint64_t>::max() - linked_peak
                             ? std::numeric_limits<std::uint64_t>::max()
                             : own_peak + linked_peak;
  stats.servers = servers;
  return stats;
}

boost::asio::awaitable<MotdServerStatistics> build_server_stats(const SessionRuntime& runtime) {
  const std::uint64_t users_local = runtime.registry ? runtime.registry->distinct_user_count() : 0;
  // The users counted now are a peak already: a login's greeting is built before the
  // login itself raises the peak, and must not read a peak below the users it counts.
  if (runtime.activity) {
    runtime.activity->raise_local_users_peak(users_local);
  }
  // A failed read becomes zeros here, so the message still gets its other figures.
  const ShareVisibleTotals local =
      (co_await read_runtime_share_totals(runtime)).value_or(ShareVisibleTotals{});
  const LinkShareTotals linked =
      runtime.user_directory ? runtime.user_directory->sum_link_share_totals() : LinkShareTotals{};
  // Must stay after the raise above, or the counter could be below the users just counted.
  const std::int64_t maxusers = read_shared_counter(runtime);
  const std::uint64_t servers = co_await linked_server_count(runtime);
  const MotdServerStatistics stats =
      combine_server_stats(users_local, local.files, local.bytes, linked, maxusers, servers);
  // Records the combined figures, so the network peaks follow the same 32-bit and saturation rules
  // as the returned record.
  record_stats_peaks(runtime,
                     StatisticsFigures{.local = {stats.files_local, stats.bytes_local},
                                       .network = {stats.users, stats.files, stats.bytes}});
  co_return stats;
}

} // namespace kestrum
