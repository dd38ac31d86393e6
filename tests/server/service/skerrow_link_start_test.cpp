#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "service/skerrow_link_start.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace skerrow_link_start_test {
namespace {

// A host whose interface list cannot be read.
class UnlistableIpv6Source final : public LocalIpv6Source {
public:
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override { return std::nullopt; }
};

TEST(SkerrowLinkStart, TheLinkSeesTheStoredListenersAndTheLocalIpv6) {
  testing::AccountDatabase store;
  const auto local = LocalIpv6::with_source(std::make_shared<UnlistableIpv6Source>());
  const auto addresses = service_skerrow_host_addresses(store.database(), local);
  EXPECT_EQ(addresses->listener_addresses(), std::nullopt); // no settings stored yet

  ASSERT_TRUE(load_or_initialize_open_nap_settings(store.database(), "kestrum.example"));
  const auto listener = addresses->listener_addresses();
  ASSERT_TRUE(listener.has_value());
  // The default 0.0.0.0:8888 with IPv6 listening on also serves [::]:8888.
  EXPECT_EQ(listener->addresses,
            (std::vector<IpAddress>{*parse_ip_address("0.0.0.0"), *parse_ip_address("::")}));
  EXPECT_EQ(listener->ipv6_port, std::optional<std::uint16_t>(8888));

  using Kind = SkerrowIpv6Selection::Kind;
  const std::vector<IpAddress> wildcard{*parse_ip_address("::")};
  EXPECT_EQ(addresses->select_ipv6(wildcard).kind, Kind::Unsupported);
  const std::vector<IpAddress> v4_only{*parse_ip_address("0.0.0.0")};
  EXPECT_EQ(addresses->select_ipv6(v4_only).kind, Kind::NotListening);
  const std::vector<IpAddress> global{*parse_ip_address("2400:1::7")};
  const SkerrowIpv6Selection selected = addresses->select_ipv6(global);
  EXPECT_EQ(selected.kind, Kind::Address);
  EXPECT_EQ(selected.address, *parse_ip_address("2400:1::7"));
  EXPECT_EQ(addresses->observed_ipv6().kind, SkerrowIpv6Observation::Kind::NotYet);
}

TEST(SkerrowLinkStart, TheBuiltLinkKnowsTheStoredHaltAtOnce) {
  testing::AccountDatabase store;
  store.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
             "VALUES ('skerrow', 1, '{\"hosts\":[{\"fqdn\":\"a.example\"}],\"halted\":\"abuse\"}', "
             "'2024-01-01T00:00:00.000Z', 'test')");
  boost::asio::io_context io;
  const auto link = start_skerrow_link(
      SkerrowLinkStartInputs{store.database(), io.get_executor(), nullptr, nullptr,
                             LocalIpv6::with_source(std::make_shared<UnlistableIpv6Source>()), nullptr});
  EXPECT_EQ(link->halt_code_number(), 5); // the tray's word for it is "abuse"
}

} // namespace
} // namespace skerrow_link_start_test
} // namespace kestrum
