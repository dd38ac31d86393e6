#include "links/publish/account_publications.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/link_event_sinks.hpp"
#include "links/registry/dialect_broadcast.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void registered_sync_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED").field("error_id", error_id).emit();
}

bool syncs_registered_accounts(const ServerLinkRuntime& runtime) {
  const std::shared_ptr<LinkInboundSink>& inbound = runtime.inbound();
  return inbound ? inbound->sync_budget().sync_registered : runtime.settings().sync_registered;
}

using AccountRead = std::expected<std::optional<RegisteredAccountRead>, RegisteredSyncError>;

RegisteredAccountSummary account_summary(RegisteredNotice& notice) {
  const LinkSyncAccount& account = notice.account;
  RegisteredAccountSummary summary;
  summary.name = account.username;
  summary.credential = std::move(notice.credential);
  summary.level = account.level;
  summary.number_a = account.downloads;
  summary.number_b = account.uploads;
  summary.number_c = account.last_ipv4; // its low 32 bits, written signed
  summary.number_d = account.last_seen;
  summary.state = account.state_bits;
  return summary;
}

std::optional<RegisteredActivity>
account_activity(const std::optional<StoredPointBalance>& points) {
  if (!points) {
    return std::nullopt;
  }
  constexpr std::int64_t kLeast = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
  return RegisteredActivity{static_cast<std::int32_t>(std::clamp(points->balance, kLeast, kMost)),
                            points->updated_ms};
}

} // namespace

asio::awaitable<bool> publish_registered_account(std::shared_ptr<ServerLinkRuntime> runtime,
                                                 RegisteredAccountChange change) {
  const std::optional<std::int32_t> own = runtime->own_server_id();
  if (!own || !syncs_registered_accounts(*runtime)) {
    co_return true;
  }
  {
    LinkRegistryGuard guard = runtime->registry().lock();
    if (!has_link_of_dialect(*guard, kKestrumDialectOnly)) {
      co_return true;
    }
  }
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  if (!sink) {
    registered_sync_degraded(error_text(RegisteredSyncError::RegisteredNotice));
    co_return false;
  }
  auto read = [sink, change = std::move(change)] { return sink->read_registered_account(change); };
  std::optional<AccountRead> account;
  if (BlockingPool* pool = runtime->pool()) {
    account = co_await run_blocking_step(*pool, std::move(read));
  } else {
    account = read();
  }
  if (!account) {
    registered_sync_degraded("registered-read-task");
    co_return false;
  }
  if (!*account) {
    registered_sync_degraded(error_text(account->error()));
    co_return false;
  }
  if (!**account) {
    co_return true;
  }
  RegisteredAccountRead& found = ***account;
  const RegisteredAccountSummary summary = account_summary(found.notice);
  std::optional<LinkFrame> frame =
      build_link_message_8020_extended(summary, account_activity(found.notice.points),
                                       Summary8020Email{found.with_email, std::move(found.email)});
  if (!frame) {
    registered_sync_degraded("registered-encode");
    co_return false;
  }
  LinkRegistryGuard guard = runtime->registry().lock();
  co_return broadcast_dialect_frames(
      *guard, *own, frames_by_dialect(std::nullopt, std::nullopt, std::move(frame)),
      kKestrumDialectOnly);
}

asio::awaitable<void> run_link_registered_sync(RelayReceiver<RegisteredAccountChange> changes,
                                               std::weak_ptr<ServerLinkRuntime> links) {
  for (;;) {
    std::optional<RegisteredAccountChange> change = co_await changes.pop();
    if (!change) {
      co_return;
    }
    const std::shared_ptr<ServerLinkRuntime> hub = links.lock();
    if (!hub) {
      changes.close();
      co_return;
    }
    auto work = [hub, item = std::move(*change)] { return publish_registered_account(hub, item); };
    const bool published = co_await hub->hand_off_link_work(std::move(work));
    if (!published) {
      DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED").emit();
    }
  }
}

} // namespace kestrum
