// The extended report port: each connection gets one whole report and is closed; a port
// that cannot be bound gives one line and no listener; the stop watch ends the task.

#include "intake/extended_report_listener.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/free_loopback_port.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/loopback_reply.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// No thread runs the io_context here: a spawned listener advances only while a test body, or a
// helper it calls, drives `io`.
class ExtendedReportListenerTest : public ::testing::Test {
protected:
  // Each call raises `reports` before it builds the row, so the third column tells which call made
  // the report: 1 for the first, 2 for the second. The lambda is a coroutine that reaches the
  // fixture through its own capture, so both the closure and the fixture must outlive the calls.
  ExtendedReportProvider counted_provider() {
    return [this]() -> asio::awaitable<std::vector<ExtendedReportRow>> {
      ++reports;
      co_return std::vector<ExtendedReportRow>{
          {"hub.example", "op", reports, 40, 3, 0, 8888, 0},
      };
    };
  }

  asio::io_context io;
  testing::LineCapture lines;
  std::uint64_t reports = 0;
  std::shared_ptr<WatchValue<bool>> stop = std::make_shared<WatchValue<bool>>(false);
};

TEST_F(ExtendedReportListenerTest, EachConnectionGetsAFreshReportUntilTheStop) {
  const tcp::endpoint address(asio::ip::address_v4::loopback(), testing::free_loopback_port(io));
  std::vector<TaskHandle<void>> tasks =
      spawn_extended_report_tasks(io.get_executor(), {address}, false, counted_provider(), stop);
  ASSERT_EQ(tasks.size(), 1U);

  EXPECT_EQ(testing::read_loopback_reply(io, address.port()), "1 1 40 3 0\r\nhub.example 8888 1 40 3 0 op\r\n");
  // The 2 in the header and in the row shows that the provider ran again for this connection; a
  // cached report would repeat the 1.
  EXPECT_EQ(testing::read_loopback_reply(io, address.port()), "1 2 40 3 0\r\nhub.example 8888 2 40 3 0 op\r\n");
  EXPECT_TRUE(lines.lines().empty());

  stop->set(true);
  // Handlers run one at a time until the task has ended; a plain `run()` would not show which
  // handler ended it.
  while (!tasks[0].outcome() && io.run_one() > 0) {
  }
  EXPECT_TRUE(tasks[0].outcome().has_value());
  EXPECT_TRUE(spawn_extended_report_tasks(io.get_executor(), {}, false, counted_provider(), stop)
                  .empty());
}

TEST_F(ExtendedReportListenerTest, TheConnectionStaysOpenForItsGraceUntilAShutdown) {
  for (const std::string& report : {std::string{}, std::string("1 0 0 0 0\r\n")}) {
    SCOPED_TRACE(report.empty() ? "an empty report" : "a report");
    // The pass before left its watch at true, so each pass needs a new one or the grace would end
    // at once.
    stop = std::make_shared<WatchValue<bool>>(false);
    auto [served, client] = testing::loopback_socket_pair(io);
    bool done = false;
    asio::co_spawn(io, serve_extended_report(ExtendedReportResponse{std::move(served), report, stop}),
                   [&](std::exception_ptr) { done = true; });
    // A context that ran out of work stays stopped, and `run_for` would then return immediately
    // without serving anything.
    io.restart();
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "closed before its grace";
    // The read ends when this buffer is full, not at the close, so it works while the connection
    // is still open; for the empty report it asks for no bytes.
    std::string received(report.size(), '\0');
    asio::read(client, asio::buffer(received));
    EXPECT_EQ(received, report);

    stop->set(true);
    while (!done && io.run_one() > 0) {
    }
    EXPECT_TRUE(done);
    boost::system::error_code end;
    char byte = 0;
    (void)client.read_some(asio::buffer(&byte, 1), end);
    // The read above blocks this thread, which also runs the serving side, so it has to come after
    // the loop has seen `done`.
    EXPECT_EQ(end, asio::error::eof);
  }
}

TEST_F(ExtendedReportListenerTest, APortInUseGivesOneLineAndNoListener) {
  // Port 0 lets the system pick a port, and `taken` holds it until the test ends, so the
  // listener's own bind must fail.
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const tcp::endpoint address = taken.local_endpoint();
  // `stop` stays false, so this returns only because the listener gives up by itself.
  testing::run_coro(io, [&] {
    return run_extended_report_listener(address, counted_provider(), false, stop);
  });
  const std::vector<std::string> logged = lines.with_event("KESTRUM_EXTENDED_REPORT_DEGRADED");
  ASSERT_EQ(logged.size(), 1U);
  // `rfind` from position 0 is a prefix check; the text after `error=` comes from the system and
  // is left open.
  EXPECT_EQ(logged[0].rfind("KESTRUM_EXTENDED_REPORT_DEGRADED bind address=127.0.0.1:" +
                                std::to_string(address.port()) + " error=",
                            0),
            0U)
      << logged[0];
  EXPECT_EQ(reports, 0U);
}

} // namespace
} // namespace kestrum
