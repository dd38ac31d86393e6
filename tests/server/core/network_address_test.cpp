/*
 * Checks reading IP addresses and writing them in standard form, matching an address against a
 * mask, and telling local and IPv4-mapped addresses apart. Each test is a table of literal texts
 * that first go through parse_ip_address, so a fault in parsing shows up in all of them.
 */
#include "core/network_address.hpp"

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
  // The standard form has lower-case hex and replaces the longest run of zero groups with "::". A
  // mapped address is written with its IPv4 part in dots even when it was given in hex: in
  // ::ffff:a00:1 the group a00 is 10.0 and the group 1 is 0.1. Parsing is strict here: outer
  // spaces, leading zeros, a zone and a prefix length are all refused.
  const std::vector<Case> cases{
      {"10.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"100.10.9.200", "100.10.9.200"}, // one, two and three digits, zeros inside
      {"::ffff:192.168.0.99", "::ffff:192.168.0.99"},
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
    // Asserted rather than expected, since *c.standard below may be read only when both sides hold
    // a value.
    ASSERT_EQ(parsed.has_value(), c.standard.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(ip_address_text(*parsed), *c.standard) << c.text;
    }
  }
  EXPECT_FALSE(parse_ipv6_address("10.0.0.1"));
  EXPECT_FALSE(parse_ipv4_address("::1"));
  // The length of 9 takes in the zero byte, so the parser has to look at the whole text and not
  // stop where a C string would end.
  EXPECT_FALSE(parse_ip_address(std::string("10.0.0.1\0", 9)));
  // The first octet is the most significant byte of the number.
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
      {"10.1.2.3", "\xe3\x80\x80" "10.0.0.0/8\t", Match}, // Unicode white space trimmed
      {"10.1.2.3", "10.0.0.0/-", Unusable},
  };
  for (const Case& c : cases) {
    const auto candidate = parse_ip_address(c.candidate);
    ASSERT_TRUE(candidate.has_value()) << c.candidate;
    EXPECT_EQ(parse_address_mask(*candidate, c.pattern), c.expected)
        << c.candidate << " against " << c.pattern;
  }
}

TEST(NetworkAddress, LocalNetworkAddresses) {
  struct Case {
    const char* address;
    bool local;
  };
  // Most rows stand on either side of a range's edge. 172.16 to 172.31 is local while 172.15 and
  // 172.32 are not; fe80 to febf is local while fec0 is not. A mapped address is judged by the
  // IPv4 address inside it.
  const std::vector<Case> cases{
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"127.0.0.1", true},
      {"169.254.3.4", true},
      {"169.253.3.4", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.5", true},
      {"192.169.1.5", false},
      {"0.0.0.0", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"::ffff:192.168.1.5", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.1.5", false}, // IPv4-compatible, not mapped
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    const auto address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_local_network_address(*address), c.local) << c.address;
  }
}

TEST(NetworkAddress, Ipv4MappedIsTheFfffPrefixOfIpv6Only) {
  struct Case {
    const char* address;
    bool mapped;
  };
  // The first ten octets must be zero and the next two ff. The near misses each break one part of
  // that, and the plain IPv4 rows show that the family is looked at too.
  const std::vector<Case> cases{
      {"::ffff:10.0.0.1", true},    // the IPv4 address in the last four octets
      {"::ffff:0.0.0.0", true},     // whatever that address is
      {"::192.168.1.5", false},     // IPv4-compatible
      {"::fffe:10.0.0.1", false},   // one bit off the prefix
      {"1::ffff:10.0.0.1", false},  // a head that is not zero
      {"::ffff:0:10.0.0.1", false}, // the prefix one group early
      {"10.0.0.1", false},          // an IPv4 address itself
      {"0.0.0.0", false},           // its trailing octets all 0
  };
  for (const Case& c : cases) {
    const auto address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_ipv4_mapped(*address), c.mapped) << c.address;
  }
}

} // namespace
} // namespace kestrum
