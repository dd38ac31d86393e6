#pragma once

// The transport stream of a client session: plain TCP, TLS, or the encrypted framed
// stream. The session driver and its frame writer see only this interface, so one driver
// serves every transport.
//
// Every operation is a step that never blocks: the session waits for readiness with
// `wait_readable`, or on the socket for writability (which it can cancel at any time
// without effect on the stream), and then calls the step, which does what it can now.
// Cancelling a wait never loses or splits a read or a write.
//
// Reading:
//   `wait_readable` completes when `read_some` may make progress: decrypted bytes are
//   held, or the socket is readable or in error. It answers operation_aborted when it
//   was cancelled, another error when the socket reports one, success otherwise.
//   `read_some` moves up to `into.size()` bytes into `into` without waiting: Data with
//   `count` > 0; WouldBlock (nothing now: wait again); End (the peer ended the stream
//   cleanly); Failed with the transport's error (a reset is connection_reset; an end
//   inside a transport record is the transport's own error).
//   `reads_plain_socket` says that `read_some` reads the socket's bytes as they are,
//   holding none of its own: a read that brings fewer bytes than asked then left the
//   socket empty, and a caller may take the socket's next bytes itself before the next
//   `read_some` (they come first). False by default.
//
// Writing:
//   `write_all_and_flush` writes from the cursor without waiting, advances the cursor past
//   every byte the transport took, and flushes once nothing is left. It answers Done (all
//   written and flushed), Pending (the transport cannot take more now: wait with
//   until the socket is writable, then call again with the same cursor; no byte is written
//   twice or skipped) or Failed with the transport's error. A socket write that takes 0
//   bytes fails with errc::io_error (the write-zero error).
//
// Closing:
//   `has_orderly_close` says whether the transport has a closing exchange of its own (the
//   TLS close notification, the encrypted stream's close frame). `close_orderly` performs
//   it, waiting as needed; the caller bounds it in time. Plain TCP has none.
//   `socket` is the TCP socket underneath, for addresses and the final shutdown.
//
// `kind` names the transport (transport_kind.hpp); every implementation says its own.
//
// One implementation per transport. Owned by the session task; not thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "transport/transport_kind.hpp"

namespace kestrum {

enum class WriteProgress : std::uint8_t { Done, Pending, Failed };
enum class ReadProgress : std::uint8_t { Data, WouldBlock, End, Failed };

class SessionTransport {
public:
  virtual ~SessionTransport() = default;

  [[nodiscard]] virtual boost::asio::awaitable<boost::system::error_code> wait_readable() = 0;
  [[nodiscard]] virtual ReadProgress read_some(std::span<char> into, std::size_t& count,
                                               boost::system::error_code& error) = 0;
  [[nodiscard]] virtual bool reads_plain_socket() const noexcept { return false; }

  [[nodiscard]] virtual WriteProgress write_all_and_flush(std::string_view& cursor,
                                                          boost::system::error_code& error) = 0;

  [[nodiscard]] virtual bool has_orderly_close() const noexcept { return false; }
  [[nodiscard]] virtual boost::asio::awaitable<void> close_orderly();

  [[nodiscard]] virtual boost::asio::ip::tcp::socket& socket() noexcept = 0;
  [[nodiscard]] virtual TransportKind kind() const noexcept = 0;
};

// Writes `cursor` out on a non-blocking socket: the write half of every transport. Takes
// what the socket takes now; Pending when it takes no more, Failed on an error or a
// write of 0 bytes (errc::io_error).
[[nodiscard]] WriteProgress write_socket_now(boost::asio::ip::tcp::socket& socket,
                                             std::string_view& cursor,
                                             boost::system::error_code& error);

// Reads what a non-blocking socket holds now into `into`: Data, WouldBlock, End (end of
// stream) or Failed.
[[nodiscard]] ReadProgress read_socket_now(boost::asio::ip::tcp::socket& socket,
                                           std::span<char> into, std::size_t& count,
                                           boost::system::error_code& error);

// Whether the peer of `socket` has ended the connection: its end of stream (or a reset,
// or an error) has arrived, whatever input still waits to be read ahead of it. Asks the
// kernel without reading or waiting; a socket no longer open counts as ended. Every
// transport runs over such a socket, so this holds for all of them.
[[nodiscard]] bool peer_has_closed(boost::asio::ip::tcp::socket& socket) noexcept;

// Waits until `socket` is readable (or writable); answers the wait's error
// (operation_aborted when cancelled).
[[nodiscard]] boost::asio::awaitable<boost::system::error_code>
wait_socket_readable(boost::asio::ip::tcp::socket& socket);
[[nodiscard]] boost::asio::awaitable<void> wait_socket_writable(boost::asio::ip::tcp::socket& socket);

// Plain TCP: the socket is switched to non-blocking mode (its asynchronous operations
// keep working); a flush has nothing to do, the kernel sends what it took.
class TcpSessionTransport final : public SessionTransport {
public:
  explicit TcpSessionTransport(boost::asio::ip::tcp::socket socket);

  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> wait_readable() override;
  [[nodiscard]] ReadProgress read_some(std::span<char> into, std::size_t& count,
                                       boost::system::error_code& error) override;
  [[nodiscard]] bool reads_plain_socket() const noexcept override { return true; }
  [[nodiscard]] WriteProgress write_all_and_flush(std::string_view& cursor,
                                                  boost::system::error_code& error) override;
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
  [[nodiscard]] TransportKind kind() const noexcept override { return TransportKind::Plain; }

private:
  boost::asio::ip::tcp::socket socket_;
};

} // namespace kestrum
