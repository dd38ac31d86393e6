/*
 * Moves a guild peer's frames from the socket through a bounded inbox to the session's handler,
 * and decides when the session ends. The reader pushes under the inbox mutex and rings the loop's
 * bell; the loop pops, and rings back only if the inbox was full. A pass of the loop acts on the
 * first source that has something, in a fixed order, and sleeps on the bell when none has. The
 * loop's bell is in place before its first look, so earlier frames are found by looking and later
 * ones ring.
 */
#include "guild/guild_connection_loop.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

namespace asio = boost::asio;
using protocol::GuildCloseKind;
using protocol::GuildCloseReason;

namespace guild_loop_detail {
namespace {

// Marks the inbox's reader stopped and wakes the loop.
void end_input(GuildPeerInbox& inbox) {
  {
    const std::lock_guard lock(inbox.mutex);
    inbox.ended = true;
  }
  inbox.loop_wake.ring();
}

// The loop's next look at the inbox.
struct Taken {
  std::optional<protocol::Frame> frame;
  bool ended = false;
};
Taken take(GuildPeerInbox& inbox) {
  Taken taken;
  bool had_room = true;
  {
    const std::lock_guard lock(inbox.mutex);
    if (!inbox.frames.empty()) {
      // Measured before the pop, because the reader waits only on a full inbox: taking one of 64
      // frames rings it, taking one of 63 does not.
      had_room = inbox.frames.size() < GuildPeerInbox::kCapacity;
      taken.frame = std::move(inbox.frames.front());
      inbox.frames.pop_front();
    } else {
      // The end is told only once the queue is empty: with three frames left, the loop gets those
      // three first.
      taken.ended = inbox.ended;
    }
  }
  if (!had_room) {
    inbox.reader_wake.ring();
  }
  return taken;
}

void queue_close(const GuildPeerSender& sender, GuildCloseReason reason) {
  (void)sender.send(protocol::GuildClose{reason, {}}); // a refusal is ignored
}

std::uint64_t millis_since(GuildClock::time_point start, GuildClock::time_point now) {
  // Whole milliseconds, cut off: 1500.9 ms gives 1500. `now` must not be before `start`, or the
  // cast wraps to a huge number.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Tells the reader that nobody takes frames any more, however the loop ends.
struct LoopGone {
  GuildPeerInbox& inbox;
  ~LoopGone() {
    {
      const std::lock_guard lock(inbox.mutex);
      // Set before the ring, so a reader waiting on a full inbox finds it when it wakes and
      // returns.
      inbox.loop_gone = true;
    }
    inbox.loop_wake.set(nullptr);
    inbox.reader_wake.ring();
  }
};

// Tells the owner of a change the watch found at `now`.
void tell_answers(const GuildConnection& c, PeerAnswerWatch& watch, GuildClock::time_point now,
                  GuildClock::time_point& stalled_since) {
  const PeerAnswerChange change = watch.look(now);
  if (change == PeerAnswerChange::None || !c.on_answers) {
    return;
  }
  if (change == PeerAnswerChange::Stalled) {
    stalled_since = now;
    c.on_answers(change, watch.silent_for(now));
  } else {
    // Counted from when the stall was found, not from the last frame: found at 90 s and heard at
    // 100 s gives 10 s.
    c.on_answers(change, now - stalled_since);
  }
}

} // namespace
} // namespace guild_loop_detail

PeerAnswerTiming guild_answer_timing() {
  if (const std::optional<std::chrono::seconds> test = peer_ping_override()) {
    // One value fills both fields: an override of 2 s pings after 2 s and allows 2 s for the
    // answer. The keepalive time-out stays at 180 s.
    return PeerAnswerTiming{*test, *test};
  }
  return PeerAnswerTiming{kGuildPingInterval, kGuildAnswerDeadline};
}

asio::awaitable<void> run_guild_peer_reader(std::shared_ptr<asio::ip::tcp::socket> stream,
                                            std::shared_ptr<GuildPeerInbox> inbox) {
  namespace d = guild_loop_detail;
  auto bell = std::make_shared<WakeBell>(co_await asio::this_coro::executor);
  inbox->reader_wake.set(bell);
  auto decoder = protocol::FrameDecoder::create(protocol::FrameLimits{});
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    // An error is framing the decoder refuses, an empty optional means it needs more bytes, a
    // value is one whole frame. Buffered frames are drained before the socket is read again.
    auto decoded = decoder->decode();
    if (!decoded) {
      d::end_input(*inbox);
      co_return;
    }
    if (!*decoded) {
      decoder->release_if_empty();
      const auto [error, n] =
          co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error || !decoder->feed(std::string_view(buffer.data(), n))) {
        d::end_input(*inbox);
        co_return;
      }
      continue;
    }
    // Retries the same frame until there is room; it is moved out of `decoded` only when pushed.
    // The lock's scope closes before the wait, since a mutex held across the suspension would
    // block the loop's take.
    for (;;) {
      {
        const std::lock_guard lock(inbox->mutex);
        if (inbox->loop_gone) {
          co_return;
        }
        if (inbox->frames.size() < GuildPeerInbox::kCapacity) {
          inbox->frames.push_back(std::move(**decoded));
          break;
        }
      }
      if (co_await bell->wait_code()) {
        co_return;
      }
    }
    inbox->loop_wake.ring();
  }
}

