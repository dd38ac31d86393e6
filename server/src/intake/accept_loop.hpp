#pragma once

// The accepting half of one OpenNap listener binding: accepts TCP connections, turns on
// TCP keepalive, admits each under the server-wide session limit and runs it as a task
// of its own that hands it to the first-frame router and gives the permit back when the
// connection ends.
//
// run_accept_loop looks at its sources in a fixed order before each connection: the stop
// watch first (true: the stop path), then the ends of its connection tasks (one that
// panicked or was cancelled ends the loop with TaskFailed), then the next accepted
// connection (or the accept failure, which ends the loop with AcceptFailed). The
// connections come in batches: after each accept, what already waits in the backlog
// is taken at once (up to 64, ConnectionAcceptor::try_accept) and admitted in one turn of
// the loop, so a burst of logins drains before the backlog overflows, and the other
// work of the accepting loop waits for at most one batch. Admission never waits:
//   - no permit free: the refusal event (SessionEvent::refused_at_session_limit with the
//     peer) is posted without waiting (dropped silently when the queue is full) and the
//     connection is closed without a word on the wire;
//   - otherwise task_count goes up by one and the connection task starts on the loop the
//     balancer picks (loop_balancer.hpp), for the connection's whole life, and runs with
//     that loop's listener context and session-event sender (the refusal above goes to
//     that loop's sender too). An accepted connection is a bare descriptor until then
//     (AcceptedSocket): it joins no reactor before the one of its own loop. The task sets
//     the socket up there, off the accepting loop: it joins that loop's I/O context, then
//     keepalive and TCP_NODELAY (configure_accepted_socket; a listener that set the
//     options on itself, which its accepted sockets inherit, leaves them out). When a step
//     fails, "KESTRUM_ACCEPTED_SOCKET_REJECTED operation=keepalive|loop peer=<address:port>
//     error=<text>" is written and the connection is closed; the task then ends as any
//     other, giving its permit back.
// The stop path closes the listening socket and waits for every connection task to
// end (each ends on its own, since it races the same stop watch): Stopped, or
// TaskFailed at the first abnormal end. Whenever the loop ends, connection tasks still
// running are aborted (after AcceptFailed or TaskFailed).
//
// The listening socket sits behind ConnectionAcceptor so tests can inject accept
// failures; TcpConnectionAcceptor is the real one. bind_tcp_listener binds an endpoint
// the way every OpenNap listener is bound: SO_REUSEADDR (so a rebind and a restart
// work while old connections linger), IPV6_V6ONLY on IPv6 sockets (so 0.0.0.0:p and
// [::]:p can both be bound and an IPv6 socket never takes IPv4-mapped peers), not
// inherited by child processes, backlog 1024.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "async/async_semaphore.hpp"
#include "intake/connection_intakes.hpp"
#include "intake/loop_balancer.hpp"
#include "runtime/session_error.hpp"
#include "runtime/session_event.hpp"
#include "session/open_nap_listener_context.hpp"

namespace kestrum {

// An accepted connection before any event loop has it: its descriptor (closed with this
// object unless opened) and its peer's address as the accept gave it. Joining a reactor
// costs a system call and leaving one another, so the descriptor joins only the reactor
// of the loop that serves it.
class AcceptedSocket {
public:
  AcceptedSocket() = default;
  // `non_blocking`: the accept made the descriptor non-blocking and it is no duplicate.
  AcceptedSocket(int descriptor, boost::asio::ip::tcp protocol,
                 std::optional<boost::asio::ip::tcp::endpoint> peer, bool non_blocking) noexcept;
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&& other) noexcept;
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;
  ~AcceptedSocket();

  [[nodiscard]] bool is_open() const noexcept { return descriptor_ >= 0; }
  // The peer's address as the accept gave it; none when it gave none.
  [[nodiscard]] const std::optional<boost::asio::ip::tcp::endpoint>& peer() const noexcept {
    return peer_;
  }
  // The socket on `executor`'s I/O context, which the descriptor joins now; the error
  // (the descriptor then closed) when it cannot.
  [[nodiscard]] std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>
  open_on(const boost::asio::any_io_executor& executor);

private:
  void close() noexcept;

  int descriptor_ = -1;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
  bool non_blocking_ = false;
};

