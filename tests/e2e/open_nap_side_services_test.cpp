// Side services of the running `serve` on loopback: the data-port probe of a client
// whose announced port answers "X", the probe switched off by the environment, and the
// meta port answering this server's address.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback data port that answers every connection with "X" and closes it.
class WrongDataPort {
public:
  WrongDataPort() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code error;
        tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error) {
          return;
        }
        asio::write(socket, asio::buffer("X", 1), error);
      }
    });
  }
  ~WrongDataPort() {
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
    // The accept may not see the close; a connection wakes it.
    tcp::socket wake(io_);
    wake.connect({asio::ip::address_v4::loopback(), port_}, ignored);
    thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return port_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

class OpenNapSideServicesEndToEnd : public OpenNapServerTest {
protected:
  void log_in(Client& client, const std::string& nick, unsigned short data_port) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " x " + std::to_string(data_port) + " \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(5, 20s).size(), 5U) << server_->err_so_far();
  }
};

TEST_F(OpenNapSideServicesEndToEnd, TheMetaPortAnswersThisServer) {
  unsigned short meta = 0;
  unsigned short served = 0;
  start_server("open-nap-meta-port", [&](unsigned short port) {
    meta = free_loopback_port();
    served = port;
    // One meta port free, one the OpenNap listener already serves.
    return open_nap_settings_sql(port, R"(Line one\nLine two)") + "UPDATE server_link_settings SET meta_ports = '" +
           std::to_string(meta) + " " + std::to_string(port) + "' WHERE id = 1;";
  });
  EXPECT_TRUE(wait_for_err(*server_,
                           "KESTRUM_META_PORT_DEGRADED error_id=port-already-served port=" +
                               std::to_string(served) + "\n",
                           10s))
      << server_->err_so_far();
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    socket.connect({asio::ip::address_v4::loopback(), meta}, error);
    if (!error) {
      break;
    }
    socket.close();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(error) << error.message() << server_->err_so_far();
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), error);
  EXPECT_EQ(error, asio::error::eof);
  // "e2e.example" does not resolve: the loopback address stands in.
  EXPECT_EQ(reply, "127.0.0.1:" + std::to_string(served) + "\r");
}

} // namespace
} // namespace kestrum::e2e
