#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {
namespace {

TEST(ChannelLogFlushStep, ReportsAnUnconfirmedOrFailedFlushAndGoesOn) {
  struct Case {
    const char* name;
    std::function<bool()> flush;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"confirmed", [] { return true; }, {}},
      {"not confirmed in time",
       [] { return false; },
       {"KESTRUM_SHUTDOWN_DEGRADED channel-log-flush timed-out\n"}},
      {"the job failed",
       []() -> bool { throw std::runtime_error("writer gone"); },
       {"KESTRUM_SHUTDOWN_DEGRADED channel-log-flush error=writer gone\n"}},
  };
  BlockingPool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    boost::asio::io_context io;
    bool went_on = false;
    testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
      std::function<bool()> flush = c.flush;
      co_await flush_channel_log_step(pool, std::move(flush));
      went_on = true;
    });
    EXPECT_TRUE(went_on);
    EXPECT_EQ(lines, c.lines);
  }
}

} // namespace
} // namespace kestrum
