#include "network_address.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(NetworkAddress, ParseAndStandardText) {
  struct Case {
    const char* text;
    std::optional<std::string> standard; // none: not an address
  };
  const std::vector<Case> cases{
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},      // the longer zero run
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},        // the first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"::ffff:a00:1", "::ffff:10.0.0.1"},
      {"1::", "1::"},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"", std::nullopt},
      {"10.0.0.1/8", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_ip_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.standard.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(ip_address_text(*parsed), *c.standard) << c.text;
    }
  }
  EXPECT_FALSE(parse_ipv6_address("10.0.0.1"));
  EXPECT_FALSE(parse_ipv4_address("::1"));
  EXPECT_FALSE(parse_ip_address(std::string("10.0.0.1\0", 9)));
  EXPECT_EQ(parse_ipv4_address("1.2.3.4")->v4_number(), 0x01020304u);
}

TEST(NetworkAddress, ParseAddressMask) {
  using enum AddressMaskMatch;
  struct Case {
    const char* candidate;
    const char* pattern;
    AddressMaskMatch expected;
  };
  const std::vector<Case> cases{
      {"10.1.2.3", " 10.0.0.0/8 ", Match},
      {"10.1.2.3", "10.0.0.0/+8", Match},
      {"11.1.2.3", "10.0.0.0/8", NoMatch},
      {"10.1.2.3", "10.0.0.0/-8", Unusable},
      {"10.1.2.3", "10.0.0.0/", Unusable},
      {"10.1.2.3", "10.0.0.0/+", Unusable},
      {"10.1.2.3", "10.0.0.0/33", Unusable},
      {"10.1.2.3", "10.0.0.0/256", Unusable},
      {"10.1.2.3", "10.0.0.0/x", Unusable},
      {"10.1.2.3", "10.0.0/8", Unusable},
      {"10.1.2.3", "10.0.*", Unusable},
      {"8.8.8.8", "10.0.0.0/0", Match},
      {"::1", "10.0.0.0/0", NoMatch},
      {"127.0.0.1", "::1", NoMatch},
      {"1.2.3.4", "1.2.3.4", Match},
      {"1.2.3.5", "1.2.3.4", NoMatch},
      {"1.2.3.4", "1.2.3.4/32", Match},
      {"1.2.3.5", "1.2.3.4/32", NoMatch},
      {"1.2.3.5", "1.2.3.4/31", Match},
      {"2001:db8:ffff::5", "2001:db8::/32", Match},
      {"2001:db9::5", "2001:db8::/32", NoMatch},
      {"2001:db8::5", "2001:db8::/129", Unusable},
      {"2001:db8::5", "2001:db8::/200", Unusable},
      {"10.0.0.1", "2001:db8::/200", NoMatch}, // other family before the width
      {"2001:db8::5", "::/0", Match},
  };
  for (const Case& c : cases) {
    const auto candidate = parse_ip_address(c.candidate);
    ASSERT_TRUE(candidate.has_value()) << c.candidate;
    EXPECT_EQ(parse_address_mask(*candidate, c.pattern), c.expected)
        << c.candidate << " against " << c.pattern;
  }
}

} // namespace
} // namespace kestrum
