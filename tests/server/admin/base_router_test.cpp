#include "admin/base_router.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "admin/ui_locale.hpp"
#include "server/admin/management_ui_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

class BaseRouterTest : public testing::ManagementUiFixture {
protected:
  AdminState state() {
    auto built = build_admin_state(ready_, [] { return std::optional<std::string>("nap-host"); },
                                   [] { return std::optional<std::string>("Asia/Tokyo"); },
                                   default_admin_bootstrap_config());
    AdminState made = std::move(built).value();
    made.bootstrap.server_commit = "f00dcafe"; // what this test build came from is no matter
    return made;
  }

  AdminResponse get(const AdminRouter& router, std::string path) {
    AdminRequest request;
    request.method = "GET";
    request.path = std::move(path);
    return testing::run_coro(io_, [&] { return router.handle(std::move(request)); });
  }

  void store_locale(const std::string& locale) {
    auto connection = db_->open_connection();
    ASSERT_TRUE(connection.has_value());
    auto statement = connection->prepare(
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('management_ui', 2, ?1, '2026-01-01T00:00:00Z', 'test') ON CONFLICT(section) DO "
        "UPDATE SET json_value = excluded.json_value");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(R"({"locale":")" + locale + R"("})").has_value());
    ASSERT_TRUE(statement->step().has_value());
  }

  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr std::string_view kBootstrapTail =
    R"("retentionDays":90,"routes":[{"id":"operations","path":"/admin/operations","labelKey":"views.operations"},)"
    R"({"id":"online_users","path":"/admin/users/online","labelKey":"views.onlineUsers"},)"
    R"({"id":"registered_users","path":"/admin/users/registered","labelKey":"views.registeredUsers"},)"
    R"({"id":"channels","path":"/admin/channels","labelKey":"views.channels"},)"
    R"({"id":"ban_list","path":"/admin/bans","labelKey":"views.banList"},)"
    R"({"id":"link_servers","path":"/admin/linked-servers","labelKey":"views.linkServers"},)"
    R"({"id":"guild","path":"/admin/guild","labelKey":"views.guild"}],)"
    R"("listPolicy":{"defaultPageSize":200,"allowedPageSizes":[100,200,500],)"
    R"("refreshIntervalsSeconds":[5],"operationLogDisplayLimit":1000},"serverCommit":"f00dcafe"})";

TEST_F(BaseRouterTest, ReadinessFollowsTheFlag) {
  const AdminRouter router = base_router(state(), ready_, pool_);
  const AdminResponse waiting = get(router, "/api/v1/ready");
  EXPECT_EQ(waiting.status, 503u);
  EXPECT_EQ(waiting.body, R"({"ready":false})");
  ready_->store(true);
  const AdminResponse ready = get(router, "/api/v1/ready");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(ready.body, R"({"ready":true})");
  EXPECT_EQ(ready.header("content-type"), "application/json");
}

TEST_F(BaseRouterTest, TheBootstrapDocumentShowsTheStoredLocale) {
  const AdminRouter without = base_router(std::nullopt, ready_, pool_);
  const AdminResponse unavailable = get(without, "/api/v1/status");
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(unavailable.body, R"({"error":"bootstrap_unavailable"})");

  std::ofstream(dir_.path() / "languages" / "de.lng")
      << "[Management]\nlocale.nativeName=Deutsch\ntray.exit=Beenden\n";
  AdminState with_store = state();
  with_store.settings_store = AdminSettingsStore{*db_, dir_.path()};
  const AdminRouter router = base_router(std::move(with_store), ready_, pool_);

  // Nothing stored: the bootstrap's default.
  const AdminResponse fresh = get(router, "/api/v1/status");
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_TRUE(fresh.body.starts_with(
      R"({"serverHostname":"nap-host","serverTimezone":"Asia/Tokyo","serverVersion":"1.3.20",)"
      R"("locale":"ja","locales":["ja","en","de"],"localeNames":{"ja":)"))
      << fresh.body;
  EXPECT_TRUE(fresh.body.ends_with(kBootstrapTail)) << fresh.body;
  EXPECT_EQ(fresh.body.find("localeEntries"), std::string::npos);
  EXPECT_NE(fresh.body.find(R"("de":"Deutsch"})"), std::string::npos) << fresh.body;

  store_locale("en");
  EXPECT_NE(get(router, "/api/v1/status").body.find(R"("locale":"en",)"), std::string::npos);
  store_locale("fr"); // no such file
  const std::string french = get(router, "/api/v1/status").body;
  EXPECT_NE(french.find(R"("locale":"en",)"), std::string::npos) << french;
  EXPECT_EQ(french.find("localeEntries"), std::string::npos);
  store_locale("de");
  const std::string german = get(router, "/api/v1/status").body;
  EXPECT_NE(german.find(R"("locale":"de",)"), std::string::npos) << german;
  EXPECT_NE(german.find(R"("localeEntries":{"locale.nativeName":"Deutsch","tray.exit":"Beenden"},"retentionDays")"),
            std::string::npos)
      << german;
  store_locale(std::string(65, 'a'));
  EXPECT_NE(get(router, "/api/v1/status").body.find(R"("locale":"ja",)"), std::string::npos)
      << "an unusable stored locale keeps the default";
  (void)set_ui_language("en");
}

TEST_F(BaseRouterTest, TheFallbackServesThePage) {
  const AdminRouter router = base_router(state(), ready_, pool_);
  EXPECT_EQ(get(router, "/admin/users/online").header("cache-control"), "no-cache");
  const AdminResponse api = get(router, "/api/v1/nothing");
  EXPECT_EQ(api.status, 404u);
  EXPECT_EQ(api.body, R"({"error":"not_found"})");
}

} // namespace
} // namespace kestrum
