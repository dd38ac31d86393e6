// The earlier-server compatibility route over a migrated main store.

#include "admin/settings/vantrel_compat_routes.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/admin/store_route_fixture.hpp"
#include "server/support/admin_request.hpp"

namespace kestrum {
namespace {

class VantrelCompatRoutesTest : public testing::StoreRouteTest {
protected:
  AdminResponse send(std::string method, std::string body = "") {
    return handle(router_, testing::admin_request({.method = std::move(method),
                                                   .path = "/api/v1/admin/settings/vantrel-compat",
                                                   .body = std::move(body)}));
  }

  std::vector<std::string> audits() { return audit_fields({"target", "outcome"}); }

  std::string stored_section() {
    return stored_text("SELECT json_value FROM app_settings WHERE section = 'vantrel_compat'");
  }

  AdminRouter router_ =
      vantrel_compat_router(VantrelCompatRouteState{db_.database(), &pool_, log_.log});
};

TEST_F(VantrelCompatRoutesTest, TheKeyIsKeptSealedAndNeverShown) {
  EXPECT_EQ(send("GET").body, R"({"tarnidLoginEnabled":false,"tarnidKeyConfigured":false})");
  db_.exec("INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
           "VALUES ('vantrel_compat', 1, '{\"kept\":7}', '', 'test')");

  const AdminResponse keyed =
      send("PUT", R"({"tarnidLoginEnabled":true,"tarnidKey":"tarnid-key-text"})");
  EXPECT_EQ(keyed.body, R"({"tarnidLoginEnabled":true,"tarnidKeyConfigured":true})");
  EXPECT_EQ(audits(), std::vector<std::string>{"key success"});
  // No key, or an empty one, keeps the stored key.
  EXPECT_EQ(send("PUT", R"({"tarnidLoginEnabled":false,"tarnidKey":""})").body,
            R"({"tarnidLoginEnabled":false,"tarnidKeyConfigured":true})");
  EXPECT_EQ(send("PUT", R"({"tarnidLoginEnabled":true,"extra":[1]})").body,
            R"({"tarnidLoginEnabled":true,"tarnidKeyConfigured":true})");
  EXPECT_EQ(audits(), (std::vector<std::string>{"settings success", "settings success"}));

  const std::string section = stored_section();
  EXPECT_NE(section.find(R"("kept":7)"), std::string::npos) << section;
  EXPECT_EQ(section.find("tarnid-key-text"), std::string::npos);
  EXPECT_EQ(logged_.find("tarnid-key-text"), std::string::npos);

  EXPECT_EQ(send("PUT", R"({"tarnidKey":"k"})").status, 422u);
  EXPECT_TRUE(audits().empty());
}

TEST_F(VantrelCompatRoutesTest, AStoreThatCannotBeOpenedIsUnavailable) {
  router_ = vantrel_compat_router(VantrelCompatRouteState{
      Database::without_migration(log_.dir.file("missing") / "main.sqlite"), &pool_, log_.log});
  EXPECT_EQ(send("GET").status, 503u);
  EXPECT_EQ(send("PUT", R"({"tarnidLoginEnabled":true})").body,
            R"({"error":"vantrel_compat_unavailable"})");
  EXPECT_EQ(audits(), std::vector<std::string>{"settings failure"});
}

} // namespace
} // namespace kestrum
