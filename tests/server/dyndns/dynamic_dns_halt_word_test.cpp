#include "dyndns/dynamic_dns_halt_word.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(DynamicDnsHaltWord, EveryCodeHasItsWordAndOthersNone) {
  const std::vector<std::string_view> words{"good",   "nochg", "badauth",      "nohost",
                                            "notfqdn", "abuse", "dnserr",       "911",
                                            "rate_limited", "unreachable", "unexpected"};
  for (std::size_t code = 0; code < words.size(); ++code) {
    EXPECT_EQ(dynamic_dns_halt_word(static_cast<std::uint8_t>(code)), words[code]) << code;
  }
  EXPECT_EQ(dynamic_dns_halt_word(11), std::nullopt);
  EXPECT_EQ(dynamic_dns_halt_word(kDynamicDnsNotHalted), std::nullopt);
}

} // namespace
} // namespace kestrum
