/*
 * Checks how the text of an access rule is brought to one canonical form and sorted into a kind:
 * host name, IPv4, IPv6, CIDR or netmask. The main test runs a table of inputs through
 * canonical_ip_text and compares text and kind together, or the error. The other test covers the
 * words for the kinds and the error texts.
 */
#include "core/canonical_ip_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using RuleKind = AccessRuleKind;
using RuleValueError = AccessRuleValueError;

TEST(CanonicalIpText, ByInput) {
  struct Case {
    std::string input;
    std::expected<CanonicalIpText, AccessRuleValueError> result;
  };
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host name accepted. One more "d"
  // makes the last label 62 long, still within the label limit of 63, so only the total length can
  // refuse it.
  const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd'); // 253
  const std::vector<Case> cases{
      {" 10.0.0.1 ", CanonicalIpText{"10.0.0.1", RuleKind::Ipv4}},
      {"2001:0DB8:0000::0001", CanonicalIpText{"2001:db8::1", RuleKind::Ipv6}},
      {"::ffff:10.0.0.1", CanonicalIpText{"::ffff:10.0.0.1", RuleKind::Ipv6}},
      {"10.1.2.3/8", CanonicalIpText{"10.1.2.3/8", RuleKind::Cidr}}, // host bits kept
      {"10.0.0.0/+024", CanonicalIpText{"10.0.0.0/24", RuleKind::Cidr}},
      {"10.0.0.0 / 16", CanonicalIpText{"10.0.0.0/16", RuleKind::Cidr}},
      {"10.0.0.0/0", CanonicalIpText{"10.0.0.0/0", RuleKind::Cidr}},
      {"fe80::/64", CanonicalIpText{"fe80::/64", RuleKind::Cidr}},
      {"2001:DB8::/128", CanonicalIpText{"2001:db8::/128", RuleKind::Cidr}},
      {"10.0.0.0/33", std::unexpected(RuleValueError::Invalid)},
      {"2001:db8::/129", std::unexpected(RuleValueError::Invalid)},
      {"10.0.0.0/256", std::unexpected(RuleValueError::Invalid)},
      {"10.0.0.0/", std::unexpected(RuleValueError::Invalid)},
      {"10.0.0.0/+", std::unexpected(RuleValueError::Invalid)},
      {"10.0.0.0/-8", std::unexpected(RuleValueError::Invalid)},
      {"10.0.0/8", std::unexpected(RuleValueError::Invalid)},
      {"192.168.0.0/255.255.255.0", CanonicalIpText{"192.168.0.0/24", RuleKind::Netmask}},
      {"192.168.0.7/255.255.255.255", CanonicalIpText{"192.168.0.7/32", RuleKind::Netmask}},
      {"10.0.0.0/0.0.0.0", CanonicalIpText{"10.0.0.0/0", RuleKind::Netmask}},
      {"192.168.0.0/255.0.255.0", std::unexpected(RuleValueError::Invalid)},
      {"192.168.0.0/0.255.255.255", std::unexpected(RuleValueError::Invalid)},
      {"2001:db8::/255.255.0.0", std::unexpected(RuleValueError::Invalid)},
      {"Host-1.Example.Lan", CanonicalIpText{"host-1.example.lan", RuleKind::HostName}},
      {"1.2.3.4.example", CanonicalIpText{"1.2.3.4.example", RuleKind::HostName}},
      {long_host, CanonicalIpText{long_host, RuleKind::HostName}},
      {long_host + "d", std::unexpected(RuleValueError::Invalid)},
      {std::string(64, 'a') + ".lan", std::unexpected(RuleValueError::Invalid)},
      {"1.2.3", std::unexpected(RuleValueError::Invalid)},
      {"host.example.", std::unexpected(RuleValueError::Invalid)},
      {"host..example", std::unexpected(RuleValueError::Invalid)},
      {"-host.example", std::unexpected(RuleValueError::Invalid)},
      {"host-.example", std::unexpected(RuleValueError::Invalid)},
      {"my_host.example", std::unexpected(RuleValueError::Invalid)},
      {"+10.0.0.1", std::unexpected(RuleValueError::Invalid)},
      {"h\u00F6st.example", std::unexpected(RuleValueError::Invalid)},
      {"", std::unexpected(RuleValueError::Empty)},
      {" \t\u3000", std::unexpected(RuleValueError::Empty)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_ip_text(c.input), c.result) << c.input;
  }
}

TEST(CanonicalIpText, KindWordsAndErrorTexts) {
  for (const RuleKind kind :
       {RuleKind::HostName, RuleKind::Ipv4, RuleKind::Ipv6, RuleKind::Cidr, RuleKind::Netmask}) {
    // Each kind must survive the trip to its word and back, so a new kind needs an entry in both
    // directions and in this list.
    EXPECT_EQ(parse_access_kind(access_rule_kind_word(kind)), kind);
  }
  EXPECT_EQ(access_rule_kind_word(RuleKind::HostName), "hostname");
  EXPECT_EQ(access_rule_kind_word(RuleKind::Netmask), "netmask");
  // The words are matched by exact letter case.
  EXPECT_EQ(parse_access_kind("CIDR"), std::nullopt);
  EXPECT_EQ(error_text(RuleValueError::Empty), "access rule value is required");
  EXPECT_EQ(error_text(RuleValueError::Invalid),
            "access rule value is not a valid host, IP, CIDR, or netmask");
  EXPECT_EQ(error_debug(RuleValueError::Invalid), "Invalid");
}

} // namespace
} // namespace kestrum
