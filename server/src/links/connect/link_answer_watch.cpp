#include "links/connect/link_answer_watch.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_line.hpp"
#include "links/link_text_formatting.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "protocol/links/link_ping.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// How often the watch looks: the activity slot has no bell, and a second is well within
// every deadline it keeps.
constexpr Clock::duration kLookEvery = std::chrono::seconds(1);
constexpr Clock::duration kFallbackTimeLimit = std::chrono::seconds(60);

// A ping the peer is to send back; none when it could not be queued (no own identity,
// the link gone). The number stays awaited until it comes back or `forget`.
std::optional<std::uint32_t> send_answer_ping(ServerLinkRuntime& runtime, const LinkAnswerWatchStart& start) {
  const std::optional<std::int32_t> own = runtime.own_server_id();
  if (!own) {
    return std::nullopt;
  }
  const std::uint32_t number = runtime.echoes().expect();
  std::optional<LinkFrame> ping = protocol::encode_link_ping(std::int64_t{*own}, number);
  if (!ping ||
      !runtime.registry().lock()->send_to_server_id(start.peer_server_id, start.generation, *own, std::move(*ping))) {
    runtime.echoes().forget(number);
    return std::nullopt;
  }
  return number;
}

std::int64_t whole_millis(Clock::duration length) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

// Marks the change in the registry (which tells the operators) and writes its line; only
// a change the registry took is told.
void tell_answer_change(ServerLinkRuntime& runtime, const LinkAnswerWatchStart& start, bool stalled,
                        Clock::duration length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  if (!runtime.registry().lock()->mark_link_stalled(start.server_name, start.generation, stalled, start.host,
                                                     seconds)) {
    return;
  }
  DiagnosticLine(stalled ? "KESTRUM_SERVER_LINK_STALLED" : "KESTRUM_SERVER_LINK_ANSWERING")
      .field("direction", start.inbound ? "inbound" : "outbound")
      .field("host", link_log_text(start.server_name, true))
      .field(stalled ? "silent_ms" : "stalled_ms", whole_millis(length))
      .emit();
}

// Lets go of the ping still awaited, however the watch ends.
struct AwaitedEcho {
  LinkEchoes& echoes;
  std::optional<std::uint32_t> number;
  ~AwaitedEcho() {
    if (number) {
      echoes.forget(*number);
    }
  }
};

} // namespace

PeerAnswerTiming link_answer_timing(Clock::duration time_limit) {
  if (const std::optional<std::chrono::seconds> test = peer_ping_override()) {
    return PeerAnswerTiming{*test, *test};
  }
  return PeerAnswerTiming{kLinkPingInterval, time_limit > Clock::duration::zero() ? time_limit : kFallbackTimeLimit};
}

asio::awaitable<void> watch_link_answers(std::shared_ptr<ServerLinkRuntime> runtime, LinkAnswerWatchStart start) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  PeerAnswerWatch watch(start.timing, Clock::now());
  bool judged = start.answers_pings;
  AwaitedEcho echo{runtime->echoes(), std::nullopt};
  Clock::time_point stalled_since{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (start.activity) {
      if (const std::optional<Clock::time_point> heard = start.activity->load()) {
        watch.heard(*heard);
      }
    }
    if (echo.number && runtime->echoes().take(*echo.number)) {
      echo.number.reset();
      judged = true;
    }
    // One ping at a time: a peer that keeps the last one is stalled or never answers.
    if (!echo.number && watch.ping_due(now)) {
      echo.number = send_answer_ping(*runtime, start);
      if (echo.number) {
        watch.pinged(now);
      }
    }
    if (judged) {
      switch (watch.look(now)) {
      case PeerAnswerChange::Stalled:
        stalled_since = now;
        tell_answer_change(*runtime, start, true, watch.silent_for(now));
        break;
      case PeerAnswerChange::Answering:
        tell_answer_change(*runtime, start, false, now - stalled_since);
        break;
      case PeerAnswerChange::None:
        break;
      }
    }
    timer.expires_after(kLookEvery);
    const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return; // cancelled: the link has ended
    }
  }
}

} // namespace kestrum
