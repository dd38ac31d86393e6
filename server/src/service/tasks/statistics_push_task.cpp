#include "service/tasks/statistics_push_task.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/user_directory.hpp"
#include "observability/counters.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/session/server_statistics.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/shared/extended_report_rows.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {


void push_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_STATS_PUSH_DEGRADED").field("error_id", error_id).emit();
}

std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  return std::min(cap, std::min(a, cap) + std::min(b, cap));
}

} // namespace

PushedStatistics saturated_statistics(std::uint64_t local_users, std::uint64_t local_files,
                                      std::uint64_t local_bytes, std::uint64_t linked_users,
                                      std::uint64_t linked_files,
                                      std::uint64_t linked_bytes) noexcept {
  constexpr auto kInt32 = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  constexpr auto kInt64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {static_cast<std::int32_t>(sum_capped(local_users, linked_users, kInt32)),
          static_cast<std::int32_t>(sum_capped(local_files, linked_files, kInt32)),
          static_cast<std::int64_t>(sum_capped(local_bytes, linked_bytes, kInt64))};
}

asio::awaitable<void> push_client_stats_once(StatisticsPushInputs inputs) {
  const std::shared_ptr<const SessionRuntime>& runtime = inputs.runtime;
  if (!runtime || !runtime->registry) {
    co_return;
  }
  const std::uint64_t users = runtime->registry->distinct_user_count();
  const std::optional<ShareVisibleTotals> local =
      co_await read_kept_share_totals(inputs.catalogue, inputs.pool);
  if (!local) {
    push_degraded("share-totals");
    co_return;
  }
  const LinkShareSums linked =
      runtime->user_directory ? runtime->user_directory->link_share_sums() : LinkShareSums{};
  const PushedStatistics figures = saturated_statistics(users, local->files, local->bytes,
                                                        linked.users, linked.files, linked.bytes);
  // The local figures and the pushed sums raise the peaks the statistics replies show.
  record_stats_peaks(*runtime,
                     StatisticsFigures{.local = {local->files, local->bytes},
                                       .network = {static_cast<std::uint64_t>(figures.users),
                                                   static_cast<std::uint64_t>(figures.files),
                                                   static_cast<std::uint64_t>(figures.bytes)}});
  auto stats = protocol::encode_server_stats(figures.users, figures.files, figures.bytes,
                                             runtime->max_payload);
  if (!stats) {
    push_degraded("encode");
    co_return;
  }
  const std::vector<SessionRecipient> recipients = runtime->registry->client_session_snapshots();
  auto probe = protocol::encode_frame(protocol::wire(protocol::MessageType::UserPing), "server",
                                      runtime->max_payload);
  if (!probe) {
    push_degraded("encode-liveness-probe");
  }
  for (const SessionRecipient& recipient : recipients) {
    OutboxMessage message;
    message.frames.push_back(*stats);
    if (probe) {
      message.frames.push_back(*probe);
    }
    const OutboxSendResult sent = try_send_within_byte_budget(recipient.outbox, std::move(message));
    if (sent.status != OutboxSendStatus::Sent) {
      runtime->registry->post_close_request(recipient.handle, CloseRequestKind::StatsPushFull, 0);
      (void)recipient.control.raise();
    }
  }
}

asio::awaitable<void> push_client_stats(StatisticsPushInputs inputs,
                                        WatchSubscription<std::uint64_t> period_secs,
                                        WatchSubscription<bool> stop) {
  using namespace kestrum::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last = std::chrono::steady_clock::now();
  std::uint64_t period = period_secs.current();
  bool watching = true;
  for (;;) {
    if (stop.current()) {
      co_return;
    }
    if (period > 0) {
      // Capped so that the deadline stays representable.
      timer.expires_at(last + std::chrono::seconds(std::min<std::uint64_t>(period, 1U << 30)));
    } else {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    if (watching) {
      const std::variant<std::monostate, bool, bool> woken = co_await (
          timer.async_wait(asio::use_awaitable) || stop.changed() || period_secs.changed());
      if (woken.index() == 1) {
        if (!std::get<1>(woken)) {
          co_return;
        }
        continue;
      }
      if (woken.index() == 2) {
        if (std::get<2>(woken)) {
          period = period_secs.current();
        } else {
          watching = false;
        }
        continue;
      }
    } else {
      const std::variant<std::monostate, bool> woken =
          co_await (timer.async_wait(asio::use_awaitable) || stop.changed());
      if (woken.index() == 1) {
        if (!std::get<1>(woken)) {
          co_return;
        }
        continue;
      }
    }
    last = std::chrono::steady_clock::now();
    co_await push_client_stats_once(inputs);
  }
}

} // namespace kestrum