// One bound listening socket.
class ConnectionAcceptor {
public:
  virtual ~ConnectionAcceptor() = default;
  // The next connection, or the error that accepting ended with. close() makes a
  // pending or later accept end with operation_aborted.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> accept() = 0;
  // A connection already waiting in the backlog, taken without waiting (or the error
  // accepting it failed with); none when nothing waits. It lets a burst be taken in one
  // turn instead of one wake-up per connection. The default knows of none: such an
  // acceptor is served one accept() at a time.
  virtual std::optional<std::pair<boost::system::error_code, AcceptedSocket>> try_accept() {
    return std::nullopt;
  }
  virtual void close() = 0;
  // Sets what configure_accepted_socket sets on the listening socket itself, whose
  // accepted sockets then start with it (Linux copies keepalive and TCP_NODELAY into
  // each): true when every option was set, and an accepted socket then needs none of
  // its own. The default sets nothing.
  virtual bool preset_accepted_socket_options(std::uint64_t /*keepalive_time*/,
                                              std::uint64_t /*keepalive_interval*/) {
    return false;
  }
  // The local end every accepted socket has, known without asking the socket: the
  // listener's own when it is bound to one address (not a wildcard); none otherwise.
  [[nodiscard]] virtual std::optional<boost::asio::ip::tcp::endpoint> accepted_local_end() const {
    return std::nullopt;
  }
};

class TcpConnectionAcceptor final : public ConnectionAcceptor {
public:
  // Accepted descriptors join no reactor here: the loop that serves one opens it.
  // Accepting needs the listening descriptor in non-blocking mode, which is set here
  // (bind_tcp_listener sets it too); where it cannot be set, accept() falls back to the
  // acceptor's own asynchronous accept and try_accept takes nothing.
  TcpConnectionAcceptor(boost::asio::ip::tcp::acceptor acceptor,
                        boost::asio::any_io_executor connection_executor);
  boost::asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> accept() override;
  std::optional<std::pair<boost::system::error_code, AcceptedSocket>> try_accept() override;
  void close() override;
  bool preset_accepted_socket_options(std::uint64_t keepalive_time,
                                      std::uint64_t keepalive_interval) override;
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> accepted_local_end() const override;
  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::any_io_executor connection_executor_;
  bool takes_without_waiting_ = false;
  bool backlog_seen_empty_ = false; // the last take found nothing: wait before the next
  std::optional<boost::asio::ip::tcp::endpoint> bound_end_; // bound to one address
};

// A listening socket on `address` (see above), or the error of the failing step; the
// socket is closed on failure. Nothing is logged.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code>
bind_tcp_listener(const boost::asio::any_io_executor& executor,
                  const boost::asio::ip::tcp::endpoint& address);

// SO_KEEPALIVE on, with the idle time and the probe interval in seconds (each capped at
// what the system takes); the probe count keeps the system's value. Also TCP_NODELAY on
// (where the system takes it), so a reply's last small write never waits for the peer's
// delayed acknowledgement.
[[nodiscard]] boost::system::error_code
configure_accepted_socket(boost::asio::ip::tcp::socket& stream, std::uint64_t keepalive_time,
                          std::uint64_t keepalive_interval);

// An event loop connections can be placed on: its executor, the listener context its
// connections run with (which carries the loop's inline lane) and the sender of its
// session-event executor.
struct ConnectionLoop {
  boost::asio::any_io_executor executor;
  OpenNapListenerContext context;
  SessionEventSender session_events;
};

struct AcceptLoopInputs {
  std::shared_ptr<ConnectionAcceptor> listener;
  OpenNapListenerContext context;
  AsyncSemaphore session_limit;
  std::shared_ptr<std::atomic<std::uint64_t>> task_count;
  std::uint64_t keepalive_time = 60;
  std::uint64_t keepalive_interval = 10;
  std::shared_ptr<ConnectionStopWatch> stop;
  SessionEventSender session_events;
  std::shared_ptr<LinkAcceptor> link_acceptor;
  std::shared_ptr<GuildPeerIntake> guild_runtime;
  // Where connection tasks get their strands (an I/O context's executor).
  boost::asio::any_io_executor connection_executor;
  // The loops connections are placed on, and the balancer over them (one of as many
  // loops; a missing or mismatched one is replaced by a new one). Empty: one loop made
  // of `connection_executor`, `context` and `session_events`.
  std::vector<ConnectionLoop> loops{};
  std::shared_ptr<LoopBalancer> balancer{};
};

struct AcceptLoopOutcome {
  enum class Kind : std::uint8_t { AcceptFailed, TaskFailed, Stopped };
  Kind kind = Kind::Stopped;
  boost::system::error_code error; // AcceptFailed
};

// Run on a strand (the listener task's): the loop's helpers share its executor.
[[nodiscard]] boost::asio::awaitable<AcceptLoopOutcome> run_accept_loop(AcceptLoopInputs inputs);

} // namespace kestrum
