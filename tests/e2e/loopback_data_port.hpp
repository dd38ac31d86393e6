#pragma once

// A client's data port on loopback for the end-to-end tests: the server probes the port a
// client announces, so a fixture that wants its clients seen as reachable (or plainly
// not) listens there itself.

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace kestrum::e2e {

// Listens on a free loopback port and answers every connection with the one byte
// `answer` ('1' is what a reachable client sends), then closes it.
class LoopbackDataPort {
public:
  explicit LoopbackDataPort(char answer = '1')
      : answer_(answer), acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error || closing_) {
          return;
        }
        boost::asio::write(socket, boost::asio::buffer(&answer_, 1), error);
      }
    });
  }
  ~LoopbackDataPort() {
    closing_ = true;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    // A blocking accept may not see the close; a connection wakes it.
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::address_v4::loopback(), port_}, ignored);
    thread_.join();
    acceptor_.close(ignored);
  }
  LoopbackDataPort(const LoopbackDataPort&) = delete;
  LoopbackDataPort& operator=(const LoopbackDataPort&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }

private:
  char answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

} // namespace kestrum::e2e
