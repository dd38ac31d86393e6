#include "intake/accept_loop.hpp"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_queue.hpp"
#include "async/task_handle.hpp"
#include "async/task_set.hpp"
#include "async/task_strand.hpp"
#include "async/wake_bell.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/first_frame_router.hpp"
#include "intake/socket_state.hpp"
#include "platform/socket_keepalive.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct AcceptResult {
  boost::system::error_code error;
  AcceptedSocket socket; // open unless `error`
};

// The connections one turn of the pump took, in the order they came; an accept failure,
// if any, is the last.
using AcceptBatch = std::vector<AcceptResult>;
using AcceptQueue = BoundedQueue<AcceptBatch>;

// Whether an accept failed only because the process or the system ran out of
// descriptors or buffers. Connections already open are fine, and closing them frees
// what the next accept needs, so such a failure pauses accepting instead of ending the
// listener with every session on it.
bool is_resource_exhaustion(const boost::system::error_code& error) noexcept {
  if (error.category() != boost::system::system_category()) {
    return false;
  }
  const int code = error.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

constexpr auto kExhaustedAcceptPause = std::chrono::milliseconds(100);

// The most connections one turn takes from the backlog. Taken one per wake-up, each
// connection of a burst would wait two or three times behind everything else queued on
// the accepting loop (its sessions' traffic); the backlog of 1024 would overflow, and
// the kernel drops what does not fit, which its clients send again a second later. A
// batch this size drains a full backlog in 16 turns, while the loop's sessions wait at
// most one batch's admission between their own turns.
constexpr std::size_t kAcceptBatch = 64;

// Accepts the next connection, then whatever else already waits in the backlog (up to a
// batch), and hands them to the loop in one go; the next accept starts only once the
// loop has taken the previous batch. Ends after handing over an accept failure, or when
// the loop closes the queue. Resource exhaustion is not handed over: the pump reports it
// once per spell ("KESTRUM_ACCEPT_PAUSED error= pause_ms=") and tries again after a short
// pause, while the connections in the backlog wait; met within a batch, it ends the
// batch, and the next accept meets it again.
asio::awaitable<void> pump_accepts(std::shared_ptr<ConnectionAcceptor> listener,
                                   std::shared_ptr<AcceptQueue> queue,
                                   std::shared_ptr<WakeBell> bell) {
  bool exhaustion_reported = false;
  for (;;) {
    auto [error, stream] = co_await listener->accept();
    if (error && is_resource_exhaustion(error)) {
      if (!exhaustion_reported) {
        DiagnosticLine("KESTRUM_ACCEPT_PAUSED")
            .field("error", error.message())
            .field("pause_ms", kExhaustedAcceptPause.count())
            .emit();
        exhaustion_reported = true;
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, kExhaustedAcceptPause);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!error) {
      exhaustion_reported = false;
    }
    // Most wake-ups find one connection; room for a whole batch is made only once a
    // second one waits behind it.
    AcceptBatch batch;
    batch.push_back(AcceptResult{error, std::move(stream)});
    while (!batch.back().error && batch.size() < kAcceptBatch) {
      auto next = listener->try_accept();
      if (!next || (next->first && is_resource_exhaustion(next->first))) {
        break;
      }
      if (batch.size() == 1) {
        batch.reserve(kAcceptBatch);
      }
      batch.push_back(AcceptResult{next->first, std::move(next->second)});
    }
    const bool failed = static_cast<bool>(batch.back().error);
    const bool handed = co_await queue->push(std::move(batch));
    bell->ring();
    if (!handed || failed) {
      co_return;
    }
  }
}

// Rings the loop's bell at every change of the stop watch.
asio::awaitable<void> watch_stop(WatchSubscription<bool> subscription,
                                 std::shared_ptr<WakeBell> bell) {
  for (;;) {
    const bool changed = co_await subscription.changed();
    bell->ring();
    if (!changed) {
      co_return;
    }
  }
}

AcceptLoopOutcome task_failed() {
  return AcceptLoopOutcome{AcceptLoopOutcome::Kind::TaskFailed, {}};
}

void reject_accepted_socket(std::string_view operation, const std::optional<tcp::endpoint>& peer,
                            const boost::system::error_code& error) {
  DiagnosticLine("KESTRUM_ACCEPTED_SOCKET_REJECTED")
      .field("operation", operation)
      .field("peer", peer ? socket_address_text(*peer) : std::string("-"))
      .field("error", error.message())
      .emit();
}

// An admitted connection: its descriptor as accepted (on no reactor until its loop opens
// it), the connection whose socket it becomes (made for the loop it was placed on, not
// open), and that loop.
struct ConnectionTask {
  AcceptedSocket accepted;
  AcceptedConnection connection;
  asio::any_io_executor loop;
  std::uint64_t keepalive_time = 0;
  std::uint64_t keepalive_interval = 0;
  bool options_preset = false;            // the listener's options are the socket's own
  std::optional<tcp::endpoint> local_end; // the socket's local end, when known
};

// What an admitted connection holds until it ends: its place under the session limit,
// in the task count and on its loop.
struct ConnectionRelease {
  SemaphorePermit permit;
  std::shared_ptr<std::atomic<std::uint64_t>> task_count;
  LoopPlacement placement;
};

// The socket's own setup: it joins its loop's reactor, then takes its options; false (the
// rejection written, the socket closed) when a step fails. It runs in the connection
// task, on the connection's loop: on the accepting loop, whose pace bounds a burst of
// logins, its system calls would be most of what each connection costs that loop. A
// function of its own, so that what it keeps is not kept in the task's frame for the
// session's whole life.
bool set_up_accepted_socket(ConnectionTask& task) {
  const std::optional<tcp::endpoint> peer = task.accepted.peer();
  auto opened = task.accepted.open_on(task.loop);
  if (!opened) {
    reject_accepted_socket("loop", peer, opened.error());
    return false;
  }
  tcp::socket& stream = task.connection.stream;
  stream = std::move(*opened);
  if (!task.options_preset) {
    if (auto error = configure_accepted_socket(stream, task.keepalive_time, task.keepalive_interval)) {
      reject_accepted_socket("keepalive", peer, error);
      return false;
    }
  }
  // The session reads both ends; known here, they need no system call there.
  task.connection.peer = peer;
  task.connection.local = task.local_end;
  return true;
}

// The socket's setup and the route its first frame chose, or none when the setup failed.
// A coroutine of its own: the task (most of a kilobyte with its frame) is gone once it
// has chosen a plain session, which then runs for the connection's whole life without it.
asio::awaitable<std::optional<asio::awaitable<SessionError>>> set_up_and_route(ConnectionTask task) {
  if (!set_up_accepted_socket(task)) {
    co_return std::nullopt;
  }
  co_return co_await choose_connection_route(task.connection);
}

asio::awaitable<void>
serve_accepted_connection(ConnectionRelease release,
                          asio::awaitable<std::optional<asio::awaitable<SessionError>>> routed) {
  if (std::optional<asio::awaitable<SessionError>> route = co_await std::move(routed)) {
    (void)co_await std::move(*route);
  }
  decrement_task_count(*release.task_count);
  release.placement = LoopPlacement();
  release.permit.release();
}

} // namespace

