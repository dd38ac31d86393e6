/*
 * Keeps this server's outbound links dialled. run_outbound_link_builder loops for one configured
 * server, redialling with a growing delay, while run_on_demand_link makes a single attempt for a
 * link already reserved. Both go through run_link_attempt, which dials, falls back to network
 * build 18 if refused, hands the authenticated peer to admission and reduces the end to a
 * LinkAttemptResult that steers the loop. A reservation in the shared registry, named by server
 * and generation, must exist before an attempt and is given back after it. The registry lock is
 * taken for short steps and never held across a wait.
 */
#include "links/connect/outbound_link_task.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "async/pool_or_inline.hpp"
#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "links/connect/inbound_link_acceptance.hpp"
#include "links/link_text_formatting.hpp"

namespace kestrum {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

// Gives the reservation of one attempt back when the attempt ends, however it ends; a
// reservation that admission consumed (or another attempt's) is left alone.
class ReservationLease {
public:
  ReservationLease(std::shared_ptr<SharedLinkRegistry> registry, std::string name,
                   std::uint64_t generation)
      : registry_(std::move(registry)), name_(std::move(name)), generation_(generation) {}
  ReservationLease(const ReservationLease&) = delete;
  ReservationLease& operator=(const ReservationLease&) = delete;
  ~ReservationLease() {
    if (registry_) {
      registry_->lock()->cancel_reservation(name_, generation_);
    }
  }

private:
  std::shared_ptr<SharedLinkRegistry> registry_;
  std::string name_;
  std::uint64_t generation_;
};

// A stop value that is true, or gone.
bool stop_requested(WatchSubscription<bool>& stop) {
  if (stop.current()) {
    return true;
  }
  return stop.poll() != WatchPoll::Unchanged;
}

milliseconds interval_of(const LinkedServerEntry& entry) {
  // The conversion to milliseconds multiplies by 1000, so the seconds are first held to the
  // largest value that still fits. A setting of 30 gives 30000 ms, and a negative one gives 0.
  constexpr auto kMaxSeconds = std::numeric_limits<milliseconds::rep>::max() / 1000;
  return std::chrono::seconds(
      std::clamp<milliseconds::rep>(entry.options.reconnect_seconds, 0, kMaxSeconds));
}

void publish_task_event(const OutboundLinkServices& services, std::uint8_t kind, const std::string& host,
                        std::string reason = {}) {
  LinkTopologyEvent event;
  event.kind = kind;
  event.host = host;
  event.reason = std::move(reason);
  services.registry->lock()->publish_link_topology_event(event);
}

// Builds a new target for each dial, because drive_server_link consumes the one it gets. The
// identity, the backup setting and the frame limit are read afresh, so the build 18 retry sees
// what holds then.
OutboundLinkTarget target_of(const OutboundLinkServices& services, const LinkAttempt& attempt,
                             WatchSubscription<bool> stop, bool build_19, bool announce) {
  OutboundLinkTarget target;
  target.time_limit = services.time_limit ? services.time_limit() : milliseconds(30000);
  target.pool = services.pool;
  target.dial_address = attempt.dial_address;
  target.host = attempt.host;
  target.port = attempt.port;
  target.local = current_link_identity(*services.local, services.console_name);
  target.local_host = attempt.local_host;
  target.local_port = attempt.local_port;
  target.registry = services.registry;
  target.pin = attempt.pin;
  target.tls = services.tls;
  target.backup_exchange_enabled =
      services.backup_exchange_enabled && services.backup_exchange_enabled();
  target.stop = std::move(stop);
  std::string copy(attempt.password.view());
  target.password = SecretBytes::take(copy);
  target.frame_limit = services.registry->lock()->link_frame_limit();
  target.network_build_19 = build_19;
  target.announce = announce;
  target.keepalive_idle_secs = services.keepalive_idle_secs;
  target.keepalive_interval_secs = services.keepalive_interval_secs;
  target.publish = [registry = services.registry](LinkTopologyEvent event) {
    registry->lock()->publish_link_topology_event(event);
  };
  return target;
}

// The reservation step of one pass: the attempt's result, or NoBackoff when nothing
// could be dialled.
asio::awaitable<LinkAttemptResult> reserve_and_attempt(std::shared_ptr<const OutboundLinkServices> services,
                                                       LinkedServerEntry entry, OutboundLinkTaskInputs& inputs) {
  if (stop_requested(inputs.stop)) {
    co_return LinkAttemptResult::Stop;
  }
  if (!services->local) {
    co_return LinkAttemptResult::NoBackoff;
  }
  // This early check only spares the password lookup. The registry is unlocked while that lookup
  // waits, so reserve_outbound below has the final say.
  if (!services->registry->lock()->may_link(entry.key)) {
    co_return LinkAttemptResult::NoBackoff;
  }
  auto open = [passwords = services->passwords, host = entry.host, port = entry.port] {
    return passwords ? passwords->password(host, port) : std::optional<SecretBytes>{};
  };
  std::optional<SecretBytes> password =
      co_await run_on_pool_or_inline(services->pool, std::move(open));
  if (!password) {
    co_return LinkAttemptResult::NoBackoff;
  }
  const std::uint64_t generation = services->next_generation ? services->next_generation() : 1;
  // Reserved last, once nothing can fail for want of a password. There is no wait between here and
  // the lease in run_link_attempt, which gives the reservation back.
  if (!services->registry->lock()->reserve_outbound(entry.key, generation)) {
    co_return LinkAttemptResult::NoBackoff;
  }
  publish_task_event(*services, link_topology_kind::Connecting, entry.host);
  LinkAttempt attempt{
      .host = entry.host,
      .dial_address = entry.lan_override_ip.value_or(entry.host),
      .server_name = entry.key,
      .port = entry.port,
      .generation = generation,
      .password = std::move(*password),
      .pin = entry.tls_fingerprint,
      .compression = entry.options.compression_mode,
      .local_host = inputs.local_name,
      .local_port = inputs.local_port,
  };
  WatchSubscription<bool> stop = inputs.stop;
  co_return co_await run_link_attempt(services, std::move(attempt), std::move(stop));
}

} // namespace

