/*
 * Answers three statistics queries as coroutines, each ending in a completed event that carries
 * reply frames, or none when there is nothing to send. Two of them gather the same local and
 * linked share totals through one helper, and both pass those totals on to raise the statistics
 * peaks. They differ on an unreadable catalogue: one withholds its answer, the other counts zeros.
 * The third lists logins per client program, as frames for a plain session or as text lines when
 * the event has a notice route.
 */
#include "server_queries/server_statistics_events.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/login_auth.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "observability/counters.hpp"
#include "protocol/session/server_statistics.hpp"
#include "protocol/frames/session_text.hpp"
#include "registry/session_registry.hpp"
#include "runtime/event_reply.hpp"
#include "runtime/link_query_service.hpp"
#include "runtime/session_runtime.hpp"
#include "server_queries/server_query_replies.hpp"
#include "server_queries/server_stats_snapshot.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The network's share figures: the local ones and the linked servers' sums.
struct NetworkShareTotals {
  // Each figure starts at 0 and stays there when its source is absent, so the sums below need no
  // check for a missing registry or directory.
  std::uint64_t local_users = 0;
  std::uint64_t local_files = 0;
  std::uint64_t local_bytes = 0;
  LinkShareTotals linked;
  bool local_read = true; // false: the catalogue could not be read, its figures count 0

  // Local plus linked bytes, used for the reply, the network peak and the gigabyte figure alike,
  // so the three rest on one sum.
  [[nodiscard]] std::uint64_t bytes() const noexcept { return local_bytes + linked.bytes; }
  [[nodiscard]] std::int64_t gigabytes() const noexcept {
    // Integer division drops the remainder: 5368709119 bytes, one short of 5 x 2^30, gives 4.
    return static_cast<std::int64_t>(bytes()) / (std::int64_t{1} << 30);
  }
};

boost::asio::awaitable<NetworkShareTotals> gather_share_totals(const SessionRuntime& runtime) {
  // The catalogue read is the one step here that can suspend. The registry and the directory are
  // read after it with no suspension between them, so the user count is not left to age while the
  // catalogue answers.
  const std::optional<ShareVisibleTotals> local = co_await read_runtime_share_totals(runtime);
  NetworkShareTotals totals;
  if (runtime.registry) {
    totals.local_users = runtime.registry->distinct_user_count();
  }
  // Keeps a failed read apart from a catalogue that holds nothing: both leave the files and bytes
  // at 0, but only the failure clears the flag. A run without a catalogue yields zeros and counts
  // as read.
  totals.local_read = local.has_value();
  totals.local_files = local ? local->files : 0;
  totals.local_bytes = local ? local->bytes : 0;
  if (runtime.user_directory) {
    totals.linked = runtime.user_directory->sum_link_share_totals();
  }
  co_return totals;
}

// Hands over the local files and bytes as they are, but the network's users and files clamped as
// in the replies, so a recorded network peak cannot exceed what a reply can show.
void raise_peaks(const SessionRuntime& runtime, const NetworkShareTotals& totals) {
  record_stats_peaks(
      runtime,
      StatisticsFigures{
          .local = {totals.local_files, totals.local_bytes},
          .network = {
              static_cast<std::uint64_t>(saturated_stat(totals.local_users, totals.linked.users)),
              static_cast<std::uint64_t>(saturated_stat(totals.local_files, totals.linked.files)),
              totals.bytes()}});
}

boost::asio::awaitable<std::uint64_t> directly_linked_servers(const SessionRuntime& runtime) {
  // Holding the shared pointer in the coroutine keeps the service alive while its answer is
  // awaited.
  const std::shared_ptr<LinkQueryService> links = link_query_service(runtime);
  if (!links) {
    co_return 0;
  }
  std::uint64_t direct = 0;
  for (const LinkedServerReport& server : co_await links->linked_servers()) {
    // A report with an empty `via` is a server linked to this one without another between. With
    // three reports of which one names a `via`, the result is 2.
    direct += server.via.empty() ? 1 : 0;
  }
  co_return direct;
}

