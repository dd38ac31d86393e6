// The port verification and the UPnP run over a real link whose port checks go to a
// loopback provider, with the checks' limiter on a test clock, and a scripted router in
// memory for the UPnP run.

#include "admin/settings/port_verification_routes.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dyndns/detected_external_address.hpp"
#include "dyndns/port_check_limiter.hpp"
#include "dyndns/provider_transport.hpp"
#include "dyndns/skerrow_link.hpp"
#include "dyndns/upnp_gateway.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/dyndns/fake_skerrow_provider.hpp"
#include "server/support/captured_lines.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum::testing {
namespace {

constexpr std::string_view kSeenAddress = "93.184.216.34";

// The port a check asks about, from its body {"port":n}.
std::uint16_t asked_port(const ReceivedRequest& request) {
  const std::size_t at = request.body.find(':');
  return static_cast<std::uint16_t>(std::stoul(request.body.substr(at + 1)));
}

// A router in memory: one gateway found by the first search, with scripted answers per
// action (the last one repeats).
class ScriptedRunRouter final : public upnp::SsdpSearch, public upnp::UpnpHttp {
public:
  std::vector<std::string> search(const std::string&) override {
    ++searches;
    return present ? std::vector<std::string>{"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n"}
                   : std::vector<std::string>{};
  }
  std::optional<std::string> get_text(const std::string&) override {
    return "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
           "</serviceType><controlURL>/ctl</controlURL></service></root>";
  }
  std::optional<upnp::SoapReply> post_soap(const std::string&, const upnp::SoapRequest& request) override {
    const std::string action = request.action.substr(request.action.find('#') + 1);
    const std::string name = action.substr(0, action.size() - 1);
    posted.push_back(name + " " + request.body);
    std::deque<upnp::SoapReply>& script = answers[name];
    upnp::SoapReply reply = script.front();
    if (script.size() > 1) {
      script.pop_front();
    }
    return reply;
  }

  static upnp::SoapReply fault(std::string_view code) {
    return {500, fmt::format("<s:Fault><errorCode>{}</errorCode></s:Fault>", code)};
  }
  static upnp::SoapReply address(std::string_view text) {
    return {200, fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", text)};
  }

  bool present = true;
  int searches = 0;
  std::map<std::string, std::deque<upnp::SoapReply>> answers{
      {"AddPortMapping", {{200, "<ok/>"}}},
      {"GetExternalIPAddress", {address(kSeenAddress)}},
  };
  std::vector<std::string> posted;
};

class PortVerificationRoutesTest : public testing::SettingsRouteFixture {
protected:
  PortVerificationRoutesTest() {
    link_ = std::make_shared<SkerrowLink>(
        db_.database(), std::make_shared<OnlineSkerrowTransport>(),
        SkerrowOrigins{provider_.origin(), provider_.origin()}, io_.get_executor(),
        SkerrowLinkServices{std::make_shared<PortCheckLimiter>([this] { return now(); }), detected_, {}});
    services_.skerrow_link = link_;
    services_.detected_external_address = detected_;
  }

  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
           std::chrono::seconds(elapsed_.load());
  }

  // Answers every port check "open" with the address seen, but for the ports scripted.
  ScriptedAnswer answer(const ReceivedRequest& request) {
    const std::uint16_t port = asked_port(request);
    const std::lock_guard lock(mutex_);
    if (const auto found = scripted_.find(port); found != scripted_.end()) {
      return found->second;
    }
    return {200, fmt::format(R"({{"port":{},"result":"open","ip":"{}"}})", port, kSeenAddress)};
  }

  void script(std::uint16_t port, ScriptedAnswer reply) {
    const std::lock_guard lock(mutex_);
    scripted_.insert_or_assign(port, std::move(reply));
  }

  AdminResponse verify(std::string body) {
    return call(port_verification_routes(PortVerificationRouteState{&pool_, runner_}),
                SettingsCall("POST", "/api/v1/admin/port-verification", std::move(body)));
  }

  AdminResponse upnp_run() {
    return call(port_verification_routes(PortVerificationRouteState{&pool_, runner_}),
                SettingsCall("POST", "/api/v1/admin/settings/upnp/run"));
  }

  // The ports the provider was asked about, in order.
  std::vector<std::uint16_t> checked() const {
    std::vector<std::uint16_t> ports;
    for (const ReceivedRequest& request : provider_.requests()) {
      EXPECT_EQ(request.target, "/api/port-check");
      ports.push_back(asked_port(request));
    }
    return ports;
  }