AcceptedSocket::AcceptedSocket(int descriptor, tcp protocol, std::optional<tcp::endpoint> peer,
                               bool non_blocking) noexcept
    : descriptor_(descriptor), protocol_(protocol), peer_(std::move(peer)),
      non_blocking_(non_blocking) {}

AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), protocol_(other.protocol_),
      peer_(std::move(other.peer_)), non_blocking_(other.non_blocking_) {}

AcceptedSocket& AcceptedSocket::operator=(AcceptedSocket&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    protocol_ = other.protocol_;
    peer_ = std::move(other.peer_);
    non_blocking_ = other.non_blocking_;
  }
  return *this;
}

AcceptedSocket::~AcceptedSocket() { close(); }

void AcceptedSocket::close() noexcept {
  if (descriptor_ >= 0) {
    ::close(std::exchange(descriptor_, -1));
  }
}

std::expected<tcp::socket, boost::system::error_code>
AcceptedSocket::open_on(const asio::any_io_executor& executor) {
  if (descriptor_ < 0) {
    return std::unexpected(boost::system::error_code(asio::error::bad_descriptor));
  }
  tcp::socket stream(executor);
  boost::system::error_code error;
  (void)stream.assign(protocol_, descriptor_, error);
  if (error) {
    close();
    return std::unexpected(error);
  }
  descriptor_ = -1;
  if (non_blocking_) {
    (void)adopt_accepted_descriptor(stream);
  }
  return stream;
}

TcpConnectionAcceptor::TcpConnectionAcceptor(tcp::acceptor acceptor,
                                             asio::any_io_executor connection_executor)
    : acceptor_(std::move(acceptor)), connection_executor_(std::move(connection_executor)) {
  boost::system::error_code error;
  (void)acceptor_.non_blocking(true, error);
  takes_without_waiting_ = !error;
  const tcp::endpoint bound = acceptor_.local_endpoint(error);
  if (!error && !bound.address().is_unspecified()) {
    bound_end_ = bound;
  }
}

