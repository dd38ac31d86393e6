/*
 * Admits a peer's browse or search, runs it as a task of its own and sends what the share provider
 * yields back over the peer's link. accept_peer_request puts the id in the link's table before it
 * spawns the task, and the task's last step takes it out; whichever of send_end and cancel_running
 * removes the id first decides whether the peer gets an end message. Both kinds of request pass
 * through stream_answer and stream_entries, and a browse then awaits its completion as well. One
 * task deadline, computed at the start, bounds the entry loop and that completion together.
 */
#include "guild/guild_share_query.hpp"

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"

#include <tuple>

namespace kestrum {

namespace asio = boost::asio;

namespace guild_share_query_detail {
namespace {

// kNoService is the value an end starts with and keeps when no provider is installed. kMalformed
// travels in a GuildPeerError, the others in an end message.
enum : std::uint8_t { kNoService = 3, kTableFull = 4, kMalformed = 6, kUnknownRequester = 13 };

// The deadline passed in must be the provider's earlier one, not the task's own.
GuildShareAsk ask_of(const GuildPeerLink& link, const GuildUser& requester,
                     GuildClock::time_point deadline) {
  GuildShareAsk ask;
  ask.requester = requester.visible_name.value_or(requester.nick);
  ask.requester_qualified = requester.qualified_name;
  ask.peer = link.hostname;
  ask.level = requester.level;
  ask.deadline = deadline;
  return ask;
}

// One result message under the results limit; true when queued.
bool send_result(const GuildPeerLink& link, const protocol::GuildMessage& message) {
  // A refusal here costs the peer this one entry and nothing else; only a refused end message
  // closes the link.
  return link.sender.send(message, kGuildPeerResultLimit);
}

// What a wait raced against the deadline and the cancel came to.
enum class Raced : std::uint8_t { Done, Deadline, Cancelled };

// The end of a task: the id leaves the table and, when the peer has not cancelled, the
// end message goes out; a refused one closes the peer.
void send_end(GuildService& guild, const GuildPeerLink& link, std::uint32_t request_id,
              const protocol::GuildMessage& end) {
  // finish_running tests and removes the id in one locked step, so a cancel that arrives now
  // either finds the id gone or has already made this return false.
  if (!link.running_requests || !link.running_requests->finish_running(request_id)) {
    return;
  }
  // A lost end would leave the peer waiting for a request that no longer exists here, so it is not
  // dropped the way a result is.
  if (!link.sender.send(end)) {
    guild.disconnect_overflowed_peer(link.peer_key);
  }
}

// The task's deadline, and the earlier one its provider is given so that the answer has
// the margin left to travel back (none when the margin is the whole limit).
struct QueryDeadlines {
  GuildClock::time_point task;
  GuildClock::time_point provider;
};

QueryDeadlines deadlines_of(GuildService& guild) {
  const GuildRequestTiming timing = guild.request_timing();
  const GuildClock::time_point now = guild.clock().now();
  const GuildClock::time_point task = now + timing.limit;
  // With the defaults a request starting at t gets t+60 s for the task and t+55 s for its
  // provider. A margin of 60 s or more against that limit would put the provider's deadline at or
  // before t, so t itself is used.
  return {task, timing.margin < timing.limit ? task - timing.margin : now};
}

// The provider's answer, or none when the peer cancels first.
template <class Answer>
asio::awaitable<std::optional<Answer>> unless_cancelled(asio::awaitable<Answer> asked,
                                                        WatchSubscription<bool>& cancel) {
  using namespace kestrum::race_operators;
  // No deadline takes part in this race: the wait ends with the provider's answer, which the
  // provider's own deadline bounds, or with the cancel.
  auto cancelled = wait_for_request_cancel(cancel);
  auto answer = co_await (std::move(asked) || std::move(cancelled));
  if (answer.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(answer));
}

// Gives the number of results queued, or none after a cancel. The end of the stream and the
// deadline look alike to the caller: both give the count reached so far. A max_count of 0 reads
// nothing and gives 0.
template <class Entry, class Wrap>
asio::awaitable<std::optional<std::uint32_t>>
stream_entries(GuildShareStream<Entry>& stream, const GuildPeerLink& link, GuildClock& clock,
               GuildClock::time_point deadline, std::uint32_t max_count,
               WatchSubscription<bool>& cancel, Wrap wrap) {
  using namespace kestrum::race_operators;
  std::uint32_t queued = 0;
  // The limit counts queued results, not entries read. With max_count 3 and the second of four
  // entries refused by the link, the first, third and fourth go out.
  while (queued < max_count) {
    // The waits are built anew each round because an awaitable can be awaited only once. The
    // deadline is a point in time, so renewing the sleep does not extend it.
    auto next = stream.next();
    auto late = clock.sleep_until(deadline);
    auto cancelled = wait_for_request_cancel(cancel);
    auto raced = co_await (std::move(next) || std::move(late) || std::move(cancelled));
    // The index follows the order of the operands above: 0 is the entry, 1 the deadline, 2 the
    // cancel.
    if (raced.index() == 2) {
      co_return std::nullopt;
    }
    if (raced.index() == 1) {
      break;
    }
    std::optional<Entry> entry = std::move(std::get<0>(raced));
    if (!entry) {
      break;
    }
    if (send_result(link, wrap(std::move(*entry)))) {
      ++queued;
    }
  }
  co_return queued;
}

// What a provider's answer came to once its entries were queued as results: the stream
// (none when the provider refused) and how many results went out.
template <class Stream>
struct StreamedAnswer {
  // Handed back after its entries are spent because run_browse still asks it for the completion.
  std::unique_ptr<Stream> stream;
  std::uint32_t queued = 0;
};

// Waits for the provider's answer and queues its entries, setting `code` to the provider's
// refusal or to 0; none when the peer cancels first (the task then ends without an end
// message).
template <class Stream, class Wrap>
asio::awaitable<std::optional<StreamedAnswer<Stream>>>
stream_answer(asio::awaitable<std::expected<std::unique_ptr<Stream>, std::uint8_t>> asked,
              const GuildPeerLink& link, GuildClock& clock, GuildClock::time_point deadline,
              std::uint32_t max_count, WatchSubscription<bool>& cancel, Wrap wrap,
              std::uint8_t& code) {
  auto answer = co_await unless_cancelled(std::move(asked), cancel);
  if (!answer) {
    co_return std::nullopt;
  }
  StreamedAnswer<Stream> streamed;
  // The outer optional stands for a cancel, the expected inside it for a refusal; a refusal still
  // leads to an end message, which carries this code.
  if (!*answer) {
    code = answer->error();
    co_return streamed;
  }
  // Replaces the caller's kNoService before any entry is read, so an answer cut short by the
  // deadline also ends with code 0.
  code = 0;
  streamed.stream = std::move(**answer);
  const std::optional<std::uint32_t> queued = co_await stream_entries(
      *streamed.stream, link, clock, deadline, max_count, cancel, std::move(wrap));
  if (!queued) {
    co_return std::nullopt;
  }
  streamed.queued = *queued;
  co_return streamed;
}

// The arguments are taken by value so that the coroutine frame owns them: the task runs on after
// the admission call that spawned it has returned.
asio::awaitable<void> run_browse(std::shared_ptr<GuildService> guild,
                                 std::shared_ptr<GuildPeerLink> link, GuildUser requester,
                                 protocol::GuildBrowseRequest request,
                                 WatchSubscription<bool> cancel) {
  using namespace kestrum::race_operators;
  GuildClock& clock = guild->clock();
  const QueryDeadlines deadlines = deadlines_of(*guild);
  const GuildClock::time_point deadline = deadlines.task;
  const std::string origin = guild->local_identity().server_name;
  protocol::GuildBrowseEnd end{origin, request.request_id, kNoService, request.target, 0};
  if (const std::shared_ptr<GuildShareQueryProvider> provider = guild->share_query_provider()) {
    // The captured references point into this coroutine's frame, which lasts across the waits
    // below.
    const auto wrap = [&](protocol::GuildBrowseEntry entry) -> protocol::GuildMessage {
      return protocol::GuildBrowseResult{origin, request.request_id, std::move(entry)};
    };
    auto streamed = co_await stream_answer(
        provider->browse(ask_of(*link, requester, deadlines.provider), request.target), *link,
        clock, deadline, request.max_count, cancel, wrap, end.code);
    // The cancel has already taken the id out of the table, so returning without send_end leaves
    // no entry behind.
    if (!streamed) {
      co_return;
    }
    // A refused browse has no stream to ask and goes straight to the end message with the
    // provider's code.
    if (streamed->stream) {
      auto completion = streamed->stream->completion();
      auto late = clock.sleep_until(deadline);
      auto cancelled_now = wait_for_request_cancel(cancel);
      auto done = co_await (std::move(completion) || std::move(late) || std::move(cancelled_now));
      if (done.index() == 2) {
        co_return;
      }
      // When the deadline wins, or the completion is empty, the end keeps the target and 0 it was
      // built with, and its code stays 0.
      if (done.index() == 0) {
        if (const std::optional<GuildBrowseCompletion>& named = std::get<0>(done)) {
          end.nick = named->name;
          // This is the provider's figure, not the number of results queued, so the two may
          // differ.
          end.count = named->count;
        }
      }
    }
  }
  send_end(*guild, *link, request.request_id, end);
}

asio::awaitable<void> run_search(std::shared_ptr<GuildService> guild,
                                 std::shared_ptr<GuildPeerLink> link, GuildUser requester,
                                 protocol::GuildSearchRequest request,
                                 WatchSubscription<bool> cancel) {
  GuildClock& clock = guild->clock();
  const QueryDeadlines deadlines = deadlines_of(*guild);
  const GuildClock::time_point deadline = deadlines.task;
  const std::string origin = guild->local_identity().server_name;
  protocol::GuildSearchEnd end{origin, request.request_id, kNoService, 0};
  if (const std::shared_ptr<GuildShareQueryProvider> provider = guild->share_query_provider()) {
    const auto wrap = [&](protocol::GuildSearchEntry entry) -> protocol::GuildMessage {
      return protocol::GuildSearchResult{origin, request.request_id, std::move(entry)};
    };
    auto streamed =
        co_await stream_answer(provider->search(ask_of(*link, requester, deadlines.provider),
                                                request.query, request.max_count),
                               *link, clock, deadline, request.max_count, cancel, wrap, end.code);
    if (!streamed) {
      co_return;
    }
    // A search reports what the link accepted: ten entries read and two refused give 8. A
    // provider's refusal gives 0 beside its code.
    end.count = streamed->queued;
  }
  send_end(*guild, *link, request.request_id, end);
}

// Builds the end for a request turned away before it has a task. It is sent directly and not
// through send_end, which would find no registered id and stay silent.
protocol::GuildMessage end_with(const std::string& origin, const GuildShareRequest& request,
                                std::uint8_t code) {
  if (const auto* browse = std::get_if<protocol::GuildBrowseRequest>(&request)) {
    return protocol::GuildBrowseEnd{origin, browse->request_id, code, browse->target, 0};
  }
  const auto& search = std::get<protocol::GuildSearchRequest>(request);
  return protocol::GuildSearchEnd{origin, search.request_id, code, 0};
}

} // namespace
} // namespace guild_share_query_detail

// The checks and the insertion share one lock, so two requests with the same id cannot both get
// in. The id is tested first: a repeated id in a full table reports Duplicate, not Full.
std::expected<WatchSubscription<bool>, GuildRunningRequests::Refusal>
GuildRunningRequests::register_running(std::uint32_t request_id, asio::any_io_executor executor) {
  const std::lock_guard lock(mutex_);
  if (requests_.contains(request_id)) {
    return std::unexpected(Refusal::Duplicate);
  }
  if (requests_.size() >= kMaxRunningGuildRequests) {
    return std::unexpected(Refusal::Full);
  }
  auto cell = std::make_unique<GuildRequestCancel>(false);
  // Moving the unique_ptr into the map leaves the cell itself where it is, so the subscription
  // stays tied to it.
  WatchSubscription<bool> subscription = cell->subscribe(std::move(executor));
  requests_.emplace(request_id, std::move(cell));
  return subscription;
}

void GuildRunningRequests::cancel_running(std::uint32_t request_id) {
  std::unique_ptr<GuildRequestCancel> cell;
  {
    const std::lock_guard lock(mutex_);
    const auto found = requests_.find(request_id);
    if (found == requests_.end()) {
      return;
    }
    cell = std::move(found->second);
    requests_.erase(found);
  }
  // Set after the lock is released, so nothing that this wakes runs under mutex_; a task resumed
  // here could otherwise block on the same mutex in finish_running.
  cell->set(true);
}

bool GuildRunningRequests::finish_running(std::uint32_t request_id) {
  // Declared before the lock so that it is destroyed after it: the cell goes away, and its waiters
  // are told, with mutex_ already free.
  std::unique_ptr<GuildRequestCancel> cell;
  const std::lock_guard lock(mutex_);
  const auto found = requests_.find(request_id);
  if (found == requests_.end()) {
    return false;
  }
  cell = std::move(found->second);
  requests_.erase(found);
  return true;
}

// The answer can be out of date once the lock is released, which is why register_running tests the
// id again.
bool GuildRunningRequests::is_running(std::uint32_t request_id) const {
  const std::lock_guard lock(mutex_);
  return requests_.contains(request_id);
}

std::size_t GuildRunningRequests::running() const {
  const std::lock_guard lock(mutex_);
  return requests_.size();
}

asio::awaitable<void> wait_for_request_cancel(WatchSubscription<bool>& cancel) {
  // A wait that reports the watch gone ends it too: the table dropped the cell, so it
  // can never be set now.
  bool open = true;
  // The value is read before the first wait, so a cell that is already true ends this without
  // suspending.
  while (open && !cancel.current()) {
    open = co_await cancel.changed();
  }
  co_return;
}

asio::awaitable<void> run_guild_share_query(std::shared_ptr<GuildService> guild,
                                            std::shared_ptr<GuildPeerLink> link,
                                            GuildUser requester, GuildShareRequest request,
                                            WatchSubscription<bool> cancel) {
  namespace d = guild_share_query_detail;
  if (auto* browse = std::get_if<protocol::GuildBrowseRequest>(&request)) {
    co_await d::run_browse(std::move(guild), std::move(link), std::move(requester),
                           std::move(*browse), std::move(cancel));
  } else {
    co_await d::run_search(std::move(guild), std::move(link), std::move(requester),
                           std::move(std::get<protocol::GuildSearchRequest>(request)),
                           std::move(cancel));
  }
}

void accept_peer_request(const std::shared_ptr<GuildService>& guild,
                         const std::shared_ptr<GuildPeerLink>& link, GuildShareRequest request,
                         const asio::any_io_executor& executor) {
  namespace d = guild_share_query_detail;
  // Copied out first because the replies below need them, and the request is moved into the task
  // at the end.
  const auto [type, request_id, nick] = std::visit(
      [](const auto& r) {
        return std::tuple{protocol::message_type(protocol::GuildMessage(r)), r.request_id, r.nick};
      },
      request);
  if (!link->running_requests) {
    link->running_requests = std::make_shared<GuildRunningRequests>();
  }
  // An end message would carry the running request's id and read as that request's own end, so a
  // reused id gets a peer error naming the message type instead.
  if (link->running_requests->is_running(request_id)) {
    (void)link->sender.send(
        protocol::GuildMessage(protocol::GuildPeerError{type, d::kMalformed, {}}));
    return;
  }
  const std::string origin = guild->local_identity().server_name;
  std::optional<GuildUser> requester =
      guild->presence().user_of_peer(link->peer_key, link->generation, nick);
  // Nothing is registered yet, so this refusal has nothing to undo.
  if (!requester) {
    (void)link->sender.send(d::end_with(origin, request, d::kUnknownRequester));
    return;
  }
  // Registered before the task is spawned, so a cancel that arrives before the task first runs
  // still finds the id.
  auto registered = link->running_requests->register_running(request_id, executor);
  if (!registered) {
    // Duplicate is possible despite the test above, since is_running and register_running take the
    // lock separately.
    if (registered.error() == GuildRunningRequests::Refusal::Duplicate) {
      (void)link->sender.send(
          protocol::GuildMessage(protocol::GuildPeerError{type, d::kMalformed, {}}));
    } else {
      (void)link->sender.send(d::end_with(origin, request, d::kTableFull));
    }
    return;
  }
  (void)spawn_task(executor, "guild-share-query",
                   run_guild_share_query(guild, link, std::move(*requester), std::move(request),
                                         std::move(*registered)));
}

} // namespace kestrum
