// North's extended report port with south linked: the report lists south's row with the
// figures south published, and the connection stays open for its two-second grace after
// the report before it is closed;
// a shutdown during the grace closes it at once. With the backup exchange off on both
// sides, nothing of it crosses the link.

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGrace = 2s;

// The report port of `port` on, every server listed however small.
std::string report_port_sql(unsigned short port) {
  return runtime_settings_sql({{"extendedReportEnabled", "json('true')"},
                               {"extendedReportHideSmallOrHub", "json('false')"},
                               {"extendedReportPort", std::to_string(port)}});
}

class LinkedExtendedReportEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    report_ = free_loopback_port();
    sqlite_exec(north_->database(), backup_switch_sql(false) + report_port_sql(report_));
    sqlite_exec(south_->database(), backup_switch_sql(false));
    link(*north_, *south_);
    start(*south_);
    start(*north_);
    ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example", 1))
        << north_->err();
  }

  // A connection to north's report port, tried again while the port is not served yet.
  bool connect(tcp::socket& socket) {
    boost::system::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      socket.connect({asio::ip::address_v4::loopback(), report_}, error);
      if (!error) {
        return true;
      }
      socket.close();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << error.message() << north_->err();
    return false;
  }

  // North's reports until one lists south (each read to its end), with the time from the
  // connect to the end of that one. Taken before the connect: north may accept, write and
  // start its grace before this thread runs again once the connect has returned.
  std::pair<std::string, Clock::duration> report_with_south() {
    std::string report;
    Clock::duration took{};
    for (int attempt = 0; attempt < 15 && report.find("\r\nsouth.example ") == std::string::npos; ++attempt) {
      asio::io_context io;
      tcp::socket socket(io);
      const auto connected = Clock::now();
      if (!connect(socket)) {
        break;
      }
      report.clear();
      boost::system::error_code end;
      asio::read(socket, asio::dynamic_buffer(report), end);
      took = Clock::now() - connected;
      EXPECT_EQ(end, asio::error::eof);
    }
    return {report, took};
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
  unsigned short report_ = 0;
};

TEST_F(LinkedExtendedReportEndToEnd, TheReportListsSouthAndClosesAfterItsGrace) {
  const auto [report, took] = report_with_south();
  EXPECT_NE(report.find("\r\nsouth.example "), std::string::npos) << report << "\n" << north_->err();
  EXPECT_EQ(report.rfind("\r\n"), report.size() - 2) << report;
  // The grace starts once the report is written, which is after the connection.
  EXPECT_GE(took, kGrace);
  EXPECT_LT(took, 30s);

  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_VWB_BACKUP"), std::string::npos)
        << "the exchange is off on both sides:\n"
        << server->err();
  }
}

// South's row carries the figures south published over the link: its slot count is its
// session limit (8, as every test server has), not the zero of a server that reported
// nothing.
TEST_F(LinkedExtendedReportEndToEnd, SouthsRowCarriesTheFiguresSouthPublished) {
  const auto south_fields = [this]() -> std::vector<std::string> {
    const std::string report = report_with_south().first;
    const std::size_t start = report.find("\r\nsouth.example ");
    if (start == std::string::npos) {
      return {};
    }
    const std::size_t end = report.find("\r\n", start + 2);
    std::vector<std::string> fields;
    std::istringstream row(report.substr(start + 2, end - start - 2));
    for (std::string field; row >> field;) {
      fields.push_back(field);
    }
    return fields;
  };
  std::vector<std::string> fields;
  const auto deadline = Clock::now() + 30s;
  while ((fields.size() < 4 || fields[3] != "8") && Clock::now() < deadline) {
    fields = south_fields();
  }
  ASSERT_GE(fields.size(), 7U) << north_->err();
  EXPECT_EQ(fields[1], std::to_string(south_->port));
  EXPECT_EQ(fields[3], "8") << "south's slot count";
  EXPECT_EQ(fields.back(), "SouthConsole");
}

TEST_F(LinkedExtendedReportEndToEnd, AShutdownDuringTheGraceClosesTheConnectionAtOnce) {
  ASSERT_NE(report_with_south().first.find("\r\nsouth.example "), std::string::npos) << north_->err();

  asio::io_context io;
  tcp::socket socket(io);
  ASSERT_TRUE(connect(socket));
  const auto connected = Clock::now();
  // The whole report, then the shutdown while the connection waits out its grace.
  std::string report;
  boost::system::error_code error;
  while (!error && (report.size() < 2 || report.rfind("\r\n") != report.size() - 2 ||
                    report.find("\r\nsouth.example ") == std::string::npos)) {
    char chunk[4096];
    const std::size_t got = socket.read_some(asio::buffer(chunk), error);
    report.append(chunk, got);
  }
  ASSERT_FALSE(error) << error.message() << report;
  north_->process->signal(SIGINT);
  std::string rest;
  asio::read(socket, asio::dynamic_buffer(rest), error);
  const auto took = Clock::now() - connected;
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_TRUE(rest.empty()) << rest;
  EXPECT_LT(took, kGrace) << "closed by the shutdown, not by the end of the grace";
  const ProcessResult result = north_->process->wait();
  north_->process.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

} // namespace
} // namespace kestrum::e2e
