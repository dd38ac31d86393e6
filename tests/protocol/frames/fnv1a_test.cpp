#include "protocol/frames/fnv1a.hpp"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

using namespace std::string_view_literals;

static_assert(fnv1a_64("") == 14695981039346656037ULL, "the empty input is the offset basis");

TEST(Fnv1a64, MatchesThePublishedVectors) {
  struct Case {
    std::string_view bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {""sv, 0xcbf29ce484222325ULL},
      {"a"sv, 0xaf63dc4c8601ec8cULL},
      {"foobar"sv, 0x85944171f73967e8ULL},
      // High bytes are taken as unsigned, and an embedded NUL is hashed like any byte.
      {"\xff\x00"sv, 0x0a99a607b6f60beaULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a_64(c.bytes), c.hash) << testing::PrintToString(c.bytes);
  }
}

} // namespace
} // namespace kestrum::protocol