// Spreads the wait to about a tenth either side of the delay, so servers that failed together do
// not redial in step. For 10000 ms the span is 2001 and the wait runs from 9000 to 11000: a random
// value of 5000 is reduced to 998 and gives 9998. Below 10 ms the delay is returned unchanged.
milliseconds link_reconnect_sleep(milliseconds delay, std::uint16_t random) noexcept {
  if (delay < milliseconds(10)) {
    return delay;
  }
  const auto d = static_cast<std::uint64_t>(delay.count());
  const std::uint64_t span = (d / 5) | 1U;
  std::uint64_t r = random;
  if (r >= span) {
    r %= span;
  }
  const std::uint64_t sleep = d - d / 10 + r; // cannot overflow: d - d/10 leaves room for r
  return milliseconds(static_cast<milliseconds::rep>(sleep));
}

// Doubles the delay only after an attempt that ended sooner than the interval. With an interval of
// 30 seconds, attempts that fail at once wait 30, 60 and 120 seconds, until the cap. A link that
// lasted 30 seconds or more, or an attempt that could not be made, goes back to 30.
milliseconds next_link_reconnect_delay(milliseconds delay, milliseconds interval, LinkAttemptResult result,
                                       milliseconds lasted) noexcept {
  if (result != LinkAttemptResult::Ended || lasted >= interval) {
    return interval;
  }
  if (delay >= kMaxLinkReconnectDelay / 2) {
    return kMaxLinkReconnectDelay;
  }
  return std::min(delay * 2, kMaxLinkReconnectDelay);
}

