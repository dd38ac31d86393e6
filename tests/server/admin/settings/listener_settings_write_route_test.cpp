// The listener page's write over a migrated store and a listener service on real
// loopback sockets (without accept tasks): the value rules, the save before the rebind,
// a refused endpoint after the save, and the best-effort IPv6 companion.

#include "admin/settings/listener_settings_write_route.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "intake/open_nap_listener_service.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ListenerSettingsWriteTest : public testing::SettingsRouteFixture {
protected:
  ListenerSettingsWriteTest() { services_.open_nap_listener = listener_; }

  static std::string body(const std::string& endpoints, const std::string& rest = "") {
    return R"({"endpoints":)" + endpoints +
           R"(,"maxSessions":65535,"loginTimeoutSeconds":60,"maxConnectionsPerIp":256,)"
           R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false)" + rest + "}";
  }
  static std::string at(const std::string& address, std::uint16_t port) {
    return R"({"address":")" + address + R"(","port":)" + std::to_string(port) + "}";
  }
  AdminResponse put(std::string text, std::optional<std::uint64_t> if_match = std::nullopt) {
    return call(router_, testing::SettingsCall{
                             "PUT", "/api/v1/admin/settings/listener", std::move(text),
                             std::to_string(if_match.value_or(stored_revision()))});
  }
  std::uint16_t free_port() {
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }
  std::vector<std::uint16_t> served() {
    std::vector<std::uint16_t> ports;
    for (const ServedListener& entry : testing::run_coro(io_, [&] { return listener_->entries(); })) {
      ports.push_back(entry.endpoint.port());
    }
    return ports;
  }

  std::shared_ptr<OpenNapListenerService> listener_ = std::make_shared<OpenNapListenerService>(
      io_.get_executor(), std::nullopt, std::chrono::milliseconds(500));
  AdminRouter router_ = listener_settings_write_route(SettingsRouteState{&pool_});
};

TEST_F(ListenerSettingsWriteTest, RefusedValuesStoreAndBindNothing) {
  const std::string one = "[" + at("127.0.0.1", 7000) + "]";
  const std::vector<std::string> refused = {
      "[" + at("0.0.0.0", 8888) + "," + at("0.0.0.0", 8888) + "]",
      "[" + at("::1", 7000) + "," + at("0:0:0:0:0:0:0:1", 7000) + "]",
      "[]",
      "[" + at("localhost", 7000) + "]",
      "[" + at("[::]", 7000) + "]",
      "[" + at("127.0.0.1", 0) + "]",
  };
  const std::uint64_t before = stored_revision();
  for (const std::string& endpoints : refused) {
    const AdminResponse answer = put(body(endpoints));
    EXPECT_EQ(answer.status, 400u) << endpoints;
    EXPECT_EQ(answer.body, R"({"error":"invalid_listener_settings"})") << endpoints;
  }
  for (const auto& [from, to] : {std::pair{R"("maxSessions":65535)", R"("maxSessions":65536)"},
                                 std::pair{R"("maxSessions":65535)", R"("maxSessions":0)"},
                                 std::pair{R"("loginTimeoutSeconds":60)", R"("loginTimeoutSeconds":0)"},
                                 std::pair{R"("maxConnectionsPerIp":256)", R"("maxConnectionsPerIp":257)"}}) {
    std::string text = body(one);
    text.replace(text.find(from), std::string_view(from).size(), to);
    EXPECT_EQ(put(text).status, 400u) << to;
  }
  EXPECT_EQ(stored_revision(), before);
  EXPECT_TRUE(served().empty());

  // A stale revision is refused before anything is bound.
  EXPECT_EQ(put(body("[" + at("127.0.0.1", free_port()) + "]"), before + 5).status, 412u);
  EXPECT_TRUE(served().empty());
  services_.open_nap_listener = nullptr;
  EXPECT_EQ(put(body(one)).status, 500u);
}

TEST_F(ListenerSettingsWriteTest, SavedThenBoundOrRefusedWithTheSettingsKept) {
  const std::uint16_t port = free_port();
  const AdminResponse saved = put(body("[" + at("127.0.0.1", port) + "]", R"(,"listenIpv6":true)"));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_NE(saved.body.find(R"("endpoints":[)" + at("127.0.0.1", port) + R"(],"maxSessions":65535,)"
                            R"("loginTimeoutSeconds":60,"maxConnectionsPerIp":256,)"
                            R"("maxNewLoginsPerMinute":0,"reconnectCooldownEnabled":false,)"
                            R"("listenIpv6":true})"),
            std::string::npos)
      << saved.body;
  EXPECT_EQ(served(), std::vector<std::uint16_t>{port});
  // Without listenIpv6 the stored switch stays.
  const AdminResponse again = put(body("[" + at("127.0.0.1", port) + "]"));
  EXPECT_NE(again.body.find(R"("listenIpv6":true})"), std::string::npos) << again.body;

  tcp::acceptor taken(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  const std::uint64_t before = stored_revision();
  const AdminResponse refused = put(body("[" + at("127.0.0.1", busy) + "]"));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error":"listener_bind_failed","settingsSaved":true})");
  EXPECT_EQ(stored_revision(), before + 1);
  EXPECT_EQ(load_open_nap_settings(db_.database()).value().runtime.endpoints.at(0).port, busy);
  EXPECT_EQ(served(), std::vector<std::uint16_t>{port});
}

TEST_F(ListenerSettingsWriteTest, AnIpv6CompanionThatCannotBindIsOnlyReported) {
  // A port found free can be taken by another process before the route binds it: such a
  // try (the IPv4 endpoint refused) is made again on another port.
  for (int attempt = 0;; ++attempt) {
    const std::uint16_t port = free_port();
    // Hold [::]:port (IPv6 only) so that the companion of 0.0.0.0:port cannot be bound; a
    // host without IPv6 refuses that bind by itself.
    tcp::acceptor holder(io_);
    boost::system::error_code ignored;
    holder.open(tcp::v6(), ignored);
    holder.set_option(asio::ip::v6_only(true), ignored);
    holder.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ignored);
    holder.listen(1, ignored);
    testing::CapturedLines lines;
    const AdminResponse saved =
        put(body("[" + at("0.0.0.0", port) + "]", R"(,"listenIpv6":true)"));
    if (saved.status == 409u && attempt < 4) {
      continue;
    }
    EXPECT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(served(), (std::vector<std::uint16_t>{port, port}));
    EXPECT_EQ(lines.lines, std::vector<std::string>{
                               "KESTRUM_OPENNAP_LISTENER_DEGRADED best-effort-bind endpoint=[::]:" +
                               std::to_string(port) + "\n"});
    return;
  }
}

} // namespace
} // namespace kestrum
