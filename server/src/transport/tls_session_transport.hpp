#pragma once

// The server side of a TLS connection as a session transport.
//
// The TLS library never touches the socket: it reads records from one memory buffer and
// writes records into another, and this class moves bytes between those buffers and the
// non-blocking socket. So every operation is a step that does what it can now and never
// waits inside the TLS library, and cancelling a wait (which the session does at any
// time) can never lose or split a record.
//
// Reading: `read_some` first takes plaintext the library already holds; when it needs
// more it reads what the socket holds now into the record buffer and tries again;
// WouldBlock once the socket has nothing. The peer's close notification is End; the
// socket ending without one (or inside a record) fails with ssl::error::stream_truncated;
// a bad record fails with the library's error (asio's ssl category). `wait_readable`
// answers at once while plaintext or unread records may be waiting (the last read gave
// data), else it asks the socket.
//
// Writing: plaintext is encrypted at most 16 KiB at a time, and only once the records
// of the previous write have left for the socket, so at most one chunk of records is
// ever held. Pending while records are left, until the socket takes them.
// Bytes the library produces while reading (session tickets, alerts) go out with the
// next step that writes, or at once when the socket takes them.
//
// Closing: `close_orderly` sends the close notification after everything still held and
// waits until the socket took it; it does not wait for the peer's answer.
//
// Renegotiation is refused. Owned by the session task; not thread-safe.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "transport/session_transport.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace kestrum {

class TlsSessionTransport final : public SessionTransport {
public:
  // A server-side connection on `socket` with the configuration `context` (the connection
  // keeps its own reference to it). Fails with the library's error when the connection
  // state cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<TlsSessionTransport>,
                                     boost::system::error_code>
  accept_on(boost::asio::ip::tcp::socket socket, ssl_ctx_st* context);

  ~TlsSessionTransport() override;
  TlsSessionTransport(const TlsSessionTransport&) = delete;
  TlsSessionTransport& operator=(const TlsSessionTransport&) = delete;

  // The server handshake, to completion or failure; it races nothing itself (the caller
  // bounds it in time and against shutdown, and drops the transport when it gives up).
  // The peer ending the stream first is asio's eof; a refused hello, the library's error.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> handshake();

  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait_readable() override;
  [[nodiscard]] ReadProgress read_some(std::span<char> into, std::size_t& count,
                                       boost::system::error_code& error) override;
  [[nodiscard]] WriteProgress write_all_and_flush(std::string_view& cursor,
                                                  boost::system::error_code& error) override;
  [[nodiscard]] bool has_orderly_close() const noexcept override { return true; }
  [[nodiscard]] boost::asio::awaitable<void> close_orderly() override;
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
  [[nodiscard]] TransportKind kind() const noexcept override { return TransportKind::Tls; }

private:
  TlsSessionTransport(boost::asio::ip::tcp::socket socket, ssl_st* ssl);

  // Moves the records the library wrote into `outgoing_`.
  void collect_records();
  // Writes what `outgoing_` holds; Done once it is empty.
  WriteProgress push_records(boost::system::error_code& error);
  // Reads what the socket holds now into the record buffer.
  ReadProgress feed_records(boost::system::error_code& error);

  boost::asio::ip::tcp::socket socket_;
  ssl_st* ssl_;
  std::string outgoing_;           // records not yet taken by the socket
  std::size_t outgoing_sent_ = 0;  // prefix of `outgoing_` already written
  bool maybe_readable_ = false;    // the last read gave data: more may be buffered
  bool peer_closed_ = false;       // close notification received
  boost::system::error_code broken_; // the first fatal error; every later step repeats it
};

} // namespace kestrum
