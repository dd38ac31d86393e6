#pragma once

// OpenNapListenerService: the running OpenNap listener as one object, so that the
// listener settings can move it while the server runs. One asynchronous lock guards
// the context accept tasks are started with, the plan last applied, the entry table
// (one ServedListener per endpoint, in plan order) and the shutting-down flag.
//
// start binds every served endpoint of the plan and keeps what fails as a failed entry
// (kListenerBindFailed): the server starts with what it can serve, and says what it
// cannot: "KESTRUM_OPENNAP_LISTENER_BIND_FAILED address=<ip> port=<port> error=<system
// text>" for a configured endpoint, the best-effort line of step 2 below for one of the
// plan's extra endpoints.
//
// apply brings the running listener in line with a new plan, the lock held to the end
// (through the waits for stopping tasks, so two rebinds never interleave and the
// ordered shutdown runs wholly before or after one):
//   1. During the shutdown the plan is only stored: nothing is bound or stopped.
//   2. Each served endpoint without an entry, or whose entry is a failed bind, is bound,
//      in plan order, and gets an accept task when there is a context (else it stays
//      bound without one). An entry that leaves the plan and holds the same port under
//      an address no second socket can share (the same family, one of the two its
//      wildcard: 127.0.0.1:8888 and 0.0.0.0:8888, [::1]:8888 and [::]:8888) is stopped
//      first, its socket closed, since the bind could never succeed beside it. A
//      failed bind, or a task that already left "listening", fails the endpoint: on a
//      best-effort endpoint (the plan's extra endpoints) it writes
//      "KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=<address>" and
//      is kept as a failed entry; on any other every entry made by this run is stopped,
//      every entry it stopped to take its port over is bound again (one that cannot be
//      is kept failed, with the start's bind-failed line), the plan stays as it was, and
//      the endpoint is answered.
//   3. Then the entries whose endpoint left the plan are stopped and removed, one after
//      another: new endpoints serve before old ones stop (but for the ones of step 2
//      whose port the new endpoint takes over).
//   4. The new entries join the table (one bound again replaces its failed entry), which
//      is put in plan order; the plan is stored.
// An endpoint kept in the plan keeps its bound or running entry as it is. A failed entry
// is tried again at every apply rather than kept until its endpoint leaves the plan:
// else a save answered "served" while the port it names, once free, or now configured
// where it was an IPv6 companion, stayed without a listener.
//
// Stopping an entry: a running one has its stop watch set and its task awaited for the
// stop time-out, then cancelled and awaited; a bound or failed one is dropped, which
// closes its socket.
//
// begin_close sets the flag and every running entry's stop watch, and waits for nothing:
// no connection is accepted from then on. drain then takes the entries out one after
// another in table order, each running one given `limit` from its turn to end before it
// is cancelled and awaited (connections end with their listener); the lock is held
// throughout, and a second drain finds nothing left.
//
// Beside the plan the service keeps the configured endpoints it was built from (the plan
// adds IPv6 twins and trap ports to them): start and apply store them with the plan, a
// refused apply keeps the ones it had, and view reads them with the table in one look,
// as the listener status reports them.
//
// Thread-safe; every member may be awaited from any task.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "intake/open_nap_listener.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// What every accept task is started with (each gets its own copy).
struct ListenerTaskContext {
  OpenNapListenerRuntime runtime;
  // Where sockets are bound and tasks run.
  boost::asio::any_io_executor executor;
  // The event loops connections are placed on (OpenNapListenerInputs::loops).
  std::vector<boost::asio::any_io_executor> loops;
};

// The socket address of a listener endpoint.
[[nodiscard]] boost::asio::ip::tcp::endpoint listener_socket_address(const ListenerEndpoint& endpoint);

// Stops one entry as described above (the drain's and a rebind's step); the coroutine
// owns `entry`, so it may outlive the caller's copy.
[[nodiscard]] boost::asio::awaitable<void> stop_served_listener(ServedListener entry,
                                                                std::chrono::milliseconds timeout);

// The running listener in one look: the configured endpoints its plan serves, in their
// configured order, and its entry table.
struct ListenerView {
  std::vector<ListenerEndpoint> configured;
  std::vector<ServedListener> entries;
};

class OpenNapListenerService {
public:
  // Without a context, bound endpoints get no accept task.
  OpenNapListenerService(boost::asio::any_io_executor executor,
                         std::optional<ListenerTaskContext> context,
                         std::chrono::milliseconds stop_timeout);

  // `configured`: the configured endpoints `plan` was computed from.
  [[nodiscard]] boost::asio::awaitable<void> start(ListenerPlan plan,
                                                   std::vector<ListenerEndpoint> configured) const;
  // Nothing on success; the endpoint that could not be served otherwise.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, boost::asio::ip::tcp::endpoint>>
  apply(ListenerPlan plan, std::vector<ListenerEndpoint> configured) const;
  // A copy of the entry table.
  [[nodiscard]] boost::asio::awaitable<std::vector<ServedListener>> entries() const;
  // The configured endpoints last started or applied, and a copy of the table.
  [[nodiscard]] boost::asio::awaitable<ListenerView> view() const;
  // The plan last started or applied.
  [[nodiscard]] boost::asio::awaitable<ListenerPlan> plan() const;
  [[nodiscard]] boost::asio::awaitable<void> begin_close() const;
  [[nodiscard]] boost::asio::awaitable<void> drain(std::chrono::nanoseconds limit) const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace kestrum
