#include "dyndns/server_name_resolution.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

std::optional<std::vector<IpAddress>> resolve(BlockingPool& pool, std::string name) {
  boost::asio::io_context io;
  return testing::run_coro(io, [&pool, name] { return resolve_server_name(pool, name); });
}

TEST(ServerNameResolution, LiteralsAnswerThemselvesAndUnknownNamesNothing) {
  BlockingPool pool(2);
  EXPECT_EQ(resolve(pool, "192.0.2.7"),
            (std::vector<IpAddress>{*parse_ip_address("192.0.2.7")}));
  EXPECT_EQ(resolve(pool, "2001:db8::7"),
            (std::vector<IpAddress>{*parse_ip_address("2001:db8::7")}));
  // A literal never reaches the resolver, so the pool was never asked for a thread.
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(resolve(pool, "no-such-host.invalid"), std::nullopt);
  EXPECT_EQ(resolve(pool, ""), std::nullopt);
}

} // namespace
} // namespace kestrum
