// The link settings and the redirect settings as two views of one stored row.

#include "admin/network/link_settings_routes.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/admin/network/network_route_client.hpp"
#include "server/links/store/linked_server_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using testing::call_network_route;

constexpr const char* kRedirectRoute = "/api/v1/admin/settings/redirect";
constexpr const char* kLinkSettingsRoute = "/api/v1/admin/link-settings";
constexpr const char* kDefaultRedirect =
    R"({"redirectEnabled":false,"redirectPorts":[8875],"revision":8669066013334593})";
constexpr const char* kDefaultLinkSettings =
    R"({"hubMode":false,"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":true,)"
    R"("syncBlocks":false,"maxDirectLinks":0})";

class LinkSettingsRoutesTest : public ::testing::Test {
protected:
  AdminResponse send(const char* method, const char* path, std::string body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call_network_route(io_, router_, method, path, std::move(body), std::move(headers));
  }
  AdminResponse put_redirect(const std::string& if_match, const std::string& body) {
    return send("PUT", kRedirectRoute, body, {{"If-Match", if_match}});
  }

  asio::io_context io_;
  BlockingPool pool_{2};
  testing::LinkedServerDatabase links_;
  AdminRouter router_ = link_settings_router(LinkSettingsRouteState{links_.settings, &pool_});
};

TEST_F(LinkSettingsRoutesTest, AFreshStore) {
  EXPECT_EQ(send("GET", kRedirectRoute).body, kDefaultRedirect);
  EXPECT_EQ(send("GET", kLinkSettingsRoute).body, kDefaultLinkSettings);
}

TEST_F(LinkSettingsRoutesTest, RedirectWritesNeedTheCurrentRevision) {
  const std::string body = R"({"redirectEnabled":true,"redirectPorts":[0]})";
  // No usable If-Match comes before the body.
  for (const char* refused : {"*", "W/\"8669066013334593\"", "", "abc"}) {
    const AdminResponse response = put_redirect(refused, "not json");
    EXPECT_EQ(response.status, 428u) << refused;
    EXPECT_EQ(response.body, R"({"error":"if_match_required"})");
  }
  EXPECT_EQ(send("PUT", kRedirectRoute, body).status, 428u);
  // A stale revision stores nothing, even a port 0.
  const AdminResponse stale = put_redirect("17", body);
  EXPECT_EQ(stale.status, 412u);
  EXPECT_EQ(stale.body, R"({"error":"revision_conflict"})");
  EXPECT_EQ(put_redirect("\"8669066013334593\"", body).body, R"({"error":"invalid_linked_server"})");
  EXPECT_EQ(put_redirect("8669066013334593", R"({"redirectEnabled":true,"redirectPorts":[70000]})").body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(put_redirect("8669066013334593",
                         R"({"redirectEnabled":true,"redirectPorts":[],"revision":1})")
                .body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(send("GET", kRedirectRoute).body, kDefaultRedirect);
}

TEST_F(LinkSettingsRoutesTest, RedirectPortsAreFoldedAndRevisionsFollowTheValues) {
  const AdminResponse stored = put_redirect(
      "8669066013334593", R"({"redirectEnabled":true,"redirectPorts":[8875,8875,7000]})");
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_TRUE(stored.body.starts_with(R"({"redirectEnabled":true,"redirectPorts":[8875,7000],"revision":)"))
      << stored.body;
  LinkRuntimeSettings expected = default_link_runtime_settings();
  expected.redirect_enabled = true;
  expected.meta_ports = {8875, 7000};
  const std::string revision = std::to_string(redirect_settings_revision(expected));
  EXPECT_TRUE(stored.body.ends_with(revision + "}"));
  // The same values again: the same revision.
  EXPECT_EQ(put_redirect(revision, R"({"redirectEnabled":true,"redirectPorts":[8875,7000]})").body,
            stored.body);
  // The old revision is stale now.
  EXPECT_EQ(put_redirect("8669066013334593", R"({"redirectEnabled":false,"redirectPorts":[]})").status,
            412u);
  // The redirect write kept the link settings.
  EXPECT_EQ(send("GET", kLinkSettingsRoute).body, kDefaultLinkSettings);
  const AdminResponse empty = put_redirect(revision, R"({"redirectEnabled":false,"redirectPorts":[]})");
  EXPECT_TRUE(empty.body.starts_with(R"({"redirectEnabled":false,"redirectPorts":[],)")) << empty.body;
}

TEST_F(LinkSettingsRoutesTest, LinkSettingsKeepWhatIsNotGivenAndTheRedirectView) {
  ASSERT_EQ(put_redirect("8669066013334593", R"({"redirectEnabled":true,"redirectPorts":[7000]})").status,
            200u);
  const std::string redirect = send("GET", kRedirectRoute).body;
  const std::string four = R"("hubMode":true,"syncBans":false,"syncRegistered":false,"acceptRemoteUsers":false)";
  EXPECT_EQ(send("PUT", kLinkSettingsRoute, "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":3})").body,
            "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":3})");
  EXPECT_EQ(send("PUT", kLinkSettingsRoute, "{" + four + "}").body,
            "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":3})");
  EXPECT_EQ(send("PUT", kLinkSettingsRoute, "{" + four + R"(,"syncBlocks":null,"maxDirectLinks":null})").body,
            "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":3})");
  EXPECT_EQ(send("PUT", kLinkSettingsRoute, "{" + four + R"(,"maxDirectLinks":0})").body,
            "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":0})");
  EXPECT_EQ(send("GET", kLinkSettingsRoute).body, "{" + four + R"(,"syncBlocks":true,"maxDirectLinks":0})");
  EXPECT_EQ(send("PUT", kLinkSettingsRoute, R"({"syncBans":true,"syncRegistered":true,"acceptRemoteUsers":true})").body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(send("GET", kRedirectRoute).body, redirect);
  // The running links see the stored value.
  ASSERT_TRUE(links_.settings->load());
  EXPECT_TRUE(links_.settings->load()->hub_mode);
}

