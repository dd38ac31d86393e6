// Server-name verdicts: which resolutions match, which are reported, and that a verdict
// is reported once until it changes.

#include "service/shared/server_name_check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

IpAddress parsed_ip(std::string_view text) { return parse_ip_address(text).value(); }

std::vector<IpAddress> parsed_ips(std::initializer_list<std::string_view> texts) {
  std::vector<IpAddress> all;
  for (std::string_view text : texts) {
    all.push_back(parsed_ip(text));
  }
  return all;
}

TEST(ServerNameCheckTest, Ipv4VerdictsOfAResolution) {
  struct Case {
    const char* what;
    std::vector<IpAddress> resolved;
    std::optional<IpAddress> external;
    ServerNameIpv4Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"nothing resolved", {}, parsed_ip("203.0.114.1"), ServerNameIpv4Verdict::NoAddress},
      {"only IPv6 resolved", parsed_ips({"2001:db8::1"}), std::nullopt,
       ServerNameIpv4Verdict::NoAddress},
      {"the external address", parsed_ips({"10.0.0.1", "198.18.0.9"}), parsed_ip("198.18.0.9"),
       ServerNameIpv4Verdict::Match},
      {"a private address only", parsed_ips({"192.168.1.10"}), parsed_ip("198.18.0.9"),
       ServerNameIpv4Verdict::Private},
      {"shared address space", parsed_ips({"100.127.0.1"}), std::nullopt,
       ServerNameIpv4Verdict::Private},
      {"above shared address space", parsed_ips({"100.128.0.1"}), parsed_ip("198.18.0.9"),
       ServerNameIpv4Verdict::Mismatch},
      {"public, external unknown", parsed_ips({"100.128.0.1"}), std::nullopt,
       ServerNameIpv4Verdict::ExternalUnknown},
      {"documentation and multicast", parsed_ips({"192.0.2.1", "198.51.100.1", "203.0.113.1",
                                                 "224.0.0.1", "255.255.255.255", "0.0.0.0"}),
       parsed_ip("198.18.0.9"), ServerNameIpv4Verdict::Private},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(distinct_ipv4_addresses("h", c.resolved, c.external).ipv4_verdict, c.verdict);
  }
}

TEST(ServerNameCheckTest, Ipv6PartsOfAResolution) {
  const IpAddress local = parsed_ip("2a01:4f8::5");
  const LocalIpv6Knowledge detected{LocalIpv6Knowledge::Kind::Detected, local};
  const LocalIpv6Knowledge unknown{LocalIpv6Knowledge::Kind::NotDetected, {}};
  const LocalIpv6Knowledge off{LocalIpv6Knowledge::Kind::CheckingOff, {}};
  const std::vector<IpAddress> resolved =
      parsed_ips({"::ffff:10.0.0.1", "2a01:4f8::5", "10.0.0.1", "2a01:4f8::5"});

  auto match = distinct_public_addresses(resolved, detected);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->verdict, ServerNameIpv6Verdict::Match);
  EXPECT_EQ(match->resolved, parsed_ips({"2a01:4f8::5"})) << "mapped and repeated ones left out";
  EXPECT_EQ(distinct_public_addresses(parsed_ips({"2a01:4f8::6"}), detected)->verdict,
            ServerNameIpv6Verdict::Mismatch);
  EXPECT_EQ(distinct_public_addresses(parsed_ips({"10.0.0.1"}), detected)->verdict,
            ServerNameIpv6Verdict::NoAaaa);
  EXPECT_EQ(distinct_public_addresses(resolved, unknown)->verdict, ServerNameIpv6Verdict::Stale);
  EXPECT_FALSE(distinct_public_addresses(parsed_ips({"10.0.0.1"}), unknown).has_value());
  EXPECT_FALSE(distinct_public_addresses(resolved, off).has_value());
}

TEST(ServerNameCheckTest, EachVerdictIsReportedOnceAndAgainOnlyAfterAChange) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[&](std::string_view line) { lines.emplace_back(line); }};
  ServerNameCheckService check;

  const ServerNameCheckResult private_only =
      distinct_ipv4_addresses("nap.example", parsed_ips({"192.168.1.10", "192.168.1.10"}),
                              std::nullopt);
  EXPECT_TRUE(check.check_server_name(private_only));
  EXPECT_FALSE(check.check_server_name(private_only));

  ServerNameCheckResult mismatch =
      distinct_ipv4_addresses("nap.example", parsed_ips({"198.18.0.7"}), parsed_ip("198.18.0.9"));
  mismatch.ipv6 = distinct_public_addresses(parsed_ips({"2a01:4f8::5"}),
                                            {LocalIpv6Knowledge::Kind::NotDetected, {}});
  EXPECT_TRUE(check.check_server_name(mismatch));
  EXPECT_FALSE(check.check_server_name(mismatch));

  // A result without an IPv6 part clears that verdict; a match writes nothing.
  ServerNameCheckResult matched =
      distinct_ipv4_addresses("nap.example", parsed_ips({"198.18.0.9"}), parsed_ip("198.18.0.9"));
  EXPECT_FALSE(check.check_server_name(matched));
  EXPECT_TRUE(check.check_server_name(mismatch));

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_SERVER_NAME_MISMATCH host=nap.example verdict=private "
                       "resolved=192.168.1.10 external=none\n",
                       "KESTRUM_SERVER_NAME_IPV6_MISMATCH host=nap.example verdict=stale "
                       "resolved6=2a01:4f8::5 address6=none\n",
                       "KESTRUM_SERVER_NAME_MISMATCH host=nap.example verdict=mismatch "
                       "resolved=198.18.0.7 external=198.18.0.9\n",
                       "KESTRUM_SERVER_NAME_IPV6_MISMATCH host=nap.example verdict=stale "
                       "resolved6=2a01:4f8::5 address6=none\n",
                       "KESTRUM_SERVER_NAME_MISMATCH host=nap.example verdict=mismatch "
                       "resolved=198.18.0.7 external=198.18.0.9\n",
                   }));
}

} // namespace
} // namespace kestrum
