#include "links/initial_sync/registered_follow_up.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pool_or_inline.hpp"
#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "encoding/ascii_case.hpp"
#include "links/initial_sync/registered_summary_frame.hpp"
#include "links/link_event_sinks.hpp"
#include "links/registry/link_outbox.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/links/link_envelope.hpp"
#include "protocol/links/link_ping.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// How often a follow-up looks again at a link that is still syncing, or whose queue is
// fuller than kFollowUpQueueRoom.
constexpr auto kSyncingPoll = std::chrono::milliseconds(50);
constexpr auto kQueuePoll = std::chrono::milliseconds(5);
// How long a batch's ping may take to come back before the next batch goes anyway.
constexpr auto kEchoWait = std::chrono::minutes(2);

enum class FollowUpRoom : std::uint8_t { Ready, Syncing, Full, Gone };

FollowUpRoom link_room(ServerLinkRuntime& runtime, const RegisteredFollowUp& follow_up) {
  LinkRegistryGuard guard = runtime.registry().lock();
  const LinkRegistry& registry = *guard; // looked at only
  const LinkSession* session = registry.session(follow_up.server_name);
  if (session == nullptr || session->generation != follow_up.generation || !session->outbox ||
      session->outbox->closed() || session->state == LinkSessionState::Closed) {
    return FollowUpRoom::Gone;
  }
  if (session->state != LinkSessionState::Synchronized) {
    return FollowUpRoom::Syncing;
  }
  return session->outbox->counted_bytes() > kFollowUpQueueRoom ? FollowUpRoom::Full
                                                                : FollowUpRoom::Ready;
}

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::milliseconds wait) {
  timer.expires_after(wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// True once the link can take a batch; false when it has gone or shutdown is requested.
asio::awaitable<bool> wait_for_room(ServerLinkRuntime& runtime, const RegisteredFollowUp& follow_up,
                                    asio::steady_timer& timer) {
  for (;;) {
    if (runtime.stop_watch()->get()) {
      co_return false;
    }
    switch (link_room(runtime, follow_up)) {
    case FollowUpRoom::Ready:
      co_return true;
    case FollowUpRoom::Gone:
      co_return false;
    case FollowUpRoom::Syncing:
      co_await pause(timer, kSyncingPoll);
      break;
    case FollowUpRoom::Full:
      co_await pause(timer, kQueuePoll);
      break;
    }
  }
}

// True once the peer has sent the ping `echo` back (or after kEchoWait, when it never
// does); false when the link has gone or shutdown is requested first.
asio::awaitable<bool> wait_for_echo(ServerLinkRuntime& runtime, const RegisteredFollowUp& follow_up,
                                    std::uint32_t echo, asio::steady_timer& timer) {
  const auto give_up = std::chrono::steady_clock::now() + kEchoWait;
  while (!runtime.echoes().take(echo)) {
    if (runtime.stop_watch()->get() || link_room(runtime, follow_up) == FollowUpRoom::Gone) {
      runtime.echoes().forget(echo);
      co_return false;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      runtime.echoes().forget(echo);
      co_return true;
    }
    co_await pause(timer, kQueuePoll);
  }
  co_return true;
}

// One page as it goes out: its summaries in envelopes, and where the next page starts.
struct FollowUpBatch {
  std::vector<LinkFrame> frames;
  std::optional<AccountId> last;
  bool end = false;
  std::uint64_t looked_at = 0; // the page's accounts the burst had not dealt with
  std::uint64_t unsendable = 0;
};

std::expected<FollowUpBatch, RegisteredSyncError>
read_batch(const RegisteredSyncSink& sink, std::optional<AccountId> after,
           const RegisteredFollowUp& follow_up, std::int32_t own_id, std::size_t frame_limit) {
  auto page = sink.read_registered_page(after, kFollowUpPage, follow_up.handled, follow_up.only);
  if (!page) {
    return std::unexpected(page.error());
  }
  FollowUpBatch batch{{}, page->last, page->end, page->notices.size() + page->unsendable,
                      page->unsendable};
  batch.frames.reserve(page->notices.size());
  for (RegisteredNotice& notice : page->notices) {
    std::optional<LinkFrame> summary = registered_summary_frame(notice, Summary8020Email{});
    if (summary) {
      if (auto wrapped = protocol::encode_link_message_8003(own_id, *summary, frame_limit)) {
        batch.frames.push_back(std::move(*wrapped));
        continue;
      }
    }
    ++batch.unsendable;
  }
  return batch;
}

asio::awaitable<void> run_registered_follow_up(std::shared_ptr<ServerLinkRuntime> runtime,
                                               RegisteredFollowUp follow_up) {
  const std::shared_ptr<RegisteredSyncSink> sink = runtime->registered_sync();
  const std::optional<std::int32_t> own_id = runtime->own_server_id();
  if (!sink || !own_id) {
    co_return;
  }
  const std::size_t frame_limit = runtime->registry().lock()->link_frame_limit();
  const bool passing_on = !follow_up.only.empty();
  auto lists = std::make_shared<RegisteredFollowUp>();
  lists->handled = std::move(follow_up.handled);
  lists->only = std::move(follow_up.only);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<AccountId> after;
  std::uint64_t pending = follow_up.left_out;
  std::uint64_t sent = 0;
  std::uint64_t unsendable = 0;
  for (;;) {
    if (!co_await wait_for_room(*runtime, follow_up, timer)) {
      co_return;
    }
    auto read = [sink, after, lists, own = *own_id, frame_limit] {
      return read_batch(*sink, after, *lists, own, frame_limit);
    };
    std::expected<FollowUpBatch, RegisteredSyncError> batch =
        co_await run_on_pool_or_inline(runtime->pool(), std::move(read));
    if (!batch) {
      DiagnosticLine("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED")
          .field("error_id", std::string("follow-up-").append(error_text(batch.error())))
          .emit();
      co_return;
    }
    pending -= std::min(pending, batch->looked_at);
    sent += batch->frames.size();
    unsendable += batch->unsendable;
    // The batch, then a ping the peer sends back once it has read the batch (none for a
    // page that held none of the accounts passed on).
    const bool empty_page = passing_on && batch->frames.empty();
    const std::uint32_t echo = runtime->echoes().expect();
    const std::optional<LinkFrame> ping = protocol::encode_link_ping(std::int64_t{*own_id}, echo);
    std::string host;
    bool awaiting = !empty_page;
    {
      LinkRegistryGuard guard = runtime->registry().lock();
      const std::optional<std::int32_t> peer =
          guard->direct_server_id(follow_up.server_name, follow_up.generation);
      if (!peer || (!passing_on &&
                    !guard->set_account_carry(follow_up.server_name, follow_up.generation,
                                              LinkLiveAccounts{follow_up.left_out, pending}))) {
        runtime->echoes().forget(echo);
        co_return;
      }
      for (LinkFrame& frame : batch->frames) {
        guard->send_or_hold(follow_up.server_name, follow_up.generation, std::move(frame));
      }
      if (empty_page || !ping ||
          !guard->send_to_server_id(*peer, follow_up.generation, *own_id, *ping)) {
        runtime->echoes().forget(echo);
        awaiting = false;
      }
      if (const LinkSession* session = guard->session(follow_up.server_name);
          session != nullptr && session->outbox) {
        host = encoding::ascii_lowercase(session->outbox->host());
      }
    }
    if (awaiting && !co_await wait_for_echo(*runtime, follow_up, echo, timer)) {
      co_return;
    }
    if (batch->end) {
      // Passing on, the link's carry is another follow-up's.
      if (!passing_on) {
        (void)runtime->registry().lock()->set_account_carry(
            follow_up.server_name, follow_up.generation, LinkLiveAccounts{follow_up.left_out, 0});
      }
      if (unsendable != 0) {
        DiagnosticLine("KESTRUM_SERVER_LINK_SYNC_DEGRADED")
            .field("error_id", "registered-account-skipped")
            .field("reason", "unsendable")
            .field("count", unsendable)
            .emit();
      }
      DiagnosticLine(passing_on ? "KESTRUM_SERVER_LINK_REGISTERED_SYNC_PASSED_ON"
                                : "KESTRUM_SERVER_LINK_REGISTERED_SYNC_FOLLOWED")
          .field("host", host)
          .field("count", sent)
          .emit();
      co_return;
    }
    after = batch->last;
  }
}

} // namespace

void start_registered_follow_up(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                RegisteredFollowUp follow_up) {
  auto task = run_registered_follow_up(runtime, std::move(follow_up));
  spawn_detached(runtime->executor(), std::move(task));
}

void pass_on_registered_accounts(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                 std::int32_t from, std::vector<AccountId> changed) {
  if (changed.empty()) {
    return;
  }
  std::ranges::sort(changed);
  const auto [repeated, end] = std::ranges::unique(changed);
  changed.erase(repeated, end);
  // Every Kestrum link that is up or coming up; a follow-up waits for its sync.
  std::vector<RegisteredFollowUp> onward;
  {
    LinkRegistryGuard guard = runtime->registry().lock();
    const LinkRegistry& registry = *guard; // looked at only
    for (const auto& [name, session] : registry.sessions()) {
      if (session.dialect != LinkDialect::Kestrum || session.state == LinkSessionState::Closed ||
          !session.outbox || session.outbox->closed()) {
        continue;
      }
      const std::optional<std::int32_t> peer = registry.direct_server_id(name, session.generation);
      if (peer && *peer == from) {
        continue;
      }
      onward.push_back(RegisteredFollowUp{name, session.generation, 0, {}, changed});
    }
  }
  for (RegisteredFollowUp& follow_up : onward) {
    start_registered_follow_up(runtime, std::move(follow_up));
  }
}

} // namespace kestrum
