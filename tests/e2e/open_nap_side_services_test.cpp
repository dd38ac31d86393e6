// Side services of the running `serve` on loopback: the data-port probe of a client
// whose announced port answers "X", the probe switched off by the environment, the
// meta port answering this server's address, and the extended report counting the users
// logged in.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class OpenNapSideServicesEndToEnd : public OpenNapServerTest {
protected:
  void log_in(Client& client, const std::string& nick, unsigned short data_port) {
    log_in_for_greeting(client, nick, "x", 5, data_port);
  }

  // Everything a side port of the server sends before it closes; the port may take a
  // moment to listen after the start. Empty when it never answers.
  std::string read_side_port(unsigned short port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
      socket.connect({asio::ip::address_v4::loopback(), port}, error);
      if (!error) {
        break;
      }
      socket.close();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(error) << error.message() << server_->err_so_far();
    std::string reply;
    if (!error) {
      asio::read(socket, asio::dynamic_buffer(reply), error);
      EXPECT_EQ(error, asio::error::eof);
    }
    return reply;
  }
};

TEST_F(OpenNapSideServicesEndToEnd, AClosedDataPortIsProbedAndLoggedClosed) {
  LoopbackDataPort data_port('X');
  start_server("open-nap-data-port-probe",
               [](unsigned short port) { return open_nap_settings_sql(port, R"(Line one\nLine two)"); });
  Client alice(port_);
  log_in(alice, "alice", data_port.port());
  const std::string probe_line = "KESTRUM_DATA_PORT_PROBE user=alice ip=127.0.0.1 result=closed "
                                 "reason=unexpected port=" +
                                 std::to_string(data_port.port()) + "\n";
  ASSERT_TRUE(wait_for_err(*server_, probe_line, 30s)) << server_->err_so_far();
  // The change to data port 0 goes through the registry as the unit tests show; here
  // the session lives on.
  alice.send(frame_bytes(700, "3"));
  EXPECT_TRUE(alice.connected());
}

TEST_F(OpenNapSideServicesEndToEnd, TheOfflineSwitchSkipsEveryProbe) {
  LoopbackDataPort data_port('X');
  start_server_with("KESTRUM_DATA_PORT_PROBE_OFFLINE", "", "open-nap-data-port-offline",
                    [](unsigned short port) { return open_nap_settings_sql(port, R"(Line one\nLine two)"); });
  Client alice(port_);
  log_in(alice, "alice", data_port.port());
  const std::string skipped = "KESTRUM_DATA_PORT_PROBE user=alice ip=127.0.0.1 result=skipped "
                              "reason=offline port=" +
                              std::to_string(data_port.port()) + "\n";
  ASSERT_TRUE(wait_for_err(*server_, skipped, 30s)) << server_->err_so_far();
  const std::string err = server_->err_so_far();
  const std::string start_line = "KESTRUM_DATA_PORT_PROBE_OFFLINE KESTRUM_DATA_PORT_PROBE_OFFLINE "
                                 "is set; data ports are never probed\n";
  const auto first = err.find(start_line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(err.find(start_line, first + 1), std::string::npos);
}

TEST_F(OpenNapSideServicesEndToEnd, TheMetaPortAnswersThisServer) {
  unsigned short meta = 0;
  unsigned short served = 0;
  start_server("open-nap-meta-port", [&](unsigned short port) {
    meta = free_loopback_port();
    served = port;
    // One meta port free, one the OpenNap listener already serves.
    return open_nap_settings_sql(port, R"(Line one\nLine two)") + "UPDATE server_link_settings SET redirect_enabled = 1, meta_ports = '" +
           std::to_string(meta) + " " + std::to_string(port) + "' WHERE id = 1;";
  });
  EXPECT_TRUE(wait_for_err(*server_,
                           "KESTRUM_META_PORT_DEGRADED error_id=port-already-served port=" +
                               std::to_string(served) + "\n",
                           10s))
      << server_->err_so_far();
  // "e2e.example" does not resolve: the loopback address stands in.
  EXPECT_EQ(read_side_port(meta), "127.0.0.1:" + std::to_string(served) + "\r");
}

TEST_F(OpenNapSideServicesEndToEnd, TheExtendedReportCountsTheLoggedInUsers) {
  unsigned short report = 0;
  start_server("open-nap-extended-report", [&](unsigned short port) {
    report = free_loopback_port();
    std::string sql = open_nap_settings_sql(port, R"(Line one\nLine two)");
    const std::string anchor = R"("announcementEnabled":false,)";
    sql.replace(sql.find(anchor), anchor.size(),
                anchor + R"("extendedReportEnabled":true,"extendedReportHideSmallOrHub":false,)"
                         R"("extendedReportPort":)" +
                    std::to_string(report) + ",");
    return sql;
  });
  Client alice(port_);
  log_in(alice, "alice", 0);
  Client bob(port_);
  log_in(bob, "bob", 0);

  const std::string text = read_side_port(report);
  // One row, three users (the two and the server's console user), the 8 sessions of the
  // limit, no files; then this server's row.
  EXPECT_EQ(text.rfind("1 3 8 0 0\r\ne2e.example " + std::to_string(port_) + " 3 8 0 0 ", 0), 0U)
      << text;
  EXPECT_EQ(server_->err_so_far().find("KESTRUM_EXTENDED_REPORT_DEGRADED"), std::string::npos);
}

} // namespace
} // namespace kestrum::e2e
