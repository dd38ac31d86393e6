#include "intake/data_port_probe.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loop_wake_queue.hpp"
#include "core/diagnostic_line.hpp"
#include "core/network_address.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace asio = boost::asio;
using Outcome = DataPortProbeOutcome;

namespace {

constexpr Outcome closed_because(Outcome::Reason reason) noexcept {
  return {Outcome::Result::Closed, reason};
}

// What a failed connect says about the client's port.
Outcome connect_failure_outcome(const boost::system::error_code& error) noexcept {
  if (error == asio::error::connection_refused) {
    return closed_because(Outcome::Reason::Refused);
  }
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted) {
    return closed_because(Outcome::Reason::Reset);
  }
  if (error == asio::error::host_unreachable) {
    return closed_because(Outcome::Reason::Unreachable);
  }
  if (error == asio::error::timed_out) {
    return closed_because(Outcome::Reason::Timeout);
  }
  return {Outcome::Result::Skipped, Outcome::Reason::Local};
}

// Connects `socket` and reads the first byte, without a time limit.
asio::awaitable<Outcome> connect_and_read_first_byte(asio::ip::tcp::socket& socket,
                                                     asio::ip::tcp::endpoint endpoint) {
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return connect_failure_outcome(connect_error);
  }
  std::array<char, 1> first{};
  auto [read_error, read] =
      co_await socket.async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  if (read_error == asio::error::eof) {
    co_return closed_because(Outcome::Reason::Eof);
  }
  if (read_error || read == 0) {
    co_return closed_because(Outcome::Reason::Reset);
  }
  co_return first[0] == '1' ? Outcome{Outcome::Result::Open, Outcome::Reason::None}
                            : closed_because(Outcome::Reason::Unexpected);
}

// A probe with a time limit: its socket and the deadline that closes it, shared with the
// deadline's handler, which runs after the probe has ended when the attempt ends first (on
// nearly every probe). The attempt is the probe's own wait, not a race of two tasks: a
// race starts a task per side, each with its frame and cancellation state, on every login.
struct TimedProbe {
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  bool expired = false;
};

// The IPv4 address a session is probed at: an IPv4 address as it is, the IPv4 address
// inside an IPv4-mapped IPv6 address; none for any other IPv6 address.
std::optional<Ipv4Address> probe_address_of(const IpAddress& address) {
  const IpAddress unmapped = ipv4_unmapped(address);
  if (!unmapped.is_v4()) {
    return std::nullopt;
  }
  return Ipv4Address{unmapped.octets[0], unmapped.octets[1], unmapped.octets[2],
                     unmapped.octets[3]};
}

// Changes a closed port to 0, unless the session is gone or changed its port meanwhile.
asio::awaitable<void> mark_firewalled(SessionRegistry& registry, const SessionHandle& session,
                                      std::uint16_t probed_port) {
  if (!registry.snapshot_by_session(session)) {
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto started = registry.change_data_port(executor, std::nullopt, session, probed_port, 0, "0");
  if (!started) {
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE_DEGRADED lifecycle-backpressure").emit();
    co_return;
  }
  DelegatedChangeReceiver receiver = std::move(*started);
  std::optional<DelegatedChangeOutcome> answer = co_await receiver.wait();
  if (!answer) {
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE_DEGRADED lifecycle").emit();
  }
  // An answer carrying an error (the port changed meanwhile) is dropped without a line.
}

} // namespace

std::string_view result_word(Outcome::Result result) noexcept {
  switch (result) {
  case Outcome::Result::Open:
    return "open";
  case Outcome::Result::Closed:
    return "closed";
  case Outcome::Result::Skipped:
    return "skipped";
  }
  return "skipped";
}

std::string_view reason_word(Outcome::Reason reason) noexcept {
  switch (reason) {
  case Outcome::Reason::None:
    return "-";
  case Outcome::Reason::Refused:
    return "refused";
  case Outcome::Reason::Reset:
    return "reset";
  case Outcome::Reason::Unreachable:
    return "unreachable";
  case Outcome::Reason::Timeout:
    return "timeout";
  case Outcome::Reason::Eof:
    return "eof";
  case Outcome::Reason::Unexpected:
    return "unexpected";
  case Outcome::Reason::Local:
    return "local";
  case Outcome::Reason::Offline:
    return "offline";
  }
  return "-";
}

asio::awaitable<Outcome> probe_data_port(Ipv4Address address, std::uint16_t port,
                                         std::chrono::nanoseconds limit) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(address), port);
  const auto executor = co_await asio::this_coro::executor;
  const auto now = std::chrono::steady_clock::now();
  if (limit < std::chrono::nanoseconds::zero() ||
      limit > std::chrono::steady_clock::time_point::max() - now) {
    asio::ip::tcp::socket socket(executor);
    co_return co_await connect_and_read_first_byte(socket, endpoint);
  }
  auto probe = std::make_shared<TimedProbe>(TimedProbe{
      asio::ip::tcp::socket(executor),
      asio::steady_timer(executor, now + std::chrono::duration_cast<
                                             std::chrono::steady_clock::duration>(limit)),
      false});
  // Closing the socket ends the connect or read under way at once (a cancellation from
  // outside ends it the same way, through the probe's own wait).
  probe->deadline.async_wait([probe](const boost::system::error_code& error) {
    if (!error) {
      probe->expired = true;
      boost::system::error_code ignored;
      (void)probe->socket.close(ignored);
    }
  });
  const Outcome outcome = co_await connect_and_read_first_byte(probe->socket, endpoint);
  probe->deadline.cancel();
  // Closed here: the handler that still holds the probe never owns an open socket.
  boost::system::error_code ignored;
  (void)probe->socket.close(ignored);
  co_return probe->expired ? closed_because(Outcome::Reason::Timeout) : outcome;
}

