#pragma once

// A client's data port on loopback for the end-to-end tests: the server probes the port a
// client announces, so a fixture that wants its clients seen as reachable (or plainly
// not) listens there itself.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The data ports a fixture hands its clients, each answering as reachable until the
// fixture ends.
class LoopbackDataPorts {
public:
  // A new port, open for as long as this lives.
  unsigned short open() {
    return ports_.emplace_back(std::make_unique<LoopbackDataPort>())->port();
  }

private:
  std::vector<std::unique_ptr<LoopbackDataPort>> ports_;
};

// A socket listening on a free loopback port for as long as it lives, that never accepts:
// the port is taken (a server asked to bind it cannot), and a server's probe of it
// connects but is never answered.
class HeldLoopbackPort {
public:
  HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldLoopbackPort() { ::close(fd_); }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;
  [[nodiscard]] unsigned short port() const { return port_; }
  // The listening socket: readable once a connection waits to be accepted.
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
  unsigned short port_ = 0;
};

} // namespace kestrum::e2e
