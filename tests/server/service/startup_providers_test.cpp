#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intake/meta_port_load_source.hpp"

namespace kestrum {
namespace {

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

} // namespace
} // namespace kestrum
