#include "dyndns/external_address_checks.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::CapturedLines;

// Answers the IPv4 echo and the IPv6 echo from the test's current script.
class AddressEchoTransport final : public SkerrowTransport {
public:
  std::optional<ProviderReply> send(const ProviderRequest& request) const override {
    ++sent;
    const bool ipv6 = request.family == ProviderRequest::Family::Ipv6Only;
    EXPECT_EQ(request.url, ipv6 ? "https://ipv6-check.skerrow.net/api/ip" : "https://api.skerrow.net/api/ip");
    EXPECT_EQ(request.header("User-Agent"), "KESTRUM/1.3.20");
    EXPECT_FALSE(request.header("Authorization"));
    return answer;
  }
  std::optional<ProviderReply> answer;
  mutable int sent = 0;
};

ProviderReply echo_ok(std::string body) { return ProviderReply{std::nullopt, 200, std::move(body)}; }

IpAddress echo_v4(std::string_view text) { return *parse_ipv4_address(text); }

class ExternalIpv4Check : public ::testing::Test {
protected:
  std::optional<IpAddress> pass(std::optional<ProviderReply> answer) {
    transport_.answer = std::move(answer);
    return check_external_ipv4(detected_, transport_, SkerrowOrigins{});
  }

  DetectedExternalAddress detected_;
  AddressEchoTransport transport_;
};

TEST_F(ExternalIpv4Check, ReportsANewAddressOnce) {
  const CapturedLines captured;
  EXPECT_FALSE(pass(echo_ok(" 8.8.8.8 \r\n")));
  EXPECT_FALSE(pass(echo_ok("8.8.8.8")));
  EXPECT_EQ(captured.without_line_ends(), std::vector<std::string>{
                                "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=8.8.8.8 source=ip-lookup"});
  EXPECT_EQ(detected_.reported_address->load(), echo_v4("8.8.8.8").v4_number());
  EXPECT_EQ(detected_.lookup_status.load(), 1);
  EXPECT_EQ(detected_.reported_source.load(), 1);
}

TEST_F(ExternalIpv4Check, FailuresKeepTheLastAddress) {
  struct Case {
    std::optional<ProviderReply> answer;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unreachable"},
      {ProviderReply{std::nullopt, 503, "8.8.8.8"}, "status-503"},
      {echo_ok("203.0.113.7"), "unusable"},
      {echo_ok("100.64.0.1"), "unusable"},
      {echo_ok("10.1.2.3"), "unusable"},
      {echo_ok("8.8.8.8.8"), "unusable"},
      {echo_ok("not an address"), "unusable"},
  };
  for (const Case& c : cases) {
    const CapturedLines captured;
    EXPECT_FALSE(pass(c.answer));
    EXPECT_EQ(captured.without_line_ends(), std::vector<std::string>{fmt::format(
                                  "KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason={} keeping=none", c.reason)});
    EXPECT_EQ(detected_.lookup_status.load(), 2);
  }
  (void)pass(echo_ok("8.8.4.4"));
  const CapturedLines captured;
  (void)pass(std::nullopt);
  EXPECT_EQ(captured.without_line_ends(), std::vector<std::string>{
                                "KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable keeping=8.8.4.4"});
}

TEST_F(ExternalIpv4Check, TheRouterStandsInWhileTheLookupFails) {
  // Reported while lookups succeed: only kept.
  (void)pass(echo_ok("8.8.8.8"));
  EXPECT_FALSE(record_upnp_external_address(detected_, echo_v4("9.9.9.9")));
  EXPECT_EQ(detected_.reported_address->load(), echo_v4("8.8.8.8").v4_number());
  // A private router address (double NAT) changes nothing.
  EXPECT_FALSE(record_upnp_external_address(detected_, echo_v4("192.168.1.20")));
  EXPECT_EQ(detected_.upnp_candidate.load(), echo_v4("9.9.9.9").v4_number());

  {
    const CapturedLines captured;
    EXPECT_EQ(pass(std::nullopt), echo_v4("9.9.9.9"));
    EXPECT_EQ(captured.without_line_ends(),
              (std::vector<std::string>{
                  "KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable keeping=8.8.8.8",
                  "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=9.9.9.9 source=upnp"}));
  }
  {
    // Further failures with the same router address: only the unresolved line.
    const CapturedLines captured;
    EXPECT_FALSE(pass(std::nullopt));
    EXPECT_EQ(captured.lines.size(), 1U);
  }
  {
    // The lookup returns the router's address: no line, but the source is the lookup
    // again, so the next fallback reports the router once more.
    const CapturedLines captured;
    (void)pass(echo_ok("9.9.9.9"));
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_EQ(detected_.reported_source.load(), 1);
    EXPECT_EQ(pass(std::nullopt), echo_v4("9.9.9.9"));
  }
  // While lookups fail, a new router address is reported at once.
  EXPECT_EQ(record_upnp_external_address(detected_, echo_v4("1.1.1.1")), echo_v4("1.1.1.1"));
  EXPECT_FALSE(record_upnp_external_address(detected_, echo_v4("1.1.1.1")));
}

