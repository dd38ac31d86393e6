#pragma once

// The OpenNap listener task: serves one bound endpoint, with OpenNapListenerRuntime, the
// whole input of one listener task (a plain value whose handles are shared, built once
// by the service start). For each binding it runs the accept loop (accept_loop.hpp) and,
// on every event loop connections are placed on, that loop's session-event executor
// (listener_event_executor.hpp) side by side, each loop's joined to the connections on it
// by a session-event queue of `event_concurrency` places. Every loop has its own inline
// lane and handler slot of `event_concurrency` permits for the listener's whole life, so
// a session's events run on its own loop and bound only that loop's work (a slot event
// waiting for storage holds a permit of its own loop, never one of another). When the
// accept loop ends with a transient error it
// closes the socket, waits `retry_delay`, binds the same endpoint again and starts
// over, at most `max_retries` times over the task's whole life.
//
// Transient accept errors: connection reset, connection aborted, would block, timed
// out, interrupted. Everything else is fatal.
//
// The status cell tells the administration view where the task is (and the word the
// view shows for it):
//   Listening "listening" (bound and accepting; the initial value)
//   Retrying  "retrying"  (a transient failure; a rebind follows)
//   Error     "error"     (ended by a failure: a fatal accept error, retries used up, a
//                          failed rebind, a failed connection or event task, or the
//                          executor drained while not stopping)
//   Stopped   "stopped"   (ended because the stop watch became true, also during the
//                          retry wait)
// A failed event task (on any loop) sets the stop watch so the accept loop lets its
// connections end.
// The task ends only after every connection of the binding has ended (or been aborted
// after a failure); it then takes one off `task_count` (never below 0). Nothing is
// logged here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "async/async_semaphore.hpp"
#include "async/task_handle.hpp"
#include "dispatch/listener_event_executor.hpp"
#include "intake/accept_loop.hpp"
#include "runtime/session_event_operations.hpp"
#include "session/open_nap_listener_context.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class GuildPeerIntake;
class LinkAcceptor;
struct SessionRuntime;

// How a listener binds again after a transient accept failure.
struct ListenerRetryPolicy {
  std::chrono::milliseconds retry_delay{50};
  std::uint32_t max_retries = 2;
};

struct OpenNapListenerRuntime {
  OpenNapListenerContext context;
  // Server-wide: one permit per admitted connection (the accept permits are the same
  // semaphore), and the limit it was made with.
  AsyncSemaphore session_limit;
  std::uint64_t session_limit_value = 0;
  // Running OpenNap listener and connection tasks; the service object holds the same.
  std::shared_ptr<std::atomic<std::uint64_t>> task_count;
  std::uint64_t keepalive_time = 60;     // seconds
  std::uint64_t keepalive_interval = 10; // seconds
  // The record every session event runs with (run_event_operation); null until the
  // service start installs one, and every event then ends with RuntimeFailure.
  std::shared_ptr<const SessionRuntime> session_runtime;
  ListenerRetryPolicy retry;
  SettingsDuration login_timeout;     // carried for the session side, never zero
  std::uint64_t event_concurrency = 1; // handler slot permits per binding and loop, 1 to 4
  std::shared_ptr<LinkAcceptor> link_acceptor;   // absent until server links run
  std::shared_ptr<GuildPeerIntake> guild_runtime; // absent until the guild runs
  // Places connections on the loops, shared by every listener of the service; null: the
  // listener makes its own.
  std::shared_ptr<LoopBalancer> balancer{};
};

enum class ListenerStatus : std::uint8_t { Listening = 0, Retrying = 1, Error = 2, Stopped = 3 };

using ListenerStatusCell = std::atomic<ListenerStatus>;

[[nodiscard]] bool is_transient_accept_error(const boost::system::error_code& error) noexcept;

// Binds an endpoint again after a transient failure.
using ListenerBinder =
    std::function<std::expected<std::shared_ptr<ConnectionAcceptor>, boost::system::error_code>(
        const boost::asio::ip::tcp::endpoint&)>;

// The real binder: bind_tcp_listener on `executor`, accepted sockets on it too.
[[nodiscard]] ListenerBinder tcp_listener_binder(boost::asio::any_io_executor executor);

struct OpenNapListenerInputs {
  std::shared_ptr<ConnectionAcceptor> listener; // bound for `endpoint`
  OpenNapListenerRuntime runtime;               // its task_count already counts this task
  std::shared_ptr<ConnectionStopWatch> stop;    // false at start; true asks the task to end
  std::shared_ptr<ListenerStatusCell> status;   // Listening at start
  boost::asio::ip::tcp::endpoint endpoint;
  ListenerBinder rebind;
  // Runs each session event; null: the operation table (dispatch/event_operation_table.hpp)
  // over `runtime.session_runtime`.
  std::shared_ptr<const SessionEventOperations> operations;
  // Where connection and event tasks get their strands (an I/O context's executor).
  boost::asio::any_io_executor task_executor;
  // The event loops connections are placed on, each an I/O context's executor; empty:
  // `task_executor` alone.
  std::vector<boost::asio::any_io_executor> loops{};
};

// Run on a strand of its own (spawn_task gives one).
[[nodiscard]] boost::asio::awaitable<void> run_open_nap_listener(OpenNapListenerInputs inputs);

// The status text of an endpoint the service start could not bind.
inline constexpr std::string_view kListenerBindFailed = "OPENNAP_BIND_FAILED";

// One served endpoint of the listener (open_nap_listener_service.hpp): bound and served
// by a listener task (its stop watch, status cell and task), bound without a task (the
// socket alone), or not bound (`bind_failure` holds kListenerBindFailed and the other
// members are empty).
struct ServedListener {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string bind_failure;
  std::shared_ptr<ConnectionStopWatch> stop;
  std::shared_ptr<ListenerStatusCell> status;
  std::optional<TaskHandle<void>> task;
  std::shared_ptr<ConnectionAcceptor> socket;
};

} // namespace kestrum