TEST_F(LinkSettingsRoutesTest, WithoutTheStoreOrThePoolEveryRouteIsUnavailable) {
  const std::string settings =
      R"({"hubMode":true,"syncBans":false,"syncRegistered":false,"acceptRemoteUsers":false})";
  const std::string redirect = R"({"redirectEnabled":true,"redirectPorts":[7000]})";
  for (const LinkSettingsRouteState& missing :
       {LinkSettingsRouteState{nullptr, &pool_}, LinkSettingsRouteState{links_.settings, nullptr}}) {
    const AdminRouter bare = link_settings_router(missing);
    const bool has_store = missing.store != nullptr;
    for (const AdminResponse& response :
         {call_network_route(io_, bare, "GET", kLinkSettingsRoute, ""),
          call_network_route(io_, bare, "PUT", kLinkSettingsRoute, settings),
          call_network_route(io_, bare, "GET", kRedirectRoute, ""),
          call_network_route(io_, bare, "PUT", kRedirectRoute, redirect,
                             {{"If-Match", "8669066013334593"}})}) {
      EXPECT_EQ(response.status, 503u) << has_store;
      EXPECT_EQ(response.body, R"({"error":"linked_servers_unavailable"})") << has_store;
    }
  }
  EXPECT_EQ(send("GET", kRedirectRoute).body, kDefaultRedirect);
  EXPECT_EQ(send("GET", kLinkSettingsRoute).body, kDefaultLinkSettings);
}

TEST_F(LinkSettingsRoutesTest, AnUnreadableRowIsUnavailable) {
  links_.db.exec("DELETE FROM server_link_settings");
  EXPECT_EQ(send("GET", kRedirectRoute).body, R"({"error":"linked_servers_unavailable"})");
  EXPECT_EQ(send("GET", kLinkSettingsRoute).status, 503u);
}

} // namespace
} // namespace kestrum
