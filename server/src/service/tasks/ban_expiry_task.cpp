#include "service/tasks/ban_expiry_task.hpp"

#include <algorithm>
#include <optional>

#include "core/diagnostic_line.hpp"
#include "links/link_runtime.hpp"
#include "login/refusals/ban_expiry_notice.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/shared/extended_report_rows.hpp"
#include "shares/runtime/share_catalogue.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kLinkStatsCode = 2;
constexpr std::uint64_t kCapacityCeiling = 2147483647;

asio::awaitable<std::optional<LinkRelayResult>> relay_link_stats(std::weak_ptr<LinkRuntime> links,
                                                                 std::string payload) {
  const std::shared_ptr<LinkRuntime> live = links.lock();
  const auto operations = std::dynamic_pointer_cast<LinkOperations>(live);
  if (!operations) {
    co_return std::nullopt;
  }
  std::string first;
  auto relay = operations->relay_privileged(protocol::wire(protocol::MessageType::ServerStats),
                                            std::move(first), std::move(payload), kLinkStatsCode);
  co_return co_await std::move(relay);
}

} // namespace

LinkStatsSender link_stats_sender(std::weak_ptr<LinkRuntime> links) {
  return [links = std::move(links)](std::string payload) {
    return relay_link_stats(links, std::move(payload));
  };
}

std::function<bool()>
share_storage_failed_flag(std::shared_ptr<const WatchValue<ShareStorageState>> health) {
  return [health = std::move(health)] { return health != nullptr && health->get().has_value(); };
}

std::string link_stats_payload(std::uint64_t users, std::uint64_t files, std::uint64_t bytes,
                               std::uint64_t capacity, bool flag) {
  std::string payload = std::to_string(users);
  for (const std::uint64_t figure : {files, bytes, std::min(capacity, kCapacityCeiling)}) {
    payload += ' ';
    payload += std::to_string(figure);
  }
  payload += flag ? " 1" : " 0";
  return payload;
}

asio::awaitable<void> expire_bans_and_send_link_stats(BanExpiryTaskInputs inputs) {
  const std::shared_ptr<const SessionRuntime>& runtime = inputs.runtime;
  if (!runtime) {
    co_return;
  }
  co_await expire_bans_at_login(*runtime, inputs.clock());

  const std::uint64_t capacity = runtime->session_limit ? runtime->session_limit->load() : 0;
  if (!runtime->registry) {
    co_return;
  }
  const std::uint64_t users = runtime->registry->distinct_user_count();
  const std::optional<ShareVisibleTotals> totals =
      co_await read_kept_share_totals(inputs.catalogue, inputs.pool);
  if (!totals) {
    co_return;
  }
  // The shared-bytes mark of the server counters belongs to the metrics work.
  if (!inputs.send_link_stats) {
    co_return;
  }
  const bool flag = inputs.local_state_flag && inputs.local_state_flag();
  std::string payload = link_stats_payload(users, totals->files, totals->bytes, capacity, flag);
  const std::optional<LinkRelayResult> sent = co_await inputs.send_link_stats(std::move(payload));
  if (sent && !*sent) {
    DiagnosticLine("KESTRUM_LINK_STATS_DEGRADED").field("error", error_debug(sent->error())).emit();
  }
}

asio::awaitable<void> run_ban_expiry_and_link_stats(BanExpiryTaskInputs inputs,
                                                    WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &expire_bans_and_send_link_stats, MissedTicks::CatchUp,
                          std::move(stop));
}

} // namespace kestrum
