/*
 * Checks that only globally routable dotted IPv4 addresses are accepted, with white space around
 * them ignored.
 */
#include <gtest/gtest.h>

#include "core/public_ipv4.hpp"

namespace kestrum {
namespace public_ipv4_test {
namespace {

TEST(PublicIpv4Rule, OnlyPublicDottedAddressesRead) {
  struct Case {
    const char* text;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {" 93.184.216.34\n", true}, {"0.0.0.0", false},
      {"255.255.255.255", false}, {"10.1.2.3", false},        {"127.0.0.1", false},
      {"169.254.1.1", false},     {"172.16.0.1", false},      {"172.32.0.1", true},
      {"192.168.1.1", false},     {"100.64.0.1", false},      {"100.128.0.1", true},
      {"192.0.2.1", false},       {"198.51.100.7", false},    {"203.0.113.9", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},       {"223.255.255.255", true},
      {"::1", false},             {"1.2.3", false},           {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_public_ipv4(c.text).has_value(), c.is_public) << c.text;
  }
  // The trimmed text must give the same value as the plain reader, not merely some value.
  EXPECT_EQ(parse_public_ipv4(" 8.8.4.4 "), parse_ipv4_address("8.8.4.4"));
}

} // namespace
} // namespace public_ipv4_test
} // namespace kestrum
