// A peer that reads the extended report slowly still gets all of it, and its grace starts
// only once the last byte is written, not when the connection came in.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "intake/extended_report_listener.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

TEST(ExtendedReportSlowReader, GetsTheWholeReportAndItsGraceAfterTheLastByte) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // Far more than the sockets buffer: the write waits for the reader.
  std::string report(32 * 1024 * 1024, 'r');
  report.replace(report.size() - 2, 2, "\r\n");

  std::string received;
  boost::system::error_code end;
  Clock::time_point reading;
  Clock::time_point closed;
  std::thread reader([&, port = acceptor.local_endpoint().port()] {
    asio::io_context own;
    tcp::socket client(own);
    client.connect({asio::ip::address_v4::loopback(), port});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reading = Clock::now();
    asio::read(client, asio::dynamic_buffer(received), end);
    closed = Clock::now();
  });
  tcp::socket served = acceptor.accept();
  bool done = false;
  auto stop = std::make_shared<WatchValue<bool>>(false);
  asio::co_spawn(io, serve_extended_report(ExtendedReportResponse{std::move(served), report, stop}),
                 [&](std::exception_ptr) { done = true; });
  while (!done && io.run_one() > 0) {
  }
  reader.join();

  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(received.size(), report.size());
  EXPECT_TRUE(received == report);
  // The write cannot end before the reader began to read, and the grace follows it.
  EXPECT_GE(closed - reading, kExtendedReportGrace);
}

} // namespace
} // namespace kestrum