asio::awaitable<GuildFailure> run_guild_connection_loop(GuildConnection c) {
  namespace d = guild_loop_detail;
  GuildClock& clock = *c.clock;
  const auto failure_now = [&clock](GuildCloseReason reason, std::string detail) {
    return GuildFailure::local(reason, std::move(detail), clock.unix_seconds());
  };
  auto bell = std::make_shared<WakeBell>(co_await asio::this_coro::executor);
  c.inbox->loop_wake.set(bell);
  // A local, so the reader is told at each co_return and also when a handler throws. `c` outlives
  // it and keeps the inbox alive.
  const d::LoopGone gone{*c.inbox};
  std::optional<WatchSubscription<std::optional<PeerCloseRequest>>> close_requests;
  if (c.close_signal) {
    close_requests.emplace(c.close_signal->subscribe_with(bell));
    // A request made before the subscription counts as seen: a session closed as the
    // duplicate before its loop began would otherwise end as "closed", not as refused.
    const std::optional<PeerCloseRequest> early = c.close_signal->get();
    c.close_signal.reset(); // the loop only listens: the signal goes with its owner
    if (early) {
      d::queue_close(c.sender, early->reason);
      co_return failure_now(early->reason, early->detail);
    }
  }
  WatchSubscription<bool> shutdown = c.shutdown->subscribe_with(bell);
  const std::unique_ptr<GuildAlarm> alarm = clock.alarm(co_await asio::this_coro::executor, bell);
  GuildClock::time_point last_received = clock.now();
  PeerAnswerWatch answers(c.answers, last_received);
  GuildClock::time_point stalled_since = last_received;
  const auto normal = GuildCloseReason::named(GuildCloseKind::NormalClose);
  // Catches a shutdown that was set before the subscription, which the poll would not report as a
  // change.
  bool stopping = shutdown.current();

  for (;;) {
    // Frames come before the time checks: those queued during a slow handler renew last_received
    // before silence is judged.
    d::Taken taken = d::take(*c.inbox);
    if (taken.frame) {
      last_received = clock.now();
      answers.heard(last_received);
      d::tell_answers(c, answers, last_received, stalled_since);
      auto handling = c.handle(std::move(*taken.frame));
      std::optional<GuildFailure> ended = co_await std::move(handling);
      if (ended) {
        co_return std::move(*ended);
      }
      continue;
    }
    if (taken.ended) {
      co_return GuildFailure::network("connection-lost", clock.unix_seconds());
    }
    if (close_requests) {
      const WatchPoll look = close_requests->poll();
      if (look != WatchPoll::Unchanged) {
        const std::optional<PeerCloseRequest> request =
            look == WatchPoll::Gone ? std::nullopt : close_requests->current();
        if (request) {
          d::queue_close(c.sender, request->reason);
          co_return failure_now(request->reason, request->detail);
        }
        d::queue_close(c.sender, normal);
        co_return failure_now(normal, "closed");
      }
    }
    const WatchPoll shutdown_look = shutdown.poll();
    if (stopping || shutdown_look == WatchPoll::Gone || (shutdown_look == WatchPoll::Changed && shutdown.current())) {
      d::queue_close(c.sender, normal);
      co_return failure_now(normal, "shutdown");
    }
    const GuildClock::time_point now = clock.now();
    const GuildClock::time_point silent_at = last_received + kGuildKeepaliveTimeout;
    if (now >= silent_at) {
      const auto no_response = GuildCloseReason::named(GuildCloseKind::NoResponse);
      d::queue_close(c.sender, no_response);
      co_return failure_now(no_response, "keepalive-timeout");
    }
    d::tell_answers(c, answers, now, stalled_since);
    // last_write_millis counts from session_start: a last write at 100000 ms with a 60 s interval
    // puts the ping at 160 s.
    const GuildClock::time_point ping_at =
        c.session_start + std::chrono::milliseconds(c.last_write_millis->load(std::memory_order_acquire)) +
        c.answers.ping_interval;
    if (now >= ping_at) {
      if (!c.sender.send(protocol::GuildPing{std::to_string(clock.unix_seconds())})) {
        co_return failure_now(GuildCloseReason::named(GuildCloseKind::ResourceLimit), "send-queue-overflow");
      }
      // Stored here as well as by the writer: until the ping is written, the next pass would still
      // see the old time and queue another.
      c.last_write_millis->store(d::millis_since(c.session_start, now), std::memory_order_release);
      answers.pinged(now);
      continue;
    }
    // The earliest deadline is enough, as the loop works out all three again after a wake.
    alarm->set(std::min({ping_at, silent_at, answers.next_look()}));
    if (co_await bell->wait_code()) {
      stopping = true; // cancelled: end as at shutdown
    }
  }
}

} // namespace kestrum
