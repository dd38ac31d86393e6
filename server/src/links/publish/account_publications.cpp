#include "links/publish/account_publications.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "async/blocking_step.hpp"
#include "core/diagnostic_line.hpp"
#include "links/frames/registered_account_row.hpp"
#include "links/initial_sync/registered_summary_frame.hpp"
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

} // namespace

asio::awaitable<std::size_t>
publish_registered_accounts(std::shared_ptr<ServerLinkRuntime> runtime,
                            std::vector<RegisteredAccountChange> changes) {
  const std::optional<std::int32_t> own = runtime->own_server_id();
  if (changes.empty() || !own || !syncs_registered_accounts(*runtime)) {
    co_return 0;
  }
  {
    LinkRegistryGuard guard = runtime->registry().lock();
    if (!has_link_of_dialect(*guard, kKestrumDialectOnly)) {
      co_return 0;
    }
  }
  std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  if (!sink) {
    for (std::size_t n = 0; n < changes.size(); ++n) {
      registered_sync_degraded(error_text(RegisteredSyncError::RegisteredNotice));
    }
    co_return changes.size();
  }
  const std::size_t count = changes.size();
  // Every account of the batch is read in one pool job.
  auto read = [sink, changes = std::move(changes)] {
    std::vector<AccountRead> accounts;
    accounts.reserve(changes.size());
    for (const RegisteredAccountChange& change : changes) {
      accounts.push_back(sink->read_registered_account(change));
    }
    return accounts;
  };
  std::optional<std::vector<AccountRead>> accounts;
  if (BlockingPool* pool = runtime->pool()) {
    accounts = co_await run_blocking_step(*pool, std::move(read));
  } else {
    accounts = read();
  }
  if (!accounts) {
    for (std::size_t n = 0; n < count; ++n) {
      registered_sync_degraded("registered-read-task");
    }
    co_return count;
  }
  std::size_t failed = 0;
  std::vector<LinkFrame> frames;
  frames.reserve(accounts->size());
  for (AccountRead& account : *accounts) {
    if (!account) {
      registered_sync_degraded(error_text(account.error()));
      ++failed;
      continue;
    }
    if (!*account) {
      continue;
    }
    RegisteredAccountRead& found = **account;
    std::optional<LinkFrame> frame = registered_summary_frame(
        found.notice, Summary8020Email{found.with_email, std::move(found.email)});
    if (!frame) {
      registered_sync_degraded("registered-encode");
      ++failed;
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  // One registry lock for the batch: the summaries go out back to back, in order.
  LinkRegistryGuard guard = runtime->registry().lock();
  for (LinkFrame& frame : frames) {
    if (!broadcast_dialect_frames(*guard, *own,
                                  frames_by_dialect(std::nullopt, std::nullopt, std::move(frame)),
                                  kKestrumDialectOnly)) {
      ++failed;
    }
  }
  co_return failed;
}

asio::awaitable<bool> publish_registered_account(std::shared_ptr<ServerLinkRuntime> runtime,
                                                 RegisteredAccountChange change) {
  std::vector<RegisteredAccountChange> changes;
  changes.push_back(std::move(change));
  co_return co_await publish_registered_accounts(std::move(runtime), std::move(changes)) == 0;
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
    // What queued meanwhile goes with it, up to a batch, as one job.
    std::vector<RegisteredAccountChange> batch;
    batch.push_back(std::move(*change));
    while (batch.size() < kRegisteredSyncBatch) {
      std::optional<RegisteredAccountChange> more = changes.try_pop();
      if (!more) {
        break;
      }
      batch.push_back(std::move(*more));
    }
    auto work = [hub, items = std::move(batch)] { return publish_registered_accounts(hub, items); };
    const std::size_t failed = co_await hub->hand_off_link_work(std::move(work));
    for (std::size_t n = 0; n < failed; ++n) {
      DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED").emit();
    }
  }
}

} // namespace kestrum