bool TcpConnectionAcceptor::preset_accepted_socket_options(std::uint64_t keepalive_time,
                                                           std::uint64_t keepalive_interval) {
#ifdef __linux__
  if (set_socket_keepalive(acceptor_.native_handle(), keepalive_time, keepalive_interval)) {
    return false;
  }
  boost::system::error_code error;
  (void)acceptor_.set_option(tcp::no_delay(true), error);
  return !error;
#else
  (void)keepalive_time;
  (void)keepalive_interval;
  return false;
#endif
}

std::optional<tcp::endpoint> TcpConnectionAcceptor::accepted_local_end() const { return bound_end_; }

asio::awaitable<std::pair<boost::system::error_code, AcceptedSocket>> TcpConnectionAcceptor::accept() {
  for (;;) {
    if (!acceptor_.is_open()) {
      co_return std::pair(boost::system::error_code(asio::error::operation_aborted), AcceptedSocket());
    }
    if (!takes_without_waiting_) {
      // A listener left blocking: the acceptor's own accept, whose socket leaves this
      // loop's reactor again for the descriptor to be handed on.
      auto [error, stream] =
          co_await acceptor_.async_accept(connection_executor_, asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return std::pair(error, AcceptedSocket());
      }
      boost::system::error_code peer_error;
      const tcp::endpoint peer = stream.remote_endpoint(peer_error);
      boost::system::error_code ignored;
      const tcp protocol = acceptor_.local_endpoint(ignored).protocol();
      const int descriptor = stream.release(ignored);
      if (descriptor >= 0) {
        co_return std::pair(boost::system::error_code{},
                            AcceptedSocket(descriptor, protocol,
                                           peer_error ? std::nullopt : std::optional(peer),
                                           /*non_blocking=*/false));
      }
      continue;
    }
    // After a take that found the backlog empty, another look would find it empty too:
    // the wait comes first (its readiness covers a connection that came in between).
    if (!backlog_seen_empty_) {
      if (auto taken = try_accept()) {
        co_return std::move(*taken);
      }
    }
    backlog_seen_empty_ = false;
    auto [error] =
        co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return std::pair(error, AcceptedSocket());
    }
  }
}

std::optional<std::pair<boost::system::error_code, AcceptedSocket>> TcpConnectionAcceptor::try_accept() {
  if (!takes_without_waiting_ || !acceptor_.is_open()) {
    return std::nullopt;
  }
  for (;;) {
    // Not the acceptor's own synchronous accept: after a connection aborted in the
    // backlog that one polls the listener until the next arrives, blocking the loop.
    // Nor its asynchronous one: that puts the socket on this loop's reactor at once.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Non-blocking from the start, as every socket of ours runs (no call to make it so),
    // and not handed to the programs the server starts (a restart's new process would
    // otherwise hold every client's connection open after the old one ends).
    const int descriptor = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
      const int code = errno;
      // As the asynchronous accept does: a connection reset while it waited is passed
      // over, and an interrupted call is made again.
      if (code == ECONNABORTED || code == EPROTO || code == EINTR) {
        continue;
      }
      if (code == EAGAIN || code == EWOULDBLOCK) {
        backlog_seen_empty_ = true;
        return std::nullopt;
      }
      return std::pair(boost::system::error_code(code, boost::system::system_category()),
                       AcceptedSocket());
    }
    const tcp protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    std::optional<tcp::endpoint> address;
    if (length <= sizeof peer && (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
      address.emplace();
      std::memcpy(address->data(), &peer, length);
      address->resize(length);
    }
    return std::pair(boost::system::error_code{},
                     AcceptedSocket(descriptor, protocol, address, /*non_blocking=*/true));
  }
}

void TcpConnectionAcceptor::close() {
  boost::system::error_code ignored;
  (void)acceptor_.close(ignored);
}

tcp::endpoint TcpConnectionAcceptor::local_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

std::expected<tcp::acceptor, boost::system::error_code>
bind_tcp_listener(const asio::any_io_executor& executor, const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  (void)acceptor.open(address.protocol(), error);
  if (!error && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    error = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!error) {
    (void)acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error && address.address().is_v6()) {
    (void)acceptor.set_option(asio::ip::v6_only(true), error);
  }
  if (!error) {
    (void)acceptor.bind(address, error);
  }
  if (!error) {
    (void)acceptor.listen(1024, error);
  }
  if (!error) {
    (void)acceptor.non_blocking(true, error);
  }
  if (error) {
    boost::system::error_code ignored;
    (void)acceptor.close(ignored);
    return std::unexpected(error);
  }
  return acceptor;
}