  void change_runtime(const std::function<void(OpenNapRuntimeSettings&)>& change) {
    OpenNapSettings settings = load_open_nap_settings(db_.database()).value();
    change(settings.runtime);
    ASSERT_TRUE(apply_open_nap_settings(*control_, settings.revision, settings, "test").has_value());
  }

  void listen_on(const std::vector<std::uint16_t>& ports) {
    change_runtime([&ports](OpenNapRuntimeSettings& runtime) {
      runtime.endpoints.clear();
      for (const std::uint16_t port : ports) {
        runtime.endpoints.push_back({parse_ip_address("0.0.0.0").value(), port});
      }
    });
  }

  // The UPnP run through `router` and the link's real port checks.
  void route_through(ScriptedRunRouter& router) {
    runner_ = [this, &router](SkerrowLink& link, std::span<const std::uint16_t> ports) {
      ++runs_;
      const upnp::PortChecker checker = [&link](std::span<const std::uint16_t> checked_ports) {
        return upnp::verify_upnp_ports(link, checked_ports);
      };
      return upnp::map_and_verify_ports(
          router, router, ports, checker,
          [](const IpAddress&) { return parse_ip_address("192.168.1.20"); });
    };
  }

  std::mutex mutex_;
  std::map<std::uint16_t, ScriptedAnswer> scripted_;
  FakeSkerrowProvider provider_{[this](const ReceivedRequest& request) { return answer(request); }};
  std::atomic<std::int64_t> elapsed_{0};
  std::shared_ptr<DetectedExternalAddress> detected_ = std::make_shared<DetectedExternalAddress>();
  std::shared_ptr<SkerrowLink> link_;
  UpnpRunner runner_;
  std::atomic<int> runs_{0};
};

std::string results_of(const std::vector<std::pair<std::uint16_t, std::string_view>>& results) {
  std::string out = fmt::format(R"({{"service":"{}","results":[)", kSkerrowProviderOrigin);
  for (std::size_t i = 0; i < results.size(); ++i) {
    out += fmt::format(R"({}{{"port":{},"result":"{}"}})", i == 0 ? "" : ",", results[i].first,
                       results[i].second);
  }
  return out + "]}";
}

TEST_F(PortVerificationRoutesTest, TheRequestsPortsAreCheckedAtMostFiveAndEachOnce) {
  testing::CapturedLines lines;
  AdminResponse answer = verify(R"({"ports":[8888,8888,0,6699]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, results_of({{8888, "reachable"}, {6699, "reachable"}}));
  EXPECT_EQ(checked(), (std::vector<std::uint16_t>{8888, 6699}));
  // The address the provider saw: recorded once, with one line.
  EXPECT_EQ(detected_->reported_address->load(), parse_ip_address(kSeenAddress)->v4_number());
  EXPECT_EQ(detected_->reported_source.load(), kExternalAddressFromProvider);
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=93.184.216.34 source=port-check\n");

  script(3, {200, R"({"port":3,"result":"closed"})"});
  script(4, {200, R"({"port":4,"result":"timeout"})"});
  script(5, {200, R"({"port":9,"result":"open"})"});
  answer = verify(R"({"ports":[1,2,3,4,5,6,7]})");
  EXPECT_EQ(answer.body, results_of({{1, "reachable"},
                                     {2, "reachable"},
                                     {3, "closed"},
                                     {4, "timeout"},
                                     {5, "probe_failed"},
                                     {6, "not_checked"},
                                     {7, "not_checked"}}));
  EXPECT_EQ(checked().size(), 7u);
}

TEST_F(PortVerificationRoutesTest, TheProcessWideLimitAndTheProvidersRateLimit) {
  ASSERT_EQ(verify(R"({"ports":[1,2,3,4,5]})").status, 200);
  ASSERT_EQ(verify(R"({"ports":[6,7,8,9,10]})").status, 200);
  // The eleventh check in 600 s.
  EXPECT_EQ(verify(R"({"ports":[11,12]})").body, results_of({{11, "rate_limited"}, {12, "not_checked"}}));
  EXPECT_EQ(checked().size(), 10u);
  elapsed_ = 600;
  EXPECT_EQ(verify(R"({"ports":[11]})").body, results_of({{11, "reachable"}}));

  // The provider's 429: that port rate limited, the rest not checked, and nothing asked
  // for the next 600 s.
  elapsed_ = 1200;
  script(20, {429, R"({"error":"rate_limited"})"});
  EXPECT_EQ(verify(R"({"ports":[20,21]})").body, results_of({{20, "rate_limited"}, {21, "not_checked"}}));
  const std::size_t asked = checked().size();
  elapsed_ = 1799;
  EXPECT_EQ(verify(R"({"ports":[22,23]})").body, results_of({{22, "rate_limited"}, {23, "not_checked"}}));
  EXPECT_EQ(checked().size(), asked);
  elapsed_ = 1800;
  EXPECT_EQ(verify(R"({"ports":[22]})").body, results_of({{22, "reachable"}}));
}

TEST_F(PortVerificationRoutesTest, UnusableAnswersAreProbeFailedWithTheirLines) {
  struct Case {
    ScriptedAnswer reply;
    std::string line; // empty: none
  };
  const std::vector<Case> cases{
      {{200, "not json"}, "KESTRUM_PORT_VERIFICATION_DEGRADED port=7000 status=200 body=unreadable\n"},
      {{500, "{}"}, "KESTRUM_PORT_VERIFICATION_DEGRADED port=7000 status=500\n"},
      {{200, R"({"port":7000,"result":"OPEN"})"}, ""},
  };
  for (const Case& c : cases) {
    script(7000, c.reply);
    testing::CapturedLines lines;
    EXPECT_EQ(verify(R"({"ports":[7000]})").body, results_of({{7000, "probe_failed"}}));
    EXPECT_EQ(lines.lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

TEST_F(PortVerificationRoutesTest, WithoutPortsTheListenerAndRedirectPorts) {
  listen_on({8888, 6699});
  db_.exec("UPDATE server_link_settings SET redirect_enabled = 1, meta_ports = '8875' WHERE id = 1");
  ASSERT_EQ(verify("{}").status, 200);
  EXPECT_EQ(checked(), (std::vector<std::uint16_t>{8888, 6699, 8875}));
  db_.exec("UPDATE server_link_settings SET redirect_enabled = 0 WHERE id = 1");
  ASSERT_EQ(verify(R"({"ports":[]})").status, 200);
  // An unreadable link settings row leaves the redirect ports out.
  db_.exec("DELETE FROM server_link_settings");
  ASSERT_EQ(verify("{}").status, 200);
  EXPECT_EQ(checked(), (std::vector<std::uint16_t>{8888, 6699, 8875, 8888, 6699, 8888, 6699}));

  LinkRuntimeSettings links;
  links.redirect_enabled = true;
  links.meta_ports = {8888, 8875};
  OpenNapRuntimeSettings runtime = load_open_nap_settings(db_.database()).value().runtime;
  EXPECT_EQ(default_verification_ports(runtime, &links),
            (std::vector<std::uint16_t>{8888, 6699, 8888, 8875}));
}

TEST_F(PortVerificationRoutesTest, RefusalsBeforeAnyCheck) {
  SettingsCall anonymous("POST", "/api/v1/admin/port-verification", "{}");
  anonymous.admin.reset();
  AdminResponse answer = call(port_verification_routes(PortVerificationRouteState{&pool_, {}}), anonymous);
  EXPECT_EQ(answer.status, 401);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(verify(R"({"ports":[70000]})").status, 422);
  EXPECT_EQ(verify(R"({"port":[1]})").status, 422);
  break_settings();
  EXPECT_EQ(verify("{}").body, R"({"error":"port_verification_unavailable"})");
  EXPECT_EQ(upnp_run().body, R"({"error":"upnp_settings_unavailable"})");
  EXPECT_TRUE(provider_.requests().empty());
  for (const char* service : {"link", "detected"}) {
    services_.skerrow_link = std::string_view(service) == "link" ? nullptr : link_;
    services_.detected_external_address = std::string_view(service) == "link" ? detected_ : nullptr;
    EXPECT_EQ(verify("{}").status, 500) << service;
    EXPECT_EQ(upnp_run().status, 500) << service;
  }
}

std::string upnp_results(const std::vector<std::string>& results) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < results.size(); ++i) {
    out += (i == 0 ? "" : ",") + results[i];
  }
  return out + "]}";
}

TEST_F(PortVerificationRoutesTest, TheUpnpRunIsRefusedWhileSwitchedOff) {
  ScriptedRunRouter router;
  route_through(router);
  const AdminResponse answer = upnp_run();
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"error":"upnp_disabled"})");
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_EQ(router.searches, 0);
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(PortVerificationRoutesTest, TheUpnpRunReportsEachPortsMappingAndReachability) {
  change_runtime([](OpenNapRuntimeSettings& runtime) { runtime.upnp_enabled = true; });
  listen_on({8888, 6699});
  struct Case {
    const char* name;
    bool present;
    std::deque<upnp::SoapReply> add;
    upnp::SoapReply address;
    std::string first; // the first port's result
  };
  const upnp::SoapReply ok{200, "<ok/>"};
  const std::vector<Case> cases{
      {"no gateway", false, {ok}, ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"no_gateway","routerAddress":null,"reachability":"reachable"})"},
      {"mapped", true, {ok}, ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"mapped","routerAddress":null,"reachability":"reachable"})"},
      {"725, then permanent", true, {ScriptedRunRouter::fault("725"), ok},
       ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"mapped","routerAddress":null,"reachability":"reachable"})"},
      {"725 twice", true, {ScriptedRunRouter::fault("725"), ScriptedRunRouter::fault("725"), ok},
       ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"refused_lease","routerAddress":null,"reachability":"reachable"})"},
      {"718", true, {ScriptedRunRouter::fault("718"), ok}, ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"refused_conflict","routerAddress":null,"reachability":"reachable"})"},
      {"another fault", true, {ScriptedRunRouter::fault("501"), ok},
       ScriptedRunRouter::address(kSeenAddress),
       R"({"port":8888,"mapping":"refused","routerAddress":null,"reachability":"reachable"})"},
      {"behind NAT", true, {ok}, ScriptedRunRouter::address("192.168.0.10"),
       R"({"port":8888,"mapping":"mapped_behind_nat","routerAddress":"192.168.0.10",)"
       R"("reachability":"reachable"})"},
  };
  for (const Case& c : cases) {
    ScriptedRunRouter router;
    router.present = c.present;
    router.answers["AddPortMapping"] = c.add;
    router.answers["GetExternalIPAddress"] = {c.address};
    route_through(router);
    elapsed_ += 600; // a fresh window for each case
    const AdminResponse answer = upnp_run();
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_TRUE(answer.body.starts_with(R"({"results":[)" + c.first + ",")) << c.name << ": " << answer.body;
    EXPECT_TRUE(answer.body.ends_with(R"("reachability":"reachable"}]})")) << c.name << ": " << answer.body;
    if (std::string_view(c.name) == "725, then permanent") {
      ASSERT_GE(router.posted.size(), 2u);
      EXPECT_NE(router.posted[0].find("<NewLeaseDuration>3600<"), std::string::npos) << router.posted[0];
      EXPECT_NE(router.posted[1].find("<NewLeaseDuration>0<"), std::string::npos) << router.posted[1];
    }
  }
}

