// The external address view: the local IPv6 answer chosen from the stored listener
// settings on each request, beside the detected IPv4 address.

#include "admin/settings/external_address_route.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/settings/settings_read_routes.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/local_ipv6.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "settings/open_nap_settings_apply.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kExternalAddress = "/api/v1/admin/external-address";

// The host's interfaces (none global); counts its listings.
class ExternalViewIpv6Source final : public LocalIpv6Source {
public:
  // Null would mean that the interfaces could not be listed. An empty list is a listing that
  // worked and found nothing.
  std::optional<std::vector<LocalIpv6Candidate>> list_addresses() override {
    ++listings;
    return answer;
  }
  std::optional<std::vector<LocalIpv6Candidate>> answer = std::vector<LocalIpv6Candidate>{};
  int listings = 0;
};

class ExternalAddressRouteTest : public testing::SettingsRouteFixture {
protected:
  // The test keeps source_ and detected_ while the services share them, so a later change to
  // either one is seen by the next request.
  ExternalAddressRouteTest() {
    services_.local_ipv6 = LocalIpv6::with_source(source_);
    services_.detected_external_address = detected_;
  }

  // Stores the listener endpoints and the IPv6 switch.
  void listen_on(const std::string& address, bool ipv6) {
    // Starts from the stored settings and changes only the listener members, so everything else is
    // saved back as it was.
    OpenNapSettings settings = load_open_nap_settings(db_.database()).value();
    settings.runtime.endpoints = {ListenerEndpoint{parse_ip_address(address).value(), 8888}};
    settings.runtime.side.listen_ipv6 = ipv6;
    // Copied out first: function arguments have no fixed order of evaluation, so settings.revision
    // should not be read in the same call that moves settings.
    const std::uint64_t revision = settings.revision;
    // A fatal failure leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(save_open_nap_settings(db_.database(), revision, std::move(settings), "test"));
  }

  std::string view() {
    const AdminResponse answer = get(router_, std::string(kExternalAddress));
    // Not fatal, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.body;
  }

  std::shared_ptr<ExternalViewIpv6Source> source_ = std::make_shared<ExternalViewIpv6Source>();
  std::shared_ptr<DetectedExternalAddress> detected_ = std::make_shared<DetectedExternalAddress>();
  AdminRouter router_ = settings_read_router(SettingsRouteState{&pool_});
};

TEST_F(ExternalAddressRouteTest, TheLocalIpv6AnswerFollowsTheListenerSettings) {
  struct Case {
    std::string address;
    bool ipv6;
    std::string shows;
    int listings; // of the host's interfaces
  };
  const std::vector<Case> cases{
      {"0.0.0.0", false, R"("ipv6":null,"ipv6State":"not_listening")", 0},
      {"0.0.0.0", true, R"("ipv6":null,"ipv6State":"none")", 1},
      {"2400:1::5", false, R"("ipv6":"2400:1::5","ipv6State":"available")", 0},
  };
  for (const Case& c : cases) {
    listen_on(c.address, c.ipv6);
    // The source is shared by all the cases, so the count has to start again for each.
    source_->listings = 0;
    const std::string body = view();
    EXPECT_NE(body.find(c.shows), std::string::npos) << c.address << ": " << body;
    EXPECT_EQ(source_->listings, c.listings) << c.address;
  }
}

TEST_F(ExternalAddressRouteTest, DetectedIpv4AndUnreadableSettings) {
  detected_->reported_address->store(parse_ip_address("203.0.113.9").value().v4_number());
  // The view shows these numbers as words: 1 as "succeeded", and source 2 as "upnp".
  detected_->lookup_status.store(1);
  detected_->reported_source.store(2);
  // The detected IPv4 address does not depend on the settings and must still be shown, while the
  // IPv6 state falls back to "unknown".
  break_settings();
  const std::string body = view();
  EXPECT_NE(body.find(R"("address":"203.0.113.9","status":"succeeded","source":"upnp")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("ipv6State":"unknown")"), std::string::npos) << body;
  EXPECT_FALSE(services_.local_ipv6->status()) << "nothing stored";
}

TEST_F(ExternalAddressRouteTest, MissingServicesInTheirOrder) {
  // With both services gone the answer names the detected address, so that one is looked for
  // first.
  services_.detected_external_address = nullptr;
  services_.local_ipv6 = nullptr;
  const AdminResponse answer = get(router_, std::string(kExternalAddress));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_NE(answer.body.find("DetectedExternalAddress"), std::string::npos) << answer.body;
}

} // namespace
} // namespace kestrum
