#include "session_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {

TcpSessionTransport::TcpSessionTransport(boost::asio::ip::tcp::socket& socket) : socket_(socket) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

WriteProgress TcpSessionTransport::write_all_and_flush(std::string_view& cursor,
                                                       boost::system::error_code& error) {
  while (!cursor.empty()) {
    error.clear();
    const std::size_t written =
        socket_.write_some(boost::asio::buffer(cursor.data(), cursor.size()), error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      error.clear();
      return WriteProgress::Pending;
    }
    if (error == boost::asio::error::interrupted) {
      continue;
    }
    if (error) {
      return WriteProgress::Failed;
    }
    if (written == 0) {
      error = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return WriteProgress::Failed;
    }
    cursor.remove_prefix(written);
  }
  return WriteProgress::Done;
}

boost::asio::awaitable<void> TcpSessionTransport::wait_writable() {
  // An error here (a closed socket) shows up again at the next write attempt.
  [[maybe_unused]] auto [error] = co_await socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_write, boost::asio::as_tuple(boost::asio::use_awaitable));
}

} // namespace kestrum