TEST_F(PortVerificationRoutesTest, NineListenerPortsGiveEightResults) {
  change_runtime([](OpenNapRuntimeSettings& runtime) { runtime.upnp_enabled = true; });
  listen_on({9001, 9002, 9003, 9004, 9005, 9006, 9007, 9008, 9009});
  script(9002, {200, R"({"port":9002,"result":"closed"})"});
  ScriptedRunRouter router;
  route_through(router);
  const AdminResponse answer = upnp_run();
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> expected;
  for (std::uint16_t port = 9001; port <= 9008; ++port) {
    const std::string_view word = port == 9002 ? "closed" : port <= 9005 ? "reachable" : "not_checked";
    expected.push_back(fmt::format(
        R"({{"port":{},"mapping":"mapped","routerAddress":null,"reachability":"{}"}})", port, word));
  }
  EXPECT_EQ(answer.body, upnp_results(expected));
  EXPECT_EQ(checked(), (std::vector<std::uint16_t>{9001, 9002, 9003, 9004, 9005}));

  // A run that breaks off is the route's 503.
  runner_ = [](SkerrowLink&, std::span<const std::uint16_t>) -> std::vector<upnp::UpnpMappingReport> {
    throw std::runtime_error("lost");
  };
  EXPECT_EQ(upnp_run().body, R"({"error":"upnp_settings_unavailable"})");
}

} // namespace
} // namespace kestrum::testing
