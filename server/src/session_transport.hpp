#pragma once

// The write side of a session's transport stream, as the session's frame writer uses it.
//
// `write_all_and_flush` is a resumable step: it writes from the cursor without waiting,
// advances the cursor past every byte the transport took, and flushes once nothing is
// left. It answers Done (all written and flushed), Pending (the transport cannot take
// more now: wait with `wait_writable`, then call again with the same cursor; no byte is
// written twice or skipped) or Failed with the transport's error. A write that the
// transport reports as taking 0 bytes fails with errc::io_error (the write-zero error).
//
// `wait_writable` completes when the transport may take more; cancelling it has no
// effect on the stream, so the writer can race it against its other duties.
//
// One implementation per transport. Owned by the session task; not thread-safe.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kestrum {

enum class WriteProgress : std::uint8_t { Done, Pending, Failed };

class SessionTransport {
public:
  virtual ~SessionTransport() = default;

  [[nodiscard]] virtual WriteProgress write_all_and_flush(std::string_view& cursor,
                                                          boost::system::error_code& error) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_writable() = 0;
};

// Plain TCP: the socket is switched to non-blocking mode (its asynchronous operations
// keep working); a flush has nothing to do, the kernel sends what it took.
class TcpSessionTransport final : public SessionTransport {
public:
  // Borrows the socket, which must outlive the transport.
  explicit TcpSessionTransport(boost::asio::ip::tcp::socket& socket);

  [[nodiscard]] WriteProgress write_all_and_flush(std::string_view& cursor,
                                                  boost::system::error_code& error) override;
  [[nodiscard]] boost::asio::awaitable<void> wait_writable() override;

private:
  boost::asio::ip::tcp::socket& socket_;
};

} // namespace kestrum
