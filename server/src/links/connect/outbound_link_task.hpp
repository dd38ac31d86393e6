#pragma once

// The outbound link task of one configured server (the body the running-links
// supervisor starts per server) and the attempt it repeats. While the server's
// auto-reconnect is on, the task reserves the server's name in the link registry, dials
// it (drive_server_link), falls back once from network build 19 to 18 when the peer
// refuses, hands an established peer to admission, and dials again after a delay that
// doubles while attempts keep ending early (up to an hour), spread by a random 16-bit
// value by at most a tenth either way. A changed configuration is taken up at once; a
// change of the stop value ends the task.
//
// The reservation is held by a lease: whatever ends an attempt (its own end, a
// cancelled task), the lease gives the name back, so no stale reservation blocks the
// next dial. Admission consumes the reservation when it registers the peer.
//
// Lines: "KESTRUM_SERVER_LINK_BUILD_FALLBACK host= port= from=19 to=18", the outbound
// dialect line, and the driver's. Parameters by value: the task outlives its starter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "links/connect/link_admission_port.hpp"
#include "links/connect/outbound_link_driver.hpp"
#include "links/link_supervisor.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_password_source.hpp"

namespace kestrum {

// The longest reconnect delay.
inline constexpr std::chrono::milliseconds kMaxLinkReconnectDelay = std::chrono::hours(1);

// The sleep after an attempt for the current `delay`: below 10 ms exactly the delay;
// else delay - delay/10 + r ms, where span = (delay/5 ms) with its lowest bit set and
// r = random, reduced mod span when it is not below it.
[[nodiscard]] std::chrono::milliseconds link_reconnect_sleep(std::chrono::milliseconds delay,
                                                             std::uint16_t random) noexcept;

// How an attempt ended.
enum class LinkAttemptResult : std::uint8_t {
  Stop = 0,      // the stop value changed: the task ends
  NoBackoff = 1, // nothing to back off from (skipped, self link, lost reservation)
  Ended = 2,     // failed, refused, or a link that ran and ended
};

// The delay of the next sleep after the last one elapsed: the interval after NoBackoff
// or after an attempt that lasted at least the interval, else twice the delay, capped.
[[nodiscard]] std::chrono::milliseconds next_link_reconnect_delay(std::chrono::milliseconds delay,
                                                                  std::chrono::milliseconds interval,
                                                                  LinkAttemptResult result,
                                                                  std::chrono::milliseconds lasted) noexcept;

// What the attempts of every outbound task share: the link runtime's parts.
struct OutboundLinkServices {
  std::shared_ptr<SharedLinkRegistry> registry;
  std::optional<LinkIdentity> local; // none: every attempt is skipped
  LinkConsoleName console_name;      // read at each attempt; empty: local's own
  std::string local_build;           // the identity's network build word ("18": build 18)
  std::shared_ptr<const LinkPasswordSource> passwords;
  BlockingPool* pool = nullptr;
  LinkTlsMode tls;
  // Whether the backup-storage exchange is on now (plain links are then refused);
  // empty: never.
  std::function<bool()> backup_exchange_enabled;
  std::function<std::uint64_t()> next_generation;
  std::function<std::chrono::milliseconds()> time_limit;
  LinkAdmissionPort admit; // empty: an authenticated peer is dropped
  std::shared_ptr<LinkSupervisorClock> clock;
  std::function<std::uint16_t()> random;
  // The TCP keepalive of each dialled socket, in seconds (idle time, probe interval).
  std::uint64_t keepalive_idle_secs = 60;
  std::uint64_t keepalive_interval_secs = 10;
};

// One attempt of a reserved dial (the reservation of `server_name` under `generation`
// is the caller's, handed over here). Used by the task and by an on-demand link.
struct LinkAttempt {
  std::string host;
  std::string dial_address;
  std::string server_name;
  std::uint16_t port = 0;
  std::uint64_t generation = 0;
  SecretBytes password;
  std::optional<std::string> pin;
  LinkCompressionMode compression = LinkCompressionMode::Auto;
  std::string local_host;
  std::uint16_t local_port = 0;
};
[[nodiscard]] boost::asio::awaitable<LinkAttemptResult>
run_link_attempt(std::shared_ptr<const OutboundLinkServices> services, LinkAttempt attempt,
                 WatchSubscription<bool> stop);

// The body of an on-demand dial: one attempt over the reservation the connect request
// made (the runtime's stop watch ends it); its result is dropped. `runtime` is held only
// while the attempt starts.
[[nodiscard]] boost::asio::awaitable<void>
run_on_demand_link(std::shared_ptr<const OutboundLinkServices> services,
                   std::shared_ptr<ServerLinkRuntime> runtime, OnDemandLinkStart start);

// The task body of one configured server (an OutboundLinkRunner).
[[nodiscard]] boost::asio::awaitable<void>
run_outbound_link_builder(std::shared_ptr<const OutboundLinkServices> services,
                          OutboundLinkTaskInputs inputs);

} // namespace kestrum
