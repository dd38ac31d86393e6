/*
 * Ends a session's transport without making the caller wait. finish_session_transport takes the
 * stream and either closes the socket on the spot or moves the stream into a detached coroutine,
 * which owns it from then on. linger_then_close holds the connection open first and
 * close_orderly_within bounds the transport's own closing exchange; both paths finish in
 * close_socket.
 */
#include "session/session_transport_close.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "session/session_close.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

// `peer_gone`: the peer ended the stream (its end or a reset), so a shutdown would tell
// it nothing the close does not (and after a reset only fails).
void close_socket(asio::ip::tcp::socket& socket, bool peer_gone = false) {
  boost::system::error_code ignored;
  if (!peer_gone) {
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns a cancelled wait into a value, so losing a race does not throw.
  [[maybe_unused]] auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The transport's own closing exchange, cut off at `limit`; then the socket goes.
asio::awaitable<void> close_orderly_within(std::unique_ptr<SessionTransport> stream,
                                           std::chrono::milliseconds limit) {
  using namespace kestrum::race_operators;
  (void)co_await (stream->close_orderly() || sleep_for(limit));
  // Runs whichever side won, so a peer that never completes the exchange cannot keep the socket
  // open past `limit`.
  close_socket(stream->socket());
}

asio::awaitable<void> linger_then_close(std::unique_ptr<SessionTransport> stream,
                                        std::shared_ptr<WatchValue<bool>> shutdown,
                                        std::chrono::milliseconds limit) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  if (shutdown) {
    // Subscribing before reading the value leaves no gap in which a change could go unnoticed.
    auto subscription = shutdown->subscribe(executor);
    if (!shutdown->get()) {
      auto changed = [&subscription]() -> asio::awaitable<void> {
        (void)co_await subscription.changed();
      };
      (void)co_await (changed() || sleep_for(limit));
    }
  } else {
    co_await sleep_for(limit);
  }
  // The exchange gets a fresh `limit`: with 5 seconds, lingering and closing can take up to 10
  // together.
  if (stream->has_orderly_close()) {
    co_await close_orderly_within(std::move(stream), limit);
  } else {
    close_socket(stream->socket());
  }
}

} // namespace

void finish_session_transport(std::unique_ptr<SessionTransport> stream, const SessionError& end,
                              std::shared_ptr<WatchValue<bool>> shutdown,
                              std::chrono::milliseconds linger_limit) {
  if (!stream) {
    return;
  }
  // Fetched first, because the calls below move `stream` away in the same argument list.
  const auto executor = stream->socket().get_executor();
  if (lingers_after_end(end) && !(shutdown && shutdown->get())) {
    spawn_detached(executor,
                   linger_then_close(std::move(stream), std::move(shutdown), linger_limit));
    return;
  }
  if (!stream->has_orderly_close()) {
    close_socket(stream->socket(), end.kind == SessionError::Kind::PeerClosed);
    return;
  }
  spawn_detached(executor, close_orderly_within(std::move(stream), linger_limit));
}

} // namespace kestrum