TEST(ExternalAddressProbe, OfflineFallsBackToTheRouterAndSeesNoRoute) {
  const auto detected = std::make_shared<DetectedExternalAddress>();
  const auto local = LocalIpv6::with_source(std::make_shared<SystemLocalIpv6Source>());
  const auto probe = make_external_address_probe(std::make_shared<OfflineSkerrowTransport>(),
                                                 SkerrowOrigins{}, detected, local);
  detected->upnp_candidate.store(echo_v4("8.8.8.8").v4_number());
  const CapturedLines captured;
  const ExternalIpv4Detection detection =
      probe(std::vector<IpAddress>{*parse_ip_address("2400:cb00::1")});
  EXPECT_TRUE(detection.from_router);
  EXPECT_EQ(detection.address, echo_v4("8.8.8.8"));
  EXPECT_EQ(local->observed().kind, ObservedIpv6::Kind::NoRoute);
  EXPECT_EQ(captured.without_line_ends()[0],
            "KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable keeping=none");
  // Without listener addresses the IPv6 check is skipped.
  const auto other_local = LocalIpv6::with_source(std::make_shared<SystemLocalIpv6Source>());
  (void)make_external_address_probe(std::make_shared<OfflineSkerrowTransport>(), SkerrowOrigins{},
                                    detected, other_local)(std::nullopt);
  EXPECT_EQ(other_local->observed().kind, ObservedIpv6::Kind::NotYet);
}

class UnlistedIpv6Source final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override { return std::nullopt; }
};

TEST(ExternalIpv6Check, OnlyAGlobalAnswerReachesTheMonitor) {
  struct Case {
    std::optional<ProviderReply> answer;
    std::optional<std::string> line; // none: the monitor got it
    ObservedIpv6::Kind observed;
  };
  const std::vector<Case> cases = {
      {echo_ok(" 2400:cb00::1\n"), std::nullopt, ObservedIpv6::Kind::Observed},
      {echo_ok("3fff:1000::1"), std::nullopt, ObservedIpv6::Kind::Observed},
      {std::nullopt, std::nullopt, ObservedIpv6::Kind::NoRoute},
      {ProviderReply{std::nullopt, 404, ""}, "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Status(404)",
       ObservedIpv6::Kind::NotYet},
      {echo_ok("2001:db8::1"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
      {echo_ok("2002:c000:204::1"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
      {echo_ok("3fff:fff::1"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
      {echo_ok("fe80::1"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
      {echo_ok("2001:0:4136:e378::1"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
      {echo_ok("8.8.8.8"), "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Unusable", ObservedIpv6::Kind::NotYet},
  };
  const std::vector<IpAddress> listeners{*parse_ip_address("2400:cb00::1")};
  for (const Case& c : cases) {
    AddressEchoTransport transport;
    transport.answer = c.answer;
    const auto local = LocalIpv6::with_source(std::make_shared<UnlistedIpv6Source>());
    const CapturedLines captured;
    check_external_ipv6(*local, listeners, transport, SkerrowOrigins{});
    const std::string label = c.answer ? c.answer->body : "no answer";
    if (c.line) {
      const std::vector<std::string> lines = captured.without_line_ends();
      EXPECT_NE(std::ranges::find(lines, *c.line), lines.end()) << label;
    }
    EXPECT_EQ(local->observed().kind, c.observed) << label;
  }
  // A host whose addresses cannot be listed is not asked about.
  AddressEchoTransport transport;
  const auto unlisted = LocalIpv6::with_source(std::make_shared<UnlistedIpv6Source>());
  check_external_ipv6(*unlisted, std::vector<IpAddress>{*parse_ip_address("::")}, transport,
                      SkerrowOrigins{});
  EXPECT_EQ(transport.sent, 0);
}

} // namespace
} // namespace kestrum