// The caller must already hold the reservation for server_name under this generation. When
// admission takes the peer, the call lasts as long as the link does. The result tells the builder
// whether to stop, wait the plain interval or back off.
asio::awaitable<LinkAttemptResult> run_link_attempt(std::shared_ptr<const OutboundLinkServices> services,
                                                    LinkAttempt attempt, WatchSubscription<bool> stop) {
  // Made before the first check, so that even an attempt without a local identity gives the
  // reservation back.
  const ReservationLease lease(services->registry, attempt.server_name, attempt.generation);
  if (!services->local) {
    co_return LinkAttemptResult::NoBackoff;
  }
  bool build_19 = services->local_build != "18";
  // Each target is named before it goes into the coroutine call inside co_await.
  OutboundLinkTarget first = target_of(*services, attempt, stop, build_19, true);
  OutboundLinkOutcome outcome = co_await drive_server_link(std::move(first));
  // The driver reports Refused only when the peer refused before asking for the password, so a
  // refused password does not cause a second dial. The retry is a new connection and does not
  // announce its login again.
  if (outcome.result == OutboundLinkResult::Refused && build_19) {
    DiagnosticLine("KESTRUM_SERVER_LINK_BUILD_FALLBACK")
        .field("host", link_log_text(attempt.host, true))
        .field("port", attempt.port)
        .field("from", 19)
        .field("to", 18)
        .emit();
    build_19 = false;
    OutboundLinkTarget fallback = target_of(*services, attempt, stop, build_19, false);
    outcome = co_await drive_server_link(std::move(fallback));
  }
  switch (outcome.result) {
  case OutboundLinkResult::Refused:
    publish_task_event(*services, link_topology_kind::Refused, attempt.host, std::move(outcome.reason));
    co_return LinkAttemptResult::Ended;
  case OutboundLinkResult::NoReply: {
    bool ours = false;
    {
      // The reservation may have gone to admission or to another attempt during the dial; then the
      // silence is not reported. The pointer is valid only under the guard, and the block ends
      // before publish_task_event takes the lock again.
      auto guard = services->registry->lock();
      const LinkReservation* held = guard->reservation(attempt.server_name);
      ours = held != nullptr && held->generation == attempt.generation;
    }
    if (!ours) {
      co_return LinkAttemptResult::NoBackoff;
    }
    DiagnosticLine("KESTRUM_SERVER_LINK_UNANSWERED")
        .field("direction", "outbound")
        .field("host", link_log_text(attempt.host, true))
        .field("port", attempt.port)
        .field("stage", outcome.reason)
        .emit();
    publish_task_event(*services, link_topology_kind::NoReply, attempt.host);
    co_return LinkAttemptResult::Ended;
  }
  case OutboundLinkResult::Stopped:
    co_return LinkAttemptResult::Stop;
  case OutboundLinkResult::Failed:
    co_return LinkAttemptResult::Ended;
  case OutboundLinkResult::Established:
    break;
  }

  EstablishedOutboundLink& link = *outcome.link;
  const LinkDialect dialect = select_link_dialect(build_19, link.tls, link.reply.software);
  log_link_dialect("outbound", attempt.host, attempt.port, build_19 ? 1 : 0, dialect,
                   link.reply.software);
  if (link.reply.server_id == services->local->server_id) {
    co_return LinkAttemptResult::NoBackoff; // a link to itself
  }
  AuthenticatedLinkPeer peer{
      .stream = std::move(link.stream),
      .inbound = false,
      .server_name = attempt.server_name,
      .host = attempt.host,
      .port = attempt.port,
      .generation = attempt.generation,
      .peer_server_id = link.reply.server_id,
      .peer_console_name = link.reply.console_name,
      .peer_software = link.reply.software,
      .peer_label = link.reply.server_name,
      .announced_ids = {},
      .console_names = {},
      .dialect = dialect,
      .tls = link.tls,
      .big_endian = true,
      .compression = attempt.compression,
      .frame_limit = services->registry->lock()->link_frame_limit(),
      .time_limit = services->time_limit ? services->time_limit() : milliseconds(30000),
      .login_reply = std::nullopt,
      .stop = stop,
  };
  // The link transport always supplies the admission; a peer without one is dropped.
  std::uint16_t ended = link_outcome::Closed;
  if (services->admit) {
    ended = co_await services->admit(std::move(peer));
  }
  switch (ended) {
  case link_outcome::Shutdown:
    co_return LinkAttemptResult::Stop;
  case link_outcome::NotAdmitted:
    co_return LinkAttemptResult::NoBackoff; // another attempt holds the name
  default:
    co_return LinkAttemptResult::Ended;
  }
}

// Makes one attempt for a reservation that start brings with its generation and password. The
// result is dropped, since nothing here dials again.
asio::awaitable<void> run_on_demand_link(std::shared_ptr<const OutboundLinkServices> services,
                                         std::shared_ptr<ServerLinkRuntime> runtime,
                                         OnDemandLinkStart start) {
  WatchSubscription<bool> stop = runtime->stop_watch()->subscribe(co_await asio::this_coro::executor);
  auto find = [store = runtime->store(), host = start.host, port = start.port] {
    return store ? store->find_peer(host, port) : std::optional<LinkPeerEntry>{};
  };
  // The stop watch and the store were taken above, so the runtime is let go here and a long-lived
  // link does not keep it alive.
  runtime.reset();
  const std::optional<LinkPeerEntry> peer =
      co_await run_on_pool_or_inline(services->pool, std::move(find));
  LinkAttempt attempt{
      .host = start.host,
      .dial_address = start.server.lan_override_ip.value_or(start.server.host),
      .server_name = start.host,
      .port = start.port,
      .generation = start.generation,
      .password = std::move(start.password),
      .pin = peer ? peer->tls_fingerprint : std::nullopt,
      .compression = start.server.options.compression_mode,
      .local_host = start.endpoint.host,
      .local_port = start.endpoint.port,
  };
  (void)co_await run_link_attempt(std::move(services), std::move(attempt), std::move(stop));
}

