#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "intake/meta_port_load_source.hpp"
#include "server/support/async_test_support.hpp"
#include "service/host_name_providers.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(MetaPortLoadSource, FiguresAreClampedToSigned64Bits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t sessions;
    std::uint64_t counter;
    MetaPortLoad load;
  };
  const std::vector<Case> cases = {
      {0, 0, {0, 0}},
      {3, 17, {3, 17}},
      {kMax, kMax, {static_cast<std::int64_t>(kMax), static_cast<std::int64_t>(kMax)}},
      {kMax + 1,
       std::numeric_limits<std::uint64_t>::max(),
       {static_cast<std::int64_t>(kMax), static_cast<std::int64_t>(kMax)}},
  };
  for (const auto& c : cases) {
    const MetaPortLoadSource source([&] { return c.sessions; }, [&] { return c.counter; },
                                    [] { return std::uint8_t{1}; });
    EXPECT_EQ(source.current_load(), c.load) << c.sessions << " " << c.counter;
    EXPECT_EQ(source.reply_flag(), 1);
  }
}

TEST(HostNameResolver, ResolvesOnTheBlockingPool) {
  asio::io_context io;
  BlockingPool pool(2);
  const HostNameResolver resolver(pool);
  const auto v4 = testing::run_coro(io, [&] { return resolver.resolve("127.0.0.1"); });
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, std::vector<IpAddress>{*parse_ip_address("127.0.0.1")});
  const auto v6 = testing::run_coro(io, [&] { return resolver.resolve("::1"); });
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*v6, std::vector<IpAddress>{*parse_ip_address("::1")});
  const auto empty = testing::run_coro(io, [&] { return resolver.resolve(""); });
  EXPECT_FALSE(empty.has_value());
}

} // namespace
} // namespace kestrum
