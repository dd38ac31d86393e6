// The meta port's plan from the served endpoints, and its start: the already-served
// ports are reported, the others answer. The extended report's plan from the settings,
// and its start and stop.

#include "service/side_listeners.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/free_loopback_port.hpp"
#include "server/support/login_flow_fixture.hpp"
#include "server/support/loopback_reply.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ListenerEndpoint served_endpoint(std::string_view address, std::uint16_t port) {
  return {parse_ip_address(address).value_or(IpAddress{}), port};
}

TEST(SideListenersTest, TheMetaPortPlanLeavesOutServedPorts) {
  EXPECT_FALSE(plan_meta_port({served_endpoint("0.0.0.0", 8888)}, {}, "host").has_value());
  const auto plan = plan_meta_port(
      {served_endpoint("0.0.0.0", 8888), served_endpoint("::", 8888), served_endpoint("0.0.0.0", 7777)},
      {8875, 7777, 8888, 8876}, "host.example");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->advertised_host, "host.example");
  EXPECT_EQ(plan->advertised_port, 8888);
  EXPECT_EQ(plan->bind_addresses, (std::vector<asio::ip::address>{asio::ip::make_address("0.0.0.0"),
                                                                   asio::ip::make_address("::")}));
  EXPECT_EQ(plan->ports, (std::vector<std::uint16_t>{8875, 8876}));
  EXPECT_EQ(plan->already_served, (std::vector<std::uint16_t>{7777, 8888}));
}

TEST(SideListenersTest, AStartedMetaPortAnswersThisServerAndStops) {
  asio::io_context io;
  testing::LineCapture lines;
  const std::uint16_t meta = testing::free_loopback_port(io);
  auto plan = plan_meta_port({served_endpoint("127.0.0.1", 6699)}, {6699, meta},
                             "unresolvable.invalid");
  ASSERT_TRUE(plan.has_value());
  auto group = start_meta_port(io.get_executor(), std::move(*plan), nullptr, nullptr);
  EXPECT_EQ(lines.with_event("KESTRUM_META_PORT_DEGRADED"),
            std::vector<std::string>{
                "KESTRUM_META_PORT_DEGRADED error_id=port-already-served port=6699"});

  EXPECT_EQ(testing::read_loopback_reply(io, meta), "127.0.0.1:6699\r");

  testing::run_coro(io, [&] { return stop_listener_group(group); });
  EXPECT_TRUE(group.tasks.front().outcome().has_value());
}

TEST(SideListenersTest, TheExtendedReportPlanFollowsTheSettings) {
  OpenNapRuntimeSettings settings;
  settings.extended_report_port = 1228;
  settings.server_fqdn = "host.example";
  settings.endpoints = {served_endpoint("0.0.0.0", 8888)};
  EXPECT_FALSE(plan_extended_report(settings, settings.endpoints).has_value()) << "switched off";

  settings.extended_report_enabled = true;
  settings.extended_report_hide_small_or_hub = false;
  settings.display_name = "Display";
  const std::vector<ListenerEndpoint> served = {served_endpoint("0.0.0.0", 8888),
                                                served_endpoint("::", 8888),
                                                served_endpoint("0.0.0.0", 7777)};
  auto plan = plan_extended_report(settings, served);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->bind_addresses,
            (std::vector<tcp::endpoint>{{asio::ip::make_address("0.0.0.0"), 1228},
                                        {asio::ip::make_address("::"), 1228}}));
  EXPECT_TRUE(plan->any_ipv6);
  EXPECT_EQ(plan->host, "Display");
  EXPECT_EQ(plan->port, 8888);
  EXPECT_FALSE(plan->hide_small_or_hub);

  // The server name when true figures are asked for, or without a display name.
  settings.extended_report_true_stats = true;
  EXPECT_EQ(plan_extended_report(settings, served)->host, "host.example");
  settings.extended_report_true_stats = false;
  settings.display_name.clear();
  EXPECT_EQ(plan_extended_report(settings, served)->host, "host.example");

  // No listener port: the report names port 0.
  settings.endpoints.clear();
  plan = plan_extended_report(settings, {served_endpoint("127.0.0.1", 8888)});
  EXPECT_EQ(plan->port, 0);
  EXPECT_FALSE(plan->any_ipv6);
}

TEST(SideListenersTest, AStartedExtendedReportAnswersAndStops) {
  asio::io_context io;
  testing::LineCapture lines;
  const std::uint16_t port = testing::free_loopback_port(io);
  ExtendedReportPlan plan;
  plan.bind_addresses = {{asio::ip::address_v4::loopback(), port}};
  plan.hide_small_or_hub = false;
  ExtendedReportProvider rows = []() -> asio::awaitable<std::vector<ExtendedReportRow>> {
    co_return std::vector<ExtendedReportRow>{{"srv", "op", 2, 10, 0, 0, 8888, 0}};
  };
  auto group = start_extended_report(io.get_executor(), plan, rows);

  EXPECT_EQ(testing::read_loopback_reply(io, port), "1 2 10 0 0\r\nsrv 8888 2 10 0 0 op\r\n");

  testing::run_coro(io, [&] { return stop_listener_group(group); });
  EXPECT_TRUE(group.tasks.front().outcome().has_value());
  EXPECT_TRUE(lines.lines().empty());
}

} // namespace
} // namespace kestrum
