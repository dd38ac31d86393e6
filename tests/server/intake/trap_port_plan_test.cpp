#include "intake/trap_port_plan.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "intake/served_listener_ports.hpp"
#include "server/support/side_section_fixture.hpp"

namespace kestrum {

// gtest finds this by argument-dependent lookup.
void PrintTo(const ListenerEndpoint& endpoint, std::ostream* out);
void PrintTo(const ListenerEndpoint& endpoint, std::ostream* out) {
  *out << ip_address_text(endpoint.address) << " port " << endpoint.port;
}

namespace {

using testing::CapturedLines;

ListenerEndpoint ep(std::string_view address, std::uint16_t port) {
  const auto parsed = parse_ip_address(address);
  if (!parsed) {
    throw std::invalid_argument(std::string(address));
  }
  return ListenerEndpoint{*parsed, port};
}

IpAddress ip_of(std::string_view address) {
  return ep(address, 0).address;
}

constexpr std::string_view kServedLine =
    "KESTRUM_TRAP_PORT_DEGRADED error_id=port-already-served\n";

struct ServedCase {
  std::string name;
  std::vector<ListenerEndpoint> configured;
  bool listen_ipv6;
  std::vector<ListenerEndpoint> served;
};

class ServedListenerPorts : public ::testing::TestWithParam<ServedCase> {};

TEST_P(ServedListenerPorts, AddsIpv6WildcardTwins) {
  const ServedCase& c = GetParam();
  EXPECT_EQ(served_listener_ports(c.configured, c.listen_ipv6), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServedListenerPorts,
    ::testing::Values(
        ServedCase{
            "WildcardWithIpv6", {ep("0.0.0.0", 8888)}, true, {ep("0.0.0.0", 8888), ep("::", 8888)}},
        ServedCase{"WildcardWithoutIpv6", {ep("0.0.0.0", 8888)}, false, {ep("0.0.0.0", 8888)}},
        ServedCase{"TwinAlreadyConfigured",
                   {ep("::", 8888), ep("0.0.0.0", 8888)},
                   true,
                   {ep("::", 8888), ep("0.0.0.0", 8888)}},
        ServedCase{"TwinsFollowInConfiguredOrder",
                   {ep("0.0.0.0", 8888), ep("0.0.0.0", 6699)},
                   true,
                   {ep("0.0.0.0", 8888), ep("0.0.0.0", 6699), ep("::", 8888), ep("::", 6699)}},
        ServedCase{"SpecificAddressAndPortZeroGetNoTwin",
                   {ep("192.168.1.10", 8888), ep("0.0.0.0", 0), ep("::1", 7000)},
                   true,
                   {ep("192.168.1.10", 8888), ep("0.0.0.0", 0), ep("::1", 7000)}},
        ServedCase{"PortConfiguredTwiceGetsOneTwin",
                   {ep("0.0.0.0", 8888), ep("0.0.0.0", 8888)},
                   true,
                   {ep("0.0.0.0", 8888), ep("0.0.0.0", 8888), ep("::", 8888)}}),
    [](const auto& row_info) { return row_info.param.name; });

struct PlanCase {
  std::string name;
  ListenerPlan configured;
  bool listen_ipv6;
  bool enable_trap_port;
  std::vector<std::uint16_t> trap_ports;
  ListenerPlan plan;
  std::size_t lines = 0; // "port-already-served" lines
};

class TrapPortPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TrapPortPlan, PlansTheListeners) {
  const PlanCase& c = GetParam();
  CapturedLines captured;
  const ListenerPlan plan =
      check_trap_ports(c.configured, c.listen_ipv6, c.enable_trap_port, c.trap_ports);
  EXPECT_EQ(plan.endpoints, c.plan.endpoints);
  EXPECT_EQ(plan.extra_endpoints, c.plan.extra_endpoints);
  EXPECT_EQ(captured.lines, std::vector<std::string>(c.lines, std::string(kServedLine)));
}

const std::vector<std::uint16_t> kDefaultTrapPorts{8888, 8875, 7743};

INSTANTIATE_TEST_SUITE_P(
    Cases, TrapPortPlan,
    ::testing::Values(
        // Trap ports are taken in ascending order: 7743, 8875, then 8888, which the
        // configured endpoint already serves.
        PlanCase{"TrapPortAlreadyServed",
                 {{ep("0.0.0.0", 8888)}, {}},
                 false,
                 true,
                 kDefaultTrapPorts,
                 {{ep("0.0.0.0", 8888), ep("0.0.0.0", 7743), ep("0.0.0.0", 8875)}, {}},
                 1},
        PlanCase{"TrapPortsOnBothFamilies",
                 {{ep("0.0.0.0", 8888)}, {}},
                 true,
                 true,
                 kDefaultTrapPorts,
                 {{ep("0.0.0.0", 8888), ep("::", 8888), ep("0.0.0.0", 7743), ep("::", 7743),
                   ep("0.0.0.0", 8875), ep("::", 8875)},
                  {ep("::", 8888), ep("::", 7743), ep("::", 8875)}},
                 2},
        PlanCase{"RepeatsAndZeroDropped",
                 {{ep("0.0.0.0", 8888)}, {}},
                 true,
                 true,
                 {7743, 7743, 0},
                 {{ep("0.0.0.0", 8888), ep("::", 8888), ep("0.0.0.0", 7743), ep("::", 7743)},
                  {ep("::", 8888), ep("::", 7743)}}},
        PlanCase{"TrapPortsOffWithoutIpv6",
                 {{ep("0.0.0.0", 8888)}, {}},
                 false,
                 false,
                 kDefaultTrapPorts,
                 {{ep("0.0.0.0", 8888)}, {}}},
        PlanCase{"TrapPortsOffWithIpv6",
                 {{ep("0.0.0.0", 8888)}, {}},
                 true,
                 false,
                 kDefaultTrapPorts,
                 {{ep("0.0.0.0", 8888), ep("::", 8888)}, {ep("::", 8888)}}},
        PlanCase{
            "SpecificAddressesGetTrapPortsButNoExtras",
            {{ep("192.168.1.10", 8888), ep("::1", 6699)}, {}},
            true,
            true,
            {7743},
            {{ep("192.168.1.10", 8888), ep("::1", 6699), ep("192.168.1.10", 7743), ep("::1", 7743)},
             {}}},
        PlanCase{"ConfiguredWildcardIsNoExtra",
                 {{ep("::", 8888), ep("0.0.0.0", 8888)}, {}},
                 true,
                 true,
                 {7743},
                 {{ep("::", 8888), ep("0.0.0.0", 8888), ep("::", 7743), ep("0.0.0.0", 7743)},
                  {ep("::", 7743)}}},
        // A plan that would bind an endpoint twice, or nothing, is abandoned silently:
        // the configured plan is kept as it is.
        PlanCase{"RepeatedEndpointKeepsTheConfiguredPlan",
                 {{ep("10.0.0.1", 8888), ep("10.0.0.1", 8888)}, {ep("::", 9000)}},
                 true,
                 true,
                 {7743},
                 {{ep("10.0.0.1", 8888), ep("10.0.0.1", 8888)}, {ep("::", 9000)}}},
        PlanCase{"NothingToBindKeepsTheConfiguredPlan",
                 {{}, {ep("::", 9000)}},
                 true,
                 true,
                 {7743},
                 {{}, {ep("::", 9000)}}}),
    [](const auto& row_info) { return row_info.param.name; });

// Every port of a stored list, in descending order: the plan is built with ordered
// lookups, so a long list costs no quadratic time.
TEST(TrapPortPlan, EveryPortAsTrapPort) {
  std::vector<std::uint16_t> ports;
  for (std::uint32_t port = 65535; port > 0; --port) {
    ports.push_back(static_cast<std::uint16_t>(port));
  }
  CapturedLines captured;
  const ListenerPlan plan =
      check_trap_ports({{ep("0.0.0.0", 1), ep("10.0.0.1", 2)}, {}}, true, true, ports);
  // Served: 0.0.0.0:1, 10.0.0.1:2 and [::]:1; each of the three addresses gets every
  // port, less the three endpoints already served.
  EXPECT_EQ(plan.endpoints.size(), 3U * 65535U);
  EXPECT_EQ(plan.endpoints[3], ep("10.0.0.1", 1));
  EXPECT_EQ(plan.extra_endpoints.size(), 65535U);
  EXPECT_EQ(captured.lines.size(), 3U);
}

OpenNapRuntimeSettings record(std::vector<ListenerEndpoint> endpoints, bool listen_ipv6) {
  OpenNapRuntimeSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.side.listen_ipv6 = listen_ipv6;
  return settings;
}

TEST(TrapPortPlan, ReadsTheRecord) {
  OpenNapRuntimeSettings settings = record({ep("0.0.0.0", 8888)}, true);
  settings.enable_trap_port = true;
  settings.trap_ports = {7743};
  const ListenerPlan plan = check_trap_ports(settings);
  EXPECT_EQ(plan.endpoints, (std::vector<ListenerEndpoint>{ep("0.0.0.0", 8888), ep("::", 8888),
                                                           ep("0.0.0.0", 7743), ep("::", 7743)}));
}

TEST(ListenerAddresses, DistinctServedAddresses) {
  struct Case {
    std::string name;
    OpenNapRuntimeSettings settings;
    std::vector<IpAddress> addresses;
  };
  const std::vector<Case> cases{
      {"Ipv6On",
       record({ep("192.168.1.10", 8888), ep("0.0.0.0", 6699), ep("0.0.0.0", 8888)}, true),
       {ip_of("192.168.1.10"), ip_of("0.0.0.0"), ip_of("::")}},
      {"Ipv6Off",
       record({ep("192.168.1.10", 8888), ep("0.0.0.0", 6699), ep("192.168.1.10", 7000)}, false),
       {ip_of("192.168.1.10"), ip_of("0.0.0.0")}},
      {"ConfiguredIpv6EvenWhenOff",
       record({ep("10.0.0.1", 1), ep("::1", 5000), ep("::", 6000)}, false),
       {ip_of("10.0.0.1"), ip_of("::1"), ip_of("::")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_distinct_addresses(c.settings), c.addresses) << c.name;
  }
}

} // namespace
} // namespace kestrum
