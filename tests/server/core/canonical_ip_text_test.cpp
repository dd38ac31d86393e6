#include "core/canonical_ip_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using K = AccessRuleKind;
using E = AccessRuleValueError;

TEST(CanonicalIpText, ByInput) {
  struct Case {
    std::string input;
    std::expected<CanonicalIpText, AccessRuleValueError> result;
  };
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd'); // 253
  const std::vector<Case> cases{
      {" 10.0.0.1 ", CanonicalIpText{"10.0.0.1", K::Ipv4}},
      {"2001:0DB8:0000::0001", CanonicalIpText{"2001:db8::1", K::Ipv6}},
      {"::ffff:10.0.0.1", CanonicalIpText{"::ffff:10.0.0.1", K::Ipv6}},
      {"10.1.2.3/8", CanonicalIpText{"10.1.2.3/8", K::Cidr}}, // host bits kept
      {"10.0.0.0/+024", CanonicalIpText{"10.0.0.0/24", K::Cidr}},
      {"10.0.0.0 / 16", CanonicalIpText{"10.0.0.0/16", K::Cidr}},
      {"10.0.0.0/0", CanonicalIpText{"10.0.0.0/0", K::Cidr}},
      {"fe80::/64", CanonicalIpText{"fe80::/64", K::Cidr}},
      {"2001:DB8::/128", CanonicalIpText{"2001:db8::/128", K::Cidr}},
      {"10.0.0.0/33", std::unexpected(E::Invalid)},
      {"2001:db8::/129", std::unexpected(E::Invalid)},
      {"10.0.0.0/256", std::unexpected(E::Invalid)},
      {"10.0.0.0/", std::unexpected(E::Invalid)},
      {"10.0.0.0/+", std::unexpected(E::Invalid)},
      {"10.0.0.0/-8", std::unexpected(E::Invalid)},
      {"10.0.0/8", std::unexpected(E::Invalid)},
      {"192.168.0.0/255.255.255.0", CanonicalIpText{"192.168.0.0/24", K::Netmask}},
      {"192.168.0.7/255.255.255.255", CanonicalIpText{"192.168.0.7/32", K::Netmask}},
      {"10.0.0.0/0.0.0.0", CanonicalIpText{"10.0.0.0/0", K::Netmask}},
      {"192.168.0.0/255.0.255.0", std::unexpected(E::Invalid)},
      {"192.168.0.0/0.255.255.255", std::unexpected(E::Invalid)},
      {"2001:db8::/255.255.0.0", std::unexpected(E::Invalid)},
      {"Host-1.Example.Lan", CanonicalIpText{"host-1.example.lan", K::HostName}},
      {"1.2.3.4.example", CanonicalIpText{"1.2.3.4.example", K::HostName}},
      {long_host, CanonicalIpText{long_host, K::HostName}},
      {long_host + "d", std::unexpected(E::Invalid)},
      {std::string(64, 'a') + ".lan", std::unexpected(E::Invalid)},
      {"1.2.3", std::unexpected(E::Invalid)},
      {"host.example.", std::unexpected(E::Invalid)},
      {"host..example", std::unexpected(E::Invalid)},
      {"-host.example", std::unexpected(E::Invalid)},
      {"host-.example", std::unexpected(E::Invalid)},
      {"my_host.example", std::unexpected(E::Invalid)},
      {"+10.0.0.1", std::unexpected(E::Invalid)},
      {"h\u00F6st.example", std::unexpected(E::Invalid)},
      {"", std::unexpected(E::Empty)},
      {" \t\u3000", std::unexpected(E::Empty)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_ip_text(c.input), c.result) << c.input;
  }
}

TEST(CanonicalIpText, KindWordsAndErrorTexts) {
  for (const K kind : {K::HostName, K::Ipv4, K::Ipv6, K::Cidr, K::Netmask}) {
    EXPECT_EQ(parse_access_kind(access_rule_kind_word(kind)), kind);
  }
  EXPECT_EQ(access_rule_kind_word(K::HostName), "hostname");
  EXPECT_EQ(access_rule_kind_word(K::Netmask), "netmask");
  EXPECT_EQ(parse_access_kind("CIDR"), std::nullopt);
  EXPECT_EQ(error_text(E::Empty), "access rule value is required");
  EXPECT_EQ(error_text(E::Invalid), "access rule value is not a valid host, IP, CIDR, or netmask");
  EXPECT_EQ(error_debug(E::Invalid), "Invalid");
}

} // namespace
} // namespace kestrum