asio::awaitable<Outcome> TcpDataPortProber::probe(Ipv4Address address, std::uint16_t port) {
  co_return co_await probe_data_port(address, port, limit_);
}

asio::awaitable<Outcome> OfflineDataPortProber::probe(Ipv4Address /*address*/,
                                                      std::uint16_t /*port*/) {
  co_return Outcome{Outcome::Result::Skipped, Outcome::Reason::Offline};
}

std::shared_ptr<DataPortProber> select_data_port_prober() {
  if (std::getenv("KESTRUM_DATA_PORT_PROBE_OFFLINE") != nullptr) {
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE_OFFLINE KESTRUM_DATA_PORT_PROBE_OFFLINE is set; data "
                   "ports are never probed")
        .emit();
    return std::make_shared<OfflineDataPortProber>();
  }
  return std::make_shared<TcpDataPortProber>();
}

DataPortProbeTracker::DataPortProbeTracker(std::shared_ptr<SessionRegistry> registry,
                                           std::shared_ptr<DataPortProber> prober,
                                           asio::any_io_executor executor)
    : registry_(std::move(registry)), prober_(std::move(prober)), tasks_(std::move(executor)) {}

std::shared_ptr<DataPortProbeTracker>
DataPortProbeTracker::create(std::shared_ptr<SessionRegistry> registry,
                             std::shared_ptr<DataPortProber> prober,
                             asio::any_io_executor executor) {
  return std::shared_ptr<DataPortProbeTracker>(
      new DataPortProbeTracker(std::move(registry), std::move(prober), std::move(executor)));
}

void DataPortProbeTracker::schedule(const SessionHandle& session) {
  {
    const std::lock_guard lock(mutex_);
    const auto [entry, inserted] = in_flight_.try_emplace(session, false);
    if (!inserted) {
      entry->second = true;
      return;
    }
  }
  auto self = shared_from_this();
  auto make = [&](auto) { return run_data_port_probe(self, session); };
  // A login schedules its probe from its session's loop; run there, the probe's frames,
  // socket and timer come and go in that loop's memory, not between the long-lived
  // blocks that the tracker's loop keeps for its own sessions.
  const LoopWakeQueue* loop = LoopWakeQueue::current();
  const bool started = loop != nullptr ? tasks_.spawn_on(loop->executor(), "data-port-probe", make)
                                       : tasks_.spawn("data-port-probe", make);
  if (!started) {
    const std::lock_guard lock(mutex_);
    in_flight_.erase(session);
  }
}

bool DataPortProbeTracker::finish_run(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  const auto entry = in_flight_.find(session);
  if (entry == in_flight_.end()) {
    return false;
  }
  if (entry->second) {
    entry->second = false;
    return true;
  }
  in_flight_.erase(entry);
  return false;
}

void DataPortProbeTracker::forget(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  in_flight_.erase(session);
}

asio::awaitable<void> DataPortProbeTracker::stop(std::chrono::milliseconds deadline) {
  (void)co_await tasks_.shutdown(deadline);
}

std::size_t DataPortProbeTracker::in_flight() const {
  const std::lock_guard lock(mutex_);
  return in_flight_.size();
}

asio::awaitable<void> run_data_port_probe(std::shared_ptr<DataPortProbeTracker> tracker,
                                          SessionHandle session) {
  SessionRegistry& registry = *tracker->registry_;
  bool again = true;
  while (again) {
    const std::optional<SessionSnapshot> snapshot = registry.snapshot_by_session(session);
    std::optional<Ipv4Address> address;
    if (snapshot && snapshot->identity.data_port != 0 && snapshot->identity.ipv4_address) {
      address = probe_address_of(snapshot->address);
    }
    if (address) {
      const std::uint16_t port = snapshot->identity.data_port;
      const Outcome outcome = co_await tracker->prober_->probe(*address, port);
      // Stopped at the shutdown: the probe's answer means nothing then.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        tracker->forget(session);
        co_return;
      }
      DiagnosticLine("KESTRUM_DATA_PORT_PROBE")
          .field("user", snapshot->identity.name)
          .field("ip", ip_address_text(snapshot->address))
          .field("result", result_word(outcome.result))
          .field("reason", reason_word(outcome.reason))
          .field("port", port)
          .emit_later();
      if (outcome.result == Outcome::Result::Closed) {
        co_await mark_firewalled(registry, session, port);
      }
    }
    again = tracker->finish_run(session);
  }
}

} // namespace kestrum
