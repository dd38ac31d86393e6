#pragma once

// The data-port probe: connects back to a logged-in client's announced data port,
// expects the client to send "1" first, logs the result and, when the port is found
// closed, changes the session's data port to 0 (firewalled). Probes are background
// tasks, at most one per session at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.hpp"
#include "core/network_address.hpp"
#include "registry/session_handle.hpp"
#include "runtime/data_port_probe_scheduler.hpp"

namespace kestrum {

class SessionRegistry;

// The result of one probe, with its result word and reason word.
struct DataPortProbeOutcome {
  enum class Result : std::uint8_t { Open, Closed, Skipped };
  enum class Reason : std::uint8_t {
    None,        // open
    Refused,     // closed
    Reset,       // closed
    Unreachable, // closed
    Timeout,     // closed
    Eof,         // closed
    Unexpected,  // closed
    Local,       // skipped: the network path is this server's own problem
    Offline,     // skipped: probes are switched off
  };
  Result result = Result::Skipped;
  Reason reason = Reason::Local;

  friend bool operator==(const DataPortProbeOutcome&, const DataPortProbeOutcome&) = default;
};

// "open", "closed", "skipped".
[[nodiscard]] std::string_view result_word(DataPortProbeOutcome::Result result) noexcept;
// "refused", "reset", ... ; "-" for None.
[[nodiscard]] std::string_view reason_word(DataPortProbeOutcome::Reason reason) noexcept;

using Ipv4Address = std::array<std::uint8_t, 4>;

// How a probe begins: its outcome when its first step, taken at once, has settled it (a
// connect refused as it is made, as on this host's loopback), or else the rest of the
// probe, to await on the caller's executor.
struct DataPortProbeStart {
  std::optional<DataPortProbeOutcome> outcome;
  boost::asio::awaitable<DataPortProbeOutcome> rest; // only without an outcome
};

// Checks one IPv4 address and port. Implementations are thread-safe; a probe never fails,
// every failure is an outcome.
class DataPortProber {
public:
  virtual ~DataPortProber() = default;
  [[nodiscard]] virtual boost::asio::awaitable<DataPortProbeOutcome>
  probe(Ipv4Address address, std::uint16_t port) = 0;
  // The probe begun in the caller's turn; by default nothing is settled at once and the
  // rest is the whole probe.
  [[nodiscard]] virtual DataPortProbeStart start(Ipv4Address address, std::uint16_t port) {
    return {std::nullopt, probe(address, port)};
  }
};

// Probes over TCP within a time limit (10 seconds by default): a connection error, a
// read error, the end of the stream or a first byte other than "1" is closed; nothing is
// ever sent to the client. A limit whose deadline cannot be represented means no limit.
class TcpDataPortProber final : public DataPortProber {
public:
  static constexpr std::chrono::nanoseconds kDefaultLimit = std::chrono::seconds(10);
  explicit TcpDataPortProber(std::chrono::nanoseconds limit = kDefaultLimit) : limit_(limit) {}
  boost::asio::awaitable<DataPortProbeOutcome> probe(Ipv4Address address,
                                                     std::uint16_t port) override;
  // The connect begins at once; a refusal known as it returns settles the probe.
  DataPortProbeStart start(Ipv4Address address, std::uint16_t port) override;

private:
  std::chrono::nanoseconds limit_;
};

// Every probe completes at once as skipped, reason "offline".
class OfflineDataPortProber final : public DataPortProber {
public:
  boost::asio::awaitable<DataPortProbeOutcome> probe(Ipv4Address address,
                                                     std::uint16_t port) override;
  DataPortProbeStart start(Ipv4Address address, std::uint16_t port) override;
};

// The TCP probe of one address and port on the caller's executor, bounded by `limit`.
[[nodiscard]] boost::asio::awaitable<DataPortProbeOutcome>
probe_data_port(Ipv4Address address, std::uint16_t port, std::chrono::nanoseconds limit);

// The prober of this run: the offline one, after writing its line to standard error,
// when KESTRUM_DATA_PORT_PROBE_OFFLINE is present in the environment (any value, also
// empty); otherwise the TCP prober with the 10-second limit. Called once by the serve
// body.
[[nodiscard]] std::shared_ptr<DataPortProber> select_data_port_prober();

// One probe begun for a session: what it reports on, and how it goes on.
struct DataPortProbeTarget {
  std::string user;
  IpAddress address{};
  std::uint16_t port = 0;
};
struct DataPortProbeRun {
  DataPortProbeTarget target;
  boost::asio::awaitable<DataPortProbeOutcome> rest;
};

// The shared tracker of running probes: at most one run per session handle, whose flag
// asks for one more run after the current one. A probe that its start settles (most: a
// refused connect on this host's loopback) is reported in `schedule` itself; one that must
// wait goes on as a task of the tracker's task group: on the event loop of the thread that
// schedules it (a session's own loop: on the service's loop a probe's short-lived frames
// and socket would leave holes between that loop's long-lived blocks), or on `executor`
// when that thread runs no loop; `stop` cancels them (a cancelled probe writes no line and
// changes nothing). Thread-safe.
class DataPortProbeTracker final : public DataPortProbeScheduler,
                                   public std::enable_shared_from_this<DataPortProbeTracker> {
public:
  [[nodiscard]] static std::shared_ptr<DataPortProbeTracker>
  create(std::shared_ptr<SessionRegistry> registry, std::shared_ptr<DataPortProber> prober,
         boost::asio::any_io_executor executor);

  void schedule(const SessionHandle& session) override;

  // Cancels every running probe and waits up to `deadline` for them to end; later
  // schedules start nothing.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds deadline);

  // The number of sessions whose probe task runs.
  [[nodiscard]] std::size_t in_flight() const;

private:
  DataPortProbeTracker(std::shared_ptr<SessionRegistry> registry,
                       std::shared_ptr<DataPortProber> prober,
                       boost::asio::any_io_executor executor);
  friend boost::asio::awaitable<void>
  run_data_port_probe(std::shared_ptr<DataPortProbeTracker> tracker, SessionHandle session,
                      DataPortProbeRun first);
  // Runs the session's probes for as long as they settle at once; the run that must wait
  // when one does (none once the session's entry was removed).
  [[nodiscard]] std::optional<DataPortProbeRun> run_settled(const SessionHandle& session);
  // Ends one run: true when another was requested meanwhile (the flag is cleared), false
  // when the handle's entry was removed.
  bool finish_run(const SessionHandle& session);
  // Drops the handle's entry (a probe stopped at the shutdown).
  void forget(const SessionHandle& session);

  std::shared_ptr<SessionRegistry> registry_;
  std::shared_ptr<DataPortProber> prober_;
  mutable std::mutex mutex_;
  std::unordered_map<SessionHandle, bool, SessionHandleHash> in_flight_;
  bool stopped_ = false; // stop has begun: nothing is probed any more
  TaskGroup tasks_;
};

// The probe task of one session: awaits the rest of `first` (the target it was begun on),
// logs "KESTRUM_DATA_PORT_PROBE" and changes a closed port to 0, and again while a re-run is
// requested.
boost::asio::awaitable<void> run_data_port_probe(std::shared_ptr<DataPortProbeTracker> tracker,
                                                 SessionHandle session, DataPortProbeRun first);

} // namespace kestrum
