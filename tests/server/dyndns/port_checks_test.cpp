#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/port_checks.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::testing {
namespace port_checks_test {
namespace {

using R = PortReachability;
using Script = std::vector<ScriptedAnswer>;

// A limiter whose clock the test moves.
struct SteppedLimiter {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  PortCheckLimiter limiter{[this] { return now; }};
};

struct PortCheckBench {
  explicit PortCheckBench(std::vector<ScriptedAnswer> script) : provider(std::move(script)) {}

  PortReachabilities verify(std::vector<std::uint16_t> ports) {
    return verify_ports(transport, origins(), stepped.limiter, ports, detected);
  }
  SkerrowOrigins origins() const { return {provider.origin(), provider.origin()}; }
  std::vector<std::uint16_t> ports_sent() const {
    std::vector<std::uint16_t> ports;
    for (const auto& request : provider.requests()) {
      ports.push_back(static_cast<std::uint16_t>(std::stoi(request.body.substr(8))));
    }
    return ports;
  }

  FakeSkerrowProvider provider;
  OnlineSkerrowTransport transport;
  SteppedLimiter stepped;
  DetectedExternalAddress detected;
};

std::string open_reply(int port, std::string_view ip = "") {
  return ip.empty() ? fmt::format(R"({{"port":{},"result":"open"}})", port)
                    : fmt::format(R"({{"port":{},"result":"open","ip":"{}"}})", port, ip);
}

TEST(PortCheckLoop, ChecksDistinctPortsWithinTheLimits) {
  {
    PortCheckBench bench(Script{{200, open_reply(8888)}, {200, open_reply(6699)}});
    EXPECT_EQ(bench.verify({8888, 0, 8888, 6699}),
              (PortReachabilities{{8888, R::Reachable}, {6699, R::Reachable}}));
    EXPECT_EQ(bench.ports_sent(), (std::vector<std::uint16_t>{8888, 6699}));
    const auto first = bench.provider.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/api/port-check");
    EXPECT_EQ(first.body, R"({"port":8888})");
  }
  {
    // Past the fifth port nothing is checked, whatever room the limiter has.
    PortCheckBench bench(Script{{200, R"({"port":1,"result":"closed"})"}});
    const auto results = bench.verify({1, 1, 1, 1, 1, 1, 1}); // one distinct port
    EXPECT_EQ(results, (PortReachabilities{{1, R::Closed}}));
    PortCheckBench seven(Script{{200, "{}"}});
    const auto many = seven.verify({1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(many.size(), 7u);
    EXPECT_EQ(many[4].second, R::ProbeFailed);
    EXPECT_EQ(many[5], (std::pair<std::uint16_t, R>{6, R::NotChecked}));
    EXPECT_EQ(many[6], (std::pair<std::uint16_t, R>{7, R::NotChecked}));
    EXPECT_EQ(seven.provider.requests().size(), 5u);
  }
  {
    // Nine checks in the window leave one slot: checked, refused, then not checked.
    PortCheckBench bench(Script{{200, open_reply(10)}});
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(bench.stepped.limiter.try_acquire());
    }
    EXPECT_EQ(bench.verify({10, 11, 12}),
              (PortReachabilities{{10, R::Reachable}, {11, R::RateLimited}, {12, R::NotChecked}}));
    EXPECT_EQ(bench.provider.requests().size(), 1u);
  }
}

TEST(PortCheckLoop, A429EmptiesTheWindow) {
  {
    PortCheckBench bench(Script{{429}});
    EXPECT_EQ(bench.verify({1, 2, 3}),
              (PortReachabilities{{1, R::RateLimited}, {2, R::NotChecked}, {3, R::NotChecked}}));
    bench.stepped.now += std::chrono::seconds(599);
    EXPECT_FALSE(bench.stepped.limiter.try_acquire());
    bench.stepped.now += std::chrono::seconds(1);
    EXPECT_TRUE(bench.stepped.limiter.try_acquire());
  }
  {
    // Four checks eight minutes before the 429: checks resume two minutes after it.
    SteppedLimiter stepped;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(stepped.limiter.try_acquire());
    }
    stepped.now += std::chrono::minutes(8);
    stepped.limiter.exhaust();
    stepped.now += std::chrono::seconds(119);
    EXPECT_FALSE(stepped.limiter.try_acquire());
    stepped.now += std::chrono::seconds(1);
    EXPECT_TRUE(stepped.limiter.try_acquire());
  }
}

TEST(PortCheckAnswers, ClassifiesAndRecordsThePublicAddress) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    R result;
    std::uint32_t recorded; // 0: nothing recorded
    std::vector<std::string> lines;
  };
  const std::uint32_t public_address = 0x5DB8D822; // 93.184.216.34
  const Case cases[] = {
      {"documentation address", {200, open_reply(8888, "203.0.113.9")}, R::Reachable, 0, {}},
      {"public address",
       {200, open_reply(8888, " 93.184.216.34 ")},
       R::Reachable,
       public_address,
       {"KESTRUM_EXTERNAL_ADDRESS_DETECTED address=93.184.216.34 source=port-check\n"}},
      {"another port", {200, open_reply(8889, "93.184.216.34")}, R::ProbeFailed, 0, {}},
      {"capital result",
       {200, R"({"port":8888,"result":"OPEN","ip":"93.184.216.34"})"},
       R::ProbeFailed,
       public_address,
       {"KESTRUM_EXTERNAL_ADDRESS_DETECTED address=93.184.216.34 source=port-check\n"}},
      {"timeout", {200, R"({"port":8888,"result":"timeout","ip":null})"}, R::Timeout, 0, {}},
      {"maintenance",
       {503, R"({"error":"maintenance"})"},
       R::ProbeFailed,
       0,
       {"KESTRUM_PORT_VERIFICATION_DEGRADED port=8888 status=503\n"}},
      {"unreadable",
       {200, R"({"port":8888,"result":"open"} x)"},
       R::ProbeFailed,
       0,
       {"KESTRUM_PORT_VERIFICATION_DEGRADED port=8888 status=200 body=unreadable\n"}},
      {"rate limited", {429}, R::RateLimited, 0, {}},
  };
  for (const Case& c : cases) {
    PortCheckBench bench(Script{c.answer});
    CapturedLines lines;
    EXPECT_EQ(verify_port(bench.transport, bench.origins(), 8888, bench.detected), c.result)
        << c.name;
    EXPECT_EQ(bench.detected.reported_address->load(), c.recorded) << c.name;
    EXPECT_EQ(lines.lines, c.lines) << c.name;
    if (c.recorded != 0) {
      EXPECT_EQ(bench.detected.reported_source.load(), kExternalAddressFromProvider);
      // The same address again is no news.
      CapturedLines again;
      (void)verify_port(bench.transport, bench.origins(), 8888, bench.detected);
      EXPECT_TRUE(again.lines.empty()) << c.name;
    }
  }
}

TEST(PortCheckAnswers, TheIpv6CheckGoesToItsOriginAndRecordsNothing) {
  FakeSkerrowProvider ipv6_provider(std::vector<ScriptedAnswer>{{200, open_reply(8888, "93.184.216.34")}}, true);
  OnlineSkerrowTransport transport;
  const SkerrowOrigins origins{"http://127.0.0.1:9", ipv6_provider.origin()};
  EXPECT_EQ(verify_port_ipv6(transport, origins, 8888), R::Reachable);
  ASSERT_EQ(ipv6_provider.requests().size(), 1u);
  EXPECT_EQ(ipv6_provider.requests()[0].target, "/api/port-check");
}

} // namespace
} // namespace port_checks_test
} // namespace kestrum::testing