boost::asio::awaitable<std::uint64_t> present_registered_users(const SessionRuntime& runtime) {
  if (!runtime.login_authority) {
    co_return 0;
  }
  // The bound is exclusive, so accounts at Console level are left out. A failed count is answered
  // as 0, just as a missing login authority is, and writes no diagnostic here.
  const auto counted = co_await runtime.login_authority->count_accounts_below_level(UserLevel::Console);
  co_return counted ? *counted : 0;
}

} // namespace

std::int32_t saturated_stat(std::uint64_t local, std::uint64_t linked) noexcept {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Each operand is tested before the addition, so the 64-bit sum cannot wrap: two operands that
  // pass add up to at most 2^32 - 2. With 2147483000 local and 1000 linked both pass, the sum is
  // 2147484000, and the next line cuts it to 2147483647.
  const std::uint64_t sum = local > kMost || linked > kMost ? kMost : local + linked;
  return static_cast<std::int32_t>(sum > kMost ? kMost : sum);
}

boost::asio::awaitable<std::optional<protocol::SharedBytes>>
server_stats_frame(const SessionRuntime& runtime) {
  const NetworkShareTotals totals = co_await gather_share_totals(runtime);
  std::optional<protocol::SharedBytes> frame;
  // Never partial figures: a catalogue that cannot be read leaves the answer empty.
  if (totals.local_read) {
    // The peaks rise before the frame is encoded, so they count even if the encoding then fails.
    // On an unreadable catalogue they are not touched.
    raise_peaks(runtime, totals);
    if (auto encoded = protocol::encode_server_stats(
            saturated_stat(totals.local_users, totals.linked.users),
            saturated_stat(totals.local_files, totals.linked.files),
            static_cast<std::int64_t>(totals.bytes()), runtime.max_payload)) {
      frame = std::move(*encoded);
    }
  }
  // Reached with no frame for either reason, an unreadable catalogue or a failed encoding; both
  // write the same diagnostic.
  if (!frame) {
    DiagnosticLine("KESTRUM_SERVER_STATS_DEGRADED snapshot").emit();
  }
  co_return frame;
}

boost::asio::awaitable<EventCompletion>
run_server_stats_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  // The diagnostic for a missing frame is already written by the callee, so this handler only
  // turns the missing frame into an empty reply list.
  std::optional<protocol::SharedBytes> frame = co_await server_stats_frame(runtime);
  if (!frame) {
    co_return complete_with_frames(event, {});
  }
  co_return complete_with_frames(event, {std::move(*frame)});
}

boost::asio::awaitable<EventCompletion>
run_usage_stats_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/, SessionEvent event) {
  // Checked before anything is gathered: without a requester the event completes empty, no source
  // is read and no peak is raised.
  const std::optional<QueryRequester> requester = query_requester(runtime, event);
  if (!requester) {
    co_return complete_with_frames(event, {});
  }
  // A catalogue that cannot be read counts no local files here.
  const NetworkShareTotals totals = co_await gather_share_totals(runtime);
  protocol::UsageStats stats;
  stats.local_users = totals.local_users;
  // Counts the direct links only, whereas the network totals below come from the user directory's
  // sums.
  stats.linked_servers = co_await directly_linked_servers(runtime);
  stats.total_users = saturated_stat(totals.local_users, totals.linked.users);
  stats.total_files = saturated_stat(totals.local_files, totals.linked.files);
  stats.total_gigabytes = totals.gigabytes();
  // Read between two awaits, so this count can be slightly newer than the user and file figures
  // gathered above.
  stats.channels = runtime.channel_registry ? runtime.channel_registry->channel_count() : 0;
  stats.registered_present_users = co_await present_registered_users(runtime);
  raise_peaks(runtime, totals);
  stats.start_time = runtime.started_at_unix;
  // Taken from the steady clock, so setting the system's wall clock forward or back does not
  // change the uptime. The start time above is a separately kept Unix time.
  stats.uptime_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                       runtime.started_at)
          .count());
  // Without activity counters the block is skipped and the rates and byte totals keep their
  // initial values.
  if (const ActivityHistory* activity = runtime.activity.get()) {
    constexpr double kMinute = 60.0;
    // The count of one whole minute is divided by 60 for seconds and by 1024 for KiB: 614400 bytes
    // in the minute give 10.0. Searches are divided by 60 alone, so 90 of them give 1.5.
    stats.received_kib_per_second =
        static_cast<double>(activity->received_bytes.last_minute()) / kMinute / 1024.0;
    stats.transmitted_kib_per_second =
        static_cast<double>(activity->transmitted_bytes.last_minute()) / kMinute / 1024.0;
    stats.searches_per_second = static_cast<double>(activity->searches.last_minute()) / kMinute;
    stats.received_bytes_total = count_since_start(activity->received_bytes);
    stats.transmitted_bytes_total = count_since_start(activity->transmitted_bytes);
  }
  // Formatted once and used for both the frame and the notice, so the two forms carry identical
  // figures.
  const std::string line = protocol::format_usage_stats(stats);

  SessionReplyBlocks frames;
  // A service pseudo-user answers as itself, with the text alone; through a channel the
  // client also gets the 10115 it reads the figures from.
  const bool service =
      requester->route && std::holds_alternative<ServiceNoticeTarget>(*requester->route);
  // A frame that cannot be encoded is left out without ending the reply; a requester with a route
  // still gets the notice. The frame goes in first, so the notice follows it.
  if (auto frame = protocol::encode_usage_stats(line, runtime.max_payload); frame && !service) {
    frames.push_back(std::move(*frame));
  }
  // Without a route the 10115 frame is the whole answer.
  if (requester->route) {
    add_lossy_line(runtime, frames, *requester,
                   query_text(runtime, ProtocolTextKey::USAGE_STATS_QUERY) + line, false);
  }
  co_return complete_with_frames(event, std::move(frames));
}