// Loops until a stop, or until the sender of the settings goes. Each pass attempts a link when
// auto-reconnect is on, sleeps, and works out the next delay; a change of settings cuts the sleep
// short and starts over from the new interval.
asio::awaitable<void> run_outbound_link_builder(std::shared_ptr<const OutboundLinkServices> services,
                                                OutboundLinkTaskInputs inputs) {
  using namespace kestrum::race_operators;
  LinkSupervisorClock& clock = *services->clock;
  LinkedServerEntry entry = inputs.settings.current();
  milliseconds delay = interval_of(entry);

  // Waits while auto-reconnect is off: false when the task must end.
  const auto wait_enabled = [&]() -> asio::awaitable<bool> {
    for (;;) {
      // The closure objects must outlive the race, since a coroutine lambda reaches its captures
      // through them; that is why they are named locals here and below.
      auto stopped = [&]() -> asio::awaitable<void> { (void)co_await inputs.stop.changed(); };
      auto changed = [&]() -> asio::awaitable<bool> { co_return co_await inputs.settings.changed(); };
      const auto woke = co_await (stopped() || changed());
      if (woke.index() == 0 || !std::get<1>(woke)) {
        co_return false;
      }
      entry = inputs.settings.current();
      if (entry.options.auto_reconnect) {
        delay = interval_of(entry);
        co_return true;
      }
    }
  };

  for (;;) {
    if (stop_requested(inputs.stop)) {
      co_return;
    }
    entry = inputs.settings.current();
    const milliseconds interval = interval_of(entry);
    {
      // Done before the auto-reconnect test, so a server that is not dialled still counts as a
      // neighbour. One already behind another link is left where it is. The block frees the lock
      // before the waits that follow.
      auto guard = services->registry->lock();
      if (!guard->topology().is_behind_some_link(entry.key)) {
        guard->topology().add_neighbour(entry.key);
      }
    }
    if (!entry.options.auto_reconnect) {
      const bool enabled = co_await wait_enabled();
      if (!enabled) {
        co_return;
      }
      continue;
    }
    const auto started = clock.now();
    const LinkAttemptResult result = co_await reserve_and_attempt(services, entry, inputs);
    if (result == LinkAttemptResult::Stop) {
      co_return;
    }
    const auto lasted = std::chrono::duration_cast<milliseconds>(clock.now() - started);
    // The settings may have changed while the attempt ran, which can be as long as a link lives. A
    // new interval replaces the grown delay before the sleep is worked out.
    const LinkedServerEntry now_entry = inputs.settings.current();
    if (interval_of(now_entry) != interval) {
      delay = interval_of(now_entry);
    }
    const milliseconds sleep =
        link_reconnect_sleep(delay, services->random ? services->random() : std::uint16_t{0});
    if (!now_entry.options.auto_reconnect) {
      const bool enabled = co_await wait_enabled();
      if (!enabled) {
        co_return;
      }
      continue;
    }
    auto stopped = [&]() -> asio::awaitable<void> { (void)co_await inputs.stop.changed(); };
    auto changed = [&]() -> asio::awaitable<bool> { co_return co_await inputs.settings.changed(); };
    auto slept = [&]() -> asio::awaitable<void> { co_await clock.sleep_until(clock.now() + sleep); };
    const auto woke = co_await (stopped() || changed() || slept());
    if (woke.index() == 0) {
      co_return;
    }
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) {
        co_return;
      }
      entry = inputs.settings.current();
      if (!entry.options.auto_reconnect) {
        const bool enabled = co_await wait_enabled();
      if (!enabled) {
          co_return;
        }
        continue;
      }
      // The sleep was cut short by a settings change: the next attempt starts at once, from the
      // new interval and without the doubling below.
      delay = interval_of(entry);
      continue;
    }
    // Grown only after a full sleep, so the first wait after a failure is still the interval
    // itself.
    delay = next_link_reconnect_delay(delay, interval_of(entry), result, lasted);
  }
}

} // namespace kestrum
