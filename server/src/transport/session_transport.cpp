/*
 * Moves bytes between a socket and its caller in single steps that never wait, and offers separate
 * coroutines for waiting until the socket is ready. The free functions do the socket work and sort
 * asio's error codes into progress values; the plain TCP transport simply forwards to them with
 * its own socket. A step clears `error` for outcomes that are not failures, so callers branch on
 * the progress value first.
 */
#include "transport/session_transport.hpp"

#include <poll.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

namespace {

bool would_block(const boost::system::error_code& error) noexcept {
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

void ensure_non_blocking(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error) {
  // Without this mode a synchronous `write_some` or `read_some` would wait for the socket and
  // stall the thread with every session on it.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, error);
  }
}

} // namespace

boost::asio::awaitable<void> SessionTransport::close_orderly() { co_return; }

WriteProgress write_socket_now(boost::asio::ip::tcp::socket& socket, std::string_view& cursor,
                               boost::system::error_code& error) {
  error.clear();
  ensure_non_blocking(socket, error);
  if (error) {
    return WriteProgress::Failed;
  }
  // If the socket takes 6 of 10 bytes and then would block, the answer is Pending with the last 4
  // still in `cursor`.
  while (!cursor.empty()) {
    error.clear();
    const std::size_t written =
        socket.write_some(boost::asio::buffer(cursor.data(), cursor.size()), error);
    if (would_block(error)) {
      error.clear();
      return WriteProgress::Pending;
    }
    // A signal cut the call short before any byte moved, so the same bytes are offered again.
    if (error == boost::asio::error::interrupted) {
      continue;
    }
    if (error) {
      return WriteProgress::Failed;
    }
    // Without this check a socket that keeps taking nothing without an error would spin the loop
    // forever.
    if (written == 0) {
      error = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return WriteProgress::Failed;
    }
    cursor.remove_prefix(written);
  }
  return WriteProgress::Done;
}

ReadProgress read_socket_now(boost::asio::ip::tcp::socket& socket, std::span<char> into,
                             std::size_t& count, boost::system::error_code& error) {
  count = 0;
  error.clear();
  ensure_non_blocking(socket, error);
  if (error) {
    return ReadProgress::Failed;
  }
  for (;;) {
    error.clear();
    count = socket.read_some(boost::asio::buffer(into.data(), into.size()), error);
    if (error == boost::asio::error::interrupted) {
      continue;
    }
    break;
  }
  // Bytes win over any error: what was read has to reach the caller.
  if (count > 0) {
    error.clear();
    return ReadProgress::Data;
  }
  if (would_block(error)) {
    error.clear();
    return ReadProgress::WouldBlock;
  }
  // `into` must not be empty: a zero-length read also brings no bytes and no error, and would be
  // taken for the end of the stream.
  if (!error || error == boost::asio::error::eof) {
    error.clear();
    return ReadProgress::End;
  }
  return ReadProgress::Failed;
}

bool peer_has_closed(boost::asio::ip::tcp::socket& socket) noexcept {
  if (!socket.is_open()) {
    return true;
  }
  // POLLRDHUP reports the peer's end even while unread bytes wait ahead of it, which a
  // peeking read would see first.
  pollfd watched{socket.native_handle(), POLLRDHUP, 0};
  int ready = 0;
  do {
    // The zero timeout makes this a snapshot of the present state. POLLHUP and POLLERR are
    // reported without being asked for.
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

boost::asio::awaitable<boost::system::error_code>
wait_socket_readable(boost::asio::ip::tcp::socket& socket) {
  // The error comes back as a value, so a cancelled wait does not throw through the session.
  auto [error] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

boost::asio::awaitable<void> wait_socket_writable(boost::asio::ip::tcp::socket& socket) {
  // An error here (a closed socket) shows up again at the next write attempt.
  [[maybe_unused]] auto [error] = co_await socket.async_wait(
      boost::asio::ip::tcp::socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
}

TcpSessionTransport::TcpSessionTransport(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)) {
  // A failure can be dropped here because each read and write step tries the switch again and
  // reports it.
  boost::system::error_code ignored;
  ensure_non_blocking(socket_, ignored);
}

// The wait refers to `socket_`, so the transport must outlive it.
boost::asio::awaitable<boost::system::error_code> TcpSessionTransport::wait_readable() {
  return wait_socket_readable(socket_);
}

ReadProgress TcpSessionTransport::read_some(std::span<char> into, std::size_t& count,
                                            boost::system::error_code& error) {
  return read_socket_now(socket_, into, count, error);
}

WriteProgress TcpSessionTransport::write_all_and_flush(std::string_view& cursor,
                                                       boost::system::error_code& error) {
  return write_socket_now(socket_, cursor, error);
}

} // namespace kestrum
