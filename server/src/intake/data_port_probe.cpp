#include "intake/data_port_probe.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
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

// A connect begun without the reactor: on this host's loopback, and often elsewhere, the
// refusal is already known when the connect call returns, and a probe that learns its
// outcome then needs no registration with the reactor, no deadline and no wait.
struct StartedConnect {
  int descriptor = -1;                // open unless `outcome` is set
  bool connected = false;             // the connection is up: read the first byte
  std::optional<Outcome> outcome;     // settled at once
};

// What a connect error number says about the client's port.
Outcome connect_errno_outcome(int error) noexcept {
  return connect_failure_outcome(boost::system::error_code(error, boost::system::system_category()));
}

// A socket whose connect was refused, kept by its thread for the next probe there. A
// refusal leaves a TCP socket unconnected and unbound, and Linux lets it connect again:
// the next probe makes no socket of its own and the refused one is never closed, two of
// the four system calls of a probe that is refused. Only a refusal is kept (any other
// failure leaves the socket as the kernel chose); the descriptor goes with the thread.
class SpareProbeSocket {
public:
  SpareProbeSocket() = default;
  SpareProbeSocket(const SpareProbeSocket&) = delete;
  SpareProbeSocket& operator=(const SpareProbeSocket&) = delete;
  ~SpareProbeSocket() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  // The kept socket, taken, or a new one; -1 when none can be made.
  int take() noexcept {
    if (descriptor_ >= 0) {
      return std::exchange(descriptor_, -1);
    }
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  // Keeps a socket whose connect `error` ended, when a refusal did; closes it otherwise.
  void give_back(int descriptor, int error) noexcept {
    if (error == ECONNREFUSED && descriptor_ < 0) {
      descriptor_ = descriptor;
    } else {
      ::close(descriptor);
    }
  }

private:
  int descriptor_ = -1;
};

thread_local SpareProbeSocket spare_probe_socket;

StartedConnect start_connect(const asio::ip::tcp::endpoint& endpoint) {
  StartedConnect started;
  const int descriptor = spare_probe_socket.take();
  if (descriptor < 0) {
    started.outcome = Outcome{Outcome::Result::Skipped, Outcome::Reason::Local};
    return started;
  }
  const auto try_connect = [&] {
    int result = 0;
    do {
      result = ::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
  };
  int error = try_connect();
  if (error == EINPROGRESS) {
    // A refusal already known settles the probe without a poll. Asked again, connect
    // answers it (and leaves a refused socket ready to connect anew): 0 once the
    // connection is up, EALREADY while it is still under way, or the connect's error,
    // which it clears, so the later wait loses nothing it would need.
    error = try_connect();
    if (error == EISCONN) {
      error = 0;
    }
    if (error == EALREADY) {
      started.descriptor = descriptor;
      return started;
    }
  }
  if (error == 0) {
    started.descriptor = descriptor;
    started.connected = true;
    return started;
  }
  started.outcome = connect_errno_outcome(error);
  spare_probe_socket.give_back(descriptor, error);
  return started;
}

// Ends the connect under way on `socket` (when `connected` is false) and reads the first
// byte, without a time limit.
asio::awaitable<Outcome> finish_and_read_first_byte(asio::ip::tcp::socket& socket, bool connected) {
  if (!connected) {
    auto [wait_error] = co_await socket.async_wait(asio::socket_base::wait_write,
                                                   asio::as_tuple(asio::use_awaitable));
    if (wait_error) {
      co_return connect_failure_outcome(wait_error);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      co_return connect_errno_outcome(error);
    }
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

// Runs where the lifecycle queue dropped the change (its consumer's thread, or the
// shutdown's).
void report_unanswered_mark() noexcept {
  try {
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE_DEGRADED lifecycle").emit();
  } catch (...) {
    // A line that cannot be built is lost; the change itself was never made either way.
  }
}

void post_mark(SessionRegistry& registry, const SessionHandle& session, std::uint16_t probed_port) {
  if (!registry.post_data_port_change(session, probed_port, 0, "0", report_unanswered_mark)) {
    DiagnosticLine("KESTRUM_DATA_PORT_PROBE_DEGRADED lifecycle-backpressure").emit();
  }
}

// The marks one loop gathers in a turn of its handlers, for one registry.
struct MarkBatch {
  std::weak_ptr<SessionRegistry> registry;
  const SessionRegistry* key = nullptr;
  std::vector<std::pair<SessionHandle, std::uint16_t>> marks;
};

// The batch the marks of this thread's loop join; a loop is one thread.
thread_local std::shared_ptr<MarkBatch> open_marks;

void post_marks(const std::shared_ptr<MarkBatch>& batch) {
  if (open_marks == batch) {
    open_marks.reset();
  }
  const std::shared_ptr<SessionRegistry> registry = batch->registry.lock();
  if (!registry) {
    return; // the server is gone: so are the sessions the marks were for
  }
  for (const auto& [session, port] : batch->marks) {
    post_mark(*registry, session, port);
  }
}

// Changes a closed port to 0, unless the session is gone or changed its port meanwhile.
// The change goes to the lifecycle queue without a wait for its answer: an answer that
// carries an error (the port changed meanwhile) is dropped without a line, and a change
// the queue drops unanswered is reported when it does. Nothing of the probe stays alive
// for as long as the queue takes (behind a burst of logins, all of their probes would).
// On a loop the marks of one turn of its handlers go to the queue together, behind them
// (a post behind the handlers ready at the first mark): in a burst, one wake of the
// queue's consumer and one look at the lifecycle's places in a row serve them all,
// where each mark alone would wake the consumer that has just emptied the queue.
// `looked` says the session was read in this same turn (the probe settled as it began),
// so it is not looked up again.
void mark_firewalled(SessionRegistry& registry, const SessionHandle& session,
                     std::uint16_t probed_port, bool looked) {
  if (!looked && !registry.snapshot_by_session(session)) {
    return;
  }
  const LoopWakeQueue* loop = LoopWakeQueue::current();
  std::weak_ptr<SessionRegistry> owner = registry.weak_from_this();
  if (loop == nullptr || owner.expired()) {
    post_mark(registry, session, probed_port);
    return;
  }
  if (open_marks && open_marks->key != &registry) {
    post_marks(std::shared_ptr<MarkBatch>(open_marks)); // another server's: they go first
  }
  if (!open_marks) {
    open_marks = std::make_shared<MarkBatch>(MarkBatch{std::move(owner), &registry, {}});
    asio::post(loop->executor(), [batch = open_marks] { post_marks(batch); });
  }
  open_marks->marks.emplace_back(session, probed_port);
}

// What a session's probe reports on; none when there is nothing to probe (the session is
// gone, announced no port, has no IPv4 address, or is at an IPv6 address that maps none).
std::optional<DataPortProbeTarget> probe_target(const SessionRegistry& registry,
                                                const SessionHandle& session) {
  const std::optional<SessionSnapshot> snapshot = registry.snapshot_by_session(session);
  if (!snapshot || snapshot->identity.data_port == 0 || !snapshot->identity.ipv4_address ||
      !probe_address_of(snapshot->address)) {
    return std::nullopt;
  }
  return DataPortProbeTarget{snapshot->identity.name, snapshot->address,
                             snapshot->identity.data_port};
}

Ipv4Address probe_address(const IpAddress& address) { return *probe_address_of(address); }

// The probe's line, and a closed port marked firewalled. `settled` says the probe settled
// in the turn its target was read.
void report_probe(SessionRegistry& registry, const SessionHandle& session,
                  const DataPortProbeTarget& target, const Outcome& outcome, bool settled) {
  DiagnosticLine("KESTRUM_DATA_PORT_PROBE")
      .field("user", target.user)
      .field("ip", ip_address_text(target.address))
      .field("result", result_word(outcome.result))
      .field("reason", reason_word(outcome.reason))
      .field("port", target.port)
      .emit_later();
  if (outcome.result == Outcome::Result::Closed) {
    mark_firewalled(registry, session, target.port, settled);
  }
}

// A connect's descriptor until the rest of its probe takes it: closed when that rest is
// destroyed before it ran.
class ProbeDescriptor {
public:
  explicit ProbeDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
  ProbeDescriptor(ProbeDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  ProbeDescriptor& operator=(ProbeDescriptor&&) = delete;
  ProbeDescriptor(const ProbeDescriptor&) = delete;
  ProbeDescriptor& operator=(const ProbeDescriptor&) = delete;
  ~ProbeDescriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  [[nodiscard]] int release() noexcept { return std::exchange(descriptor_, -1); }

private:
  int descriptor_;
};

// The rest of a probe whose connect was begun (and is up when `connected`), within `limit`.
asio::awaitable<Outcome> finish_probe(ProbeDescriptor descriptor, bool connected,
                                      std::chrono::nanoseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code assign_error;
  const int owned = descriptor.release();
  (void)socket.assign(asio::ip::tcp::v4(), owned, assign_error);
  if (assign_error) {
    ::close(owned);
    co_return Outcome{Outcome::Result::Skipped, Outcome::Reason::Local};
  }
  const auto now = std::chrono::steady_clock::now();
  if (limit < std::chrono::nanoseconds::zero() ||
      limit > std::chrono::steady_clock::time_point::max() - now) {
    co_return co_await finish_and_read_first_byte(socket, connected);
  }
  auto probe = std::make_shared<TimedProbe>(TimedProbe{
      std::move(socket),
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
  const Outcome outcome = co_await finish_and_read_first_byte(probe->socket, connected);
  probe->deadline.cancel();
  // Closed here: the handler that still holds the probe never owns an open socket.
  boost::system::error_code ignored;
  (void)probe->socket.close(ignored);
  co_return probe->expired ? closed_because(Outcome::Reason::Timeout) : outcome;
}

DataPortProbeStart start_probe(Ipv4Address address, std::uint16_t port,
                               std::chrono::nanoseconds limit) {
  const StartedConnect started =
      start_connect(asio::ip::tcp::endpoint(asio::ip::address_v4(address), port));
  if (started.outcome) {
    return {started.outcome, {}};
  }
  return {std::nullopt, finish_probe(ProbeDescriptor(started.descriptor), started.connected, limit)};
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
  DataPortProbeStart started = start_probe(address, port, limit);
  if (started.outcome) {
    co_return *started.outcome;
  }
  co_return co_await std::move(started.rest);
}

asio::awaitable<Outcome> TcpDataPortProber::probe(Ipv4Address address, std::uint16_t port) {
  co_return co_await probe_data_port(address, port, limit_);
}

DataPortProbeStart TcpDataPortProber::start(Ipv4Address address, std::uint16_t port) {
  return start_probe(address, port, limit_);
}

asio::awaitable<Outcome> OfflineDataPortProber::probe(Ipv4Address /*address*/,
                                                      std::uint16_t /*port*/) {
  co_return Outcome{Outcome::Result::Skipped, Outcome::Reason::Offline};
}

DataPortProbeStart OfflineDataPortProber::start(Ipv4Address /*address*/, std::uint16_t /*port*/) {
  return {Outcome{Outcome::Result::Skipped, Outcome::Reason::Offline}, {}};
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
    if (stopped_) {
      return;
    }
    const auto [entry, inserted] = in_flight_.try_emplace(session, false);
    if (!inserted) {
      entry->second = true;
      return;
    }
  }
  std::optional<DataPortProbeRun> waiting = run_settled(session);
  if (!waiting) {
    return;
  }
  auto self = shared_from_this();
  auto make = [&](auto) { return run_data_port_probe(self, session, std::move(*waiting)); };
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

std::optional<DataPortProbeRun> DataPortProbeTracker::run_settled(const SessionHandle& session) {
  do {
    if (std::optional<DataPortProbeTarget> target = probe_target(*registry_, session)) {
      DataPortProbeStart started = prober_->start(probe_address(target->address), target->port);
      if (!started.outcome) {
        return DataPortProbeRun{std::move(*target), std::move(started.rest)};
      }
      report_probe(*registry_, session, *target, *started.outcome, /*settled=*/true);
    }
  } while (finish_run(session));
  return std::nullopt;
}

void DataPortProbeTracker::forget(const SessionHandle& session) {
  const std::lock_guard lock(mutex_);
  in_flight_.erase(session);
}

asio::awaitable<void> DataPortProbeTracker::stop(std::chrono::milliseconds deadline) {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  (void)co_await tasks_.shutdown(deadline);
}

std::size_t DataPortProbeTracker::in_flight() const {
  const std::lock_guard lock(mutex_);
  return in_flight_.size();
}

asio::awaitable<void> run_data_port_probe(std::shared_ptr<DataPortProbeTracker> tracker,
                                          SessionHandle session, DataPortProbeRun first) {
  std::optional<DataPortProbeRun> run(std::move(first));
  while (run) {
    const Outcome outcome = co_await std::move(run->rest);
    // Stopped at the shutdown: the probe's answer means nothing then.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      tracker->forget(session);
      co_return;
    }
    report_probe(*tracker->registry_, session, run->target, outcome, /*settled=*/false);
    run.reset();
    if (tracker->finish_run(session)) {
      run = tracker->run_settled(session);
    }
  }
}

} // namespace kestrum