boost::asio::awaitable<EventCompletion>
run_client_version_stats_event(const SessionRuntime& runtime, HandlerSlotScope* /*slot*/,
                               SessionEvent event) {
  std::vector<ClientSoftwareStat> rows;
  // With no login authority the list is empty and no diagnostic is written; only a failed read
  // writes one. Either way the reply goes on with its normal closing line or frame.
  if (runtime.login_authority) {
    auto read = co_await runtime.login_authority->client_software_stats();
    if (read) {
      rows = std::move(*read);
    } else {
      DiagnosticLine("KESTRUM_CLIENT_VERSION_STATS_DEGRADED persistence").emit();
    }
  }
  const std::optional<NoticeTarget> route = notice_route(event);
  SessionReplyBlocks frames;
  if (!route) {
    for (const ClientSoftwareStat& row : rows) {
      // The strict encoder refuses a name that the session's code page cannot hold, and only that
      // row is dropped; the loop goes on with the next one.
      const auto name = protocol::encode_session_text_strict(event.utf8, row.display_name);
      if (!name) {
        DiagnosticLine("KESTRUM_CLIENT_VERSION_STATS_DEGRADED encoding").emit();
        continue;
      }
      // A row whose frame cannot be built is passed over as well, here without a diagnostic.
      if (auto frame = protocol::encode_client_version_line(*name, row.login_count, runtime.max_payload)) {
        frames.push_back(std::move(*frame));
      }
    }
    // Pushed even when there were no rows or all were skipped, so the client can tell that the
    // list is complete.
    frames.push_back(protocol::encode_client_version_end());
    co_return complete_with_frames(event, std::move(frames));
  }
  // The notice form needs no session: only the route and the code page.
  QueryRequester listener{SessionSnapshot{}, route, event.utf8};
  add_lossy_line(runtime, frames, listener, query_text(runtime, ProtocolTextKey::SOFTWARE_STATS_TITLE),
                 false);
  add_lossy_line(runtime, frames, listener,
                 query_text(runtime, ProtocolTextKey::SOFTWARE_STATS_FORMAT), false);
  // No row is skipped for its name here, unlike in the frame form.
  for (const ClientSoftwareStat& row : rows) {
    add_lossy_line(runtime, frames, listener,
                   render_software_stats_row(row.login_count, row.display_name, true), false);
  }
  // The total is the number of rows read, so an empty or failed read closes with a total of 0.
  add_lossy_line(runtime, frames, listener,
                 render_protocol_text(ProtocolTextKey::ITEMS_LISTED, runtime.language,
                                      {{"total", std::to_string(rows.size())}}),
                 false);
  co_return complete_with_frames(event, std::move(frames));
}

} // namespace kestrum