boost::system::error_code configure_accepted_socket(tcp::socket& stream,
                                                    std::uint64_t keepalive_time,
                                                    std::uint64_t keepalive_interval) {
  const std::error_code error =
      set_socket_keepalive(stream.native_handle(), keepalive_time, keepalive_interval);
  // The session writer already gathers what is queued into one write. With Nagle's
  // algorithm on, a reply written in two steps (search lines, then the end frame) would
  // wait for the client's delayed acknowledgement of the first (40 ms here, 200 ms on
  // Windows clients). A socket that refuses the option still works, only slower.
  boost::system::error_code ignored;
  (void)stream.set_option(tcp::no_delay(true), ignored);
  return boost::system::error_code(error.value(), boost::system::system_category());
}

asio::awaitable<AcceptLoopOutcome> run_accept_loop(AcceptLoopInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<WakeBell>(executor);
  auto accepted = std::make_shared<AcceptQueue>(executor, 1);
  // Shared with the helper's start: the helper may finish after the loop.
  auto stop_helper = std::make_shared<asio::cancellation_signal>();
  auto stop_subscription = inputs.stop->subscribe(executor);
  spawn_detached(executor, watch_stop(std::move(stop_subscription), bell), stop_helper);
  spawn_detached(executor, pump_accepts(inputs.listener, accepted, bell));

  if (inputs.loops.empty()) {
    inputs.loops.push_back(
        ConnectionLoop{inputs.connection_executor, inputs.context, inputs.session_events});
  }
  if (!inputs.balancer || inputs.balancer->loop_count() != inputs.loops.size()) {
    inputs.balancer = LoopBalancer::create(inputs.loops.size());
  }
  TaskSet connections(inputs.connection_executor, bell);
  const bool options_preset =
      inputs.listener->preset_accepted_socket_options(inputs.keepalive_time, inputs.keepalive_interval);
  const std::optional<tcp::endpoint> local_end = inputs.listener->accepted_local_end();
  // Ends the helpers however the loop ends; the connection set aborts its tasks after.
  struct Helpers {
    asio::cancellation_signal& stop_helper;
    ConnectionAcceptor& listener;
    AcceptQueue& accepted;
    ~Helpers() {
      listener.close();
      accepted.close();
      stop_helper.emit(asio::cancellation_type::terminal);
    }
  } helpers{*stop_helper, *inputs.listener, *accepted};

  // The batch in hand and the next of its connections: every connection is taken after
  // the looks at the stop watch and the ended tasks, as one that came alone would be.
  AcceptBatch batch;
  std::size_t batch_next = 0;
  const auto next_accepted = [&]() -> AcceptResult* {
    if (batch_next == batch.size()) {
      auto taken = accepted->try_pop();
      if (!taken) {
        return nullptr;
      }
      batch = std::move(*taken);
      batch_next = 0;
    }
    return batch_next < batch.size() ? &batch[batch_next++] : nullptr;
  };

  for (;;) {
    if (inputs.stop->get()) {
      break;
    }
    if (connections.reap_finished()) {
      co_return task_failed();
    }
    if (AcceptResult* item = next_accepted()) {
      if (item->error) {
        co_return AcceptLoopOutcome{AcceptLoopOutcome::Kind::AcceptFailed, item->error};
      }
      AcceptedSocket socket = std::move(item->socket);
      const std::size_t loop_index = inputs.balancer->pick();
      const ConnectionLoop& loop = inputs.loops[loop_index];
      auto permit = inputs.session_limit.try_acquire();
      if (!permit) {
        if (const auto& peer = socket.peer()) {
          (void)loop.session_events.try_post(SessionEvent::refused_at_session_limit(*peer));
        }
        continue;
      }
      inputs.task_count->fetch_add(1);
      ConnectionTask task{std::move(socket),
                          AcceptedConnection{tcp::socket(loop.executor), loop.context, inputs.stop,
                                             loop.session_events, inputs.link_acceptor,
                                             inputs.guild_runtime},
                          loop.executor,
                          inputs.keepalive_time,
                          inputs.keepalive_interval,
                          options_preset,
                          local_end};
      ConnectionRelease release{std::move(*permit), inputs.task_count,
                                inputs.balancer->place(loop_index)};
      connections.spawn_on(make_task_strand(loop.executor), "open-nap-connection",
                           serve_accepted_connection(std::move(release),
                                                     set_up_and_route(std::move(task))));
      continue;
    }
    co_await bell->wait();
  }

  // The stop path: no further connection is taken; wait for the live ones to end.
  inputs.listener->close();
  accepted->close();
  batch.clear(); // the connections not taken yet are closed now, not once the last ends
  while (!connections.empty()) {
    const TaskEnd end = co_await connections.next_end();
    if (end != TaskEnd::Normal) {
      co_return task_failed();
    }
  }
  co_return AcceptLoopOutcome{};
}

} // namespace kestrum
