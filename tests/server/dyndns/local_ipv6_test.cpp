// The choice of the host's reachable IPv6 address over a scripted address source.

#include "dyndns/local_ipv6.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/support/login_flow_fixture.hpp"

namespace kestrum {
namespace {

std::array<std::uint8_t, 16> v6_octets(std::string_view text) {
  const std::optional<IpAddress> parsed = parse_ip_address(text);
  EXPECT_TRUE(parsed && parsed->is_v6()) << text;
  return parsed ? parsed->octets : std::array<std::uint8_t, 16>{};
}

IpAddress served_address(std::string_view text) {
  return parse_ip_address(text).value_or(IpAddress{});
}

// A source that answers a set list, or cannot list, and counts its calls.
class ScriptedIpv6Source final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override {
    ++calls;
    return answer;
  }
  std::optional<std::vector<LocalIpv6Candidate>> answer = std::vector<LocalIpv6Candidate>{};
  int calls = 0;
};

LocalIpv6Candidate usable(std::string_view address) {
  LocalIpv6Candidate candidate;
  candidate.address = v6_octets(address);
  candidate.preferred = true;
  candidate.interface_up = true;
  candidate.has_gateway = true;
  candidate.origin = Ipv6AddressOrigin::LinkLayer;
  return candidate;
}

TEST(LocalIpv6Test, SelectionFollowsTheServedAddressesAndTheCandidateOrder) {
  using State = LocalIpv6Status::State;
  auto temporary = usable("2400:1::1");
  temporary.origin = Ipv6AddressOrigin::Random;
  auto manual = usable("2400:1::9");
  manual.origin = Ipv6AddressOrigin::Manual;
  auto no_gateway_low_metric = usable("2400:1::2");
  no_gateway_low_metric.has_gateway = false;
  auto gateway_high_metric = usable("2400:1::8");
  gateway_high_metric.metric = 100;
  auto tunnel = usable("2400:1::3");
  tunnel.tunnel_or_loopback = true;
  auto down = usable("2400:1::4");
  down.interface_up = false;
  auto tentative = usable("2400:1::5");
  tentative.preferred = false;
  auto documentation = usable("2001:db8::1");
  auto teredo = usable("2001:0:1::1");
  auto six_to_four = usable("2002:1::1");
  auto doc_3fff = usable("3fff:fff::1");

  struct Row {
    std::vector<std::string> served;
    std::optional<std::vector<LocalIpv6Candidate>> candidates;
    LocalIpv6Status expected;
    int source_calls;
  };
  const std::vector<Row> rows = {
      {{"0.0.0.0"}, std::vector<LocalIpv6Candidate>{}, {State::NotListening, {}}, 0},
      {{"0.0.0.0", "2400:9::7", "::"}, std::vector<LocalIpv6Candidate>{},
       {State::Available, v6_octets("2400:9::7")}, 0},
      {{"2001:db8::1"}, std::vector<LocalIpv6Candidate>{}, {State::None, {}}, 0},
      {{"::1", "fe80::1"}, std::vector<LocalIpv6Candidate>{}, {State::None, {}}, 0},
      {{"::"}, std::nullopt, {State::Unsupported, {}}, 1},
      {{"::"}, std::vector{temporary}, {State::None, {}}, 1},
      {{"::"},
       std::vector{tunnel, down, tentative, documentation, teredo, six_to_four, doc_3fff},
       {State::None, {}}, 1},
      {{"::"}, std::vector{usable("2400:1::7"), manual}, {State::Available, manual.address}, 1},
      {{"::"}, std::vector{no_gateway_low_metric, gateway_high_metric},
       {State::Available, gateway_high_metric.address}, 1},
      {{"::"}, std::vector{usable("2400:1::b"), usable("2400:1::a"), usable("2400:1::c")},
       {State::Available, v6_octets("2400:1::a")}, 1},
  };
  for (const Row& row : rows) {
    auto source = std::make_shared<ScriptedIpv6Source>();
    source->answer = row.candidates;
    const auto local = LocalIpv6::with_source(source);
    std::vector<IpAddress> served;
    for (const std::string& text : row.served) {
      served.push_back(served_address(text));
    }
    EXPECT_EQ(select_local_ipv6_address(*local, served), row.expected) << row.served.back();
    EXPECT_EQ(local->status(), row.expected);
    EXPECT_EQ(source->calls, row.source_calls) << row.served.back();
  }
}

TEST(LocalIpv6Test, OnlyAChangeAfterTheFirstAnswerWritesALine) {
  testing::LineCapture lines;
  auto source = std::make_shared<ScriptedIpv6Source>();
  const auto local = LocalIpv6::with_source(source);
  EXPECT_FALSE(local->status().has_value());
  const std::vector<IpAddress> wildcard = {served_address("::")};

  source->answer = std::vector{usable("2400:1::a")};
  (void)select_local_ipv6_address(*local, wildcard);
  (void)select_local_ipv6_address(*local, wildcard);
  EXPECT_TRUE(lines.with_event("KESTRUM_LOCAL_IPV6_CHANGED").empty());
  source->answer = std::vector{usable("2400:1::b")};
  (void)select_local_ipv6_address(*local, wildcard);
  source->answer = std::vector<LocalIpv6Candidate>{};
  (void)select_local_ipv6_address(*local, wildcard);
  EXPECT_EQ(lines.with_event("KESTRUM_LOCAL_IPV6_CHANGED"),
            (std::vector<std::string>{
                "KESTRUM_LOCAL_IPV6_CHANGED address6=2400:1::b state=available",
                "KESTRUM_LOCAL_IPV6_CHANGED address6=none state=none"}));
}

TEST(LocalIpv6Test, ObservedAddressesAreToldOnceWhenTheyMatter) {
  testing::LineCapture lines;
  auto source = std::make_shared<ScriptedIpv6Source>();
  const auto local = LocalIpv6::with_source(source);
  const auto seen = [](std::string_view text) {
    return ObservedIpv6{ObservedIpv6::Kind::Observed, v6_octets(text)};
  };
  const ObservedIpv6 no_route{ObservedIpv6::Kind::NoRoute, {}};
  EXPECT_EQ(local->observed().kind, ObservedIpv6::Kind::NotYet);

  // No local address: only a missing route is worth a word.
  record_observed_ipv6(*local, seen("2400:1::9"), "check.example");
  record_observed_ipv6(*local, no_route, "check.example");
  record_observed_ipv6(*local, no_route, "check.example");

  source->answer = std::vector{usable("2400:1::a")};
  (void)select_local_ipv6_address(*local, std::vector{served_address("::")});
  record_observed_ipv6(*local, seen("2400:1::a"), "check.example");
  record_observed_ipv6(*local, seen("2400:1::b"), "check.example");
  record_observed_ipv6(*local, seen("2400:1::b"), "check.example");
  EXPECT_TRUE(local->observed().same_as(seen("2400:1::b")));
  EXPECT_EQ(lines.with_event("KESTRUM_LOCAL_IPV6_NO_ROUTE"),
            std::vector<std::string>{"KESTRUM_LOCAL_IPV6_NO_ROUTE service=check.example"});
  EXPECT_EQ(lines.with_event("KESTRUM_LOCAL_IPV6_MISMATCH"),
            std::vector<std::string>{
                "KESTRUM_LOCAL_IPV6_MISMATCH address6=2400:1::a observed6=2400:1::b"});
}

} // namespace
} // namespace kestrum
