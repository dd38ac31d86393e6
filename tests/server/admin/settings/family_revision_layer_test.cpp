// The family revision layer, over the real settings routes and over scripted routes
// that answer what the real ones never do.

#include "admin/settings/family_revision_layer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/settings/settings_families.hpp"
#include "admin/settings/settings_read_routes.hpp"
#include "admin/settings/settings_revision.hpp"
#include "admin/settings/settings_write_routes.hpp"
#include "json/json_value.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kLayerUpnp = "/api/v1/admin/settings/upnp";
constexpr std::string_view kLayerMsgServ = "/api/v1/admin/settings/msgserv";

class FamilyRevisionLayerTest : public testing::SettingsRouteFixture {
protected:
  FamilyRevisionLayerTest() {
    router_.merge(settings_family_router(SettingsRouteState{&pool_}));
    router_.merge(settings_read_router(SettingsRouteState{&pool_}));
    router_.merge(settings_write_routes(SettingsRouteState{&pool_}));
    install_family_revision_layer(router_);
  }

  std::string revision_of(std::string_view path) {
    const AdminResponse answer = get(router_, std::string(path));
    return JsonValue::from_json_text(answer.body).value().if_object()->at("revision").to_json_text();
  }

  AdminResponse put(std::string_view path, std::string body, std::optional<std::string> if_match) {
    return call(router_, testing::SettingsCall{"PUT", std::string(path), std::move(body),
                                               std::move(if_match)});
  }

  AdminRouter router_;
};

TEST_F(FamilyRevisionLayerTest, PagesSeeTheirOwnRevisions) {
  const AdminResponse upnp = get(router_, std::string(kLayerUpnp));
  const std::uint64_t content = family_content_revision(JsonValue::from_json_text(upnp.body).value());
  EXPECT_EQ(upnp.body, R"({"enabled":false,"revision":)" + std::to_string(content) + "}");
  const std::string upnp_first = revision_of(kLayerUpnp);
  const std::string msgserv_first = revision_of(kLayerMsgServ);

  // Two pages saved with the revisions they were first shown: both pass, though the
  // first save moved the stored revision under the second.
  const AdminResponse upnp_saved = put(kLayerUpnp, R"({"enabled":true})", "\"" + upnp_first + "\"");
  ASSERT_EQ(upnp_saved.status, 200u) << upnp_saved.body;
  const AdminResponse msgserv_saved =
      put(kLayerMsgServ, R"({"enabled":false})", "\"" + msgserv_first + "\"");
  ASSERT_EQ(msgserv_saved.status, 200u) << msgserv_saved.body;
  EXPECT_NE(revision_of(kLayerUpnp), upnp_first);
  EXPECT_EQ(msgserv_saved.body.find(msgserv_first), std::string::npos);

  // The same page twice with its old revision: refused before its handler.
  const std::uint64_t stored = stored_revision();
  const AdminResponse again = put(kLayerUpnp, R"({"enabled":false})", "\"" + upnp_first + "\"");
  EXPECT_EQ(again.status, 412u);
  EXPECT_EQ(again.body, R"({"error":"revision_conflict"})");
  EXPECT_EQ(stored_revision(), stored);
  // Nor is the stored revision a page revision.
  EXPECT_EQ(put(kLayerUpnp, R"({"enabled":false})", std::to_string(stored)).status, 412u);

  // Saving a page unchanged keeps its revision, though the stored one moves on.
  const std::string upnp_now = revision_of(kLayerUpnp);
  const AdminResponse same = put(kLayerUpnp, R"({"enabled":true})", upnp_now);
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(revision_of(kLayerUpnp), upnp_now);
  EXPECT_EQ(stored_revision(), stored + 1);
}

TEST_F(FamilyRevisionLayerTest, WhatPassesTheLayerUntouched) {
  // Not listed: the block list shows its own revision as it is.
  services_.filename_blocklist =
      std::make_shared<const FilenameBlockList>(FilenameBlockList::empty(db_.database()));
  EXPECT_EQ(get(router_, "/api/v1/admin/settings/filename-blocklist").body,
            R"({"revision":1,"rules":[],"enabled":true})");
  // Without If-Match the handler answers itself.
  const AdminResponse missing = put(kLayerUpnp, R"({"enabled":true})", std::nullopt);
  EXPECT_EQ(missing.status, 428u);
  // A look-up that fails is returned as it is.
  break_settings();
  const AdminResponse unavailable = put(kLayerUpnp, R"({"enabled":true})", "1");
  EXPECT_EQ(unavailable.status, 503u);
  EXPECT_EQ(unavailable.body, R"({"error":"upnp_settings_unavailable"})");
  EXPECT_FALSE(is_family_revision_path("/api/v1/admin/settings/upnp/"));
  EXPECT_FALSE(is_family_revision_path("/api/v1/admin/settings/filename-blocklist"));
  EXPECT_FALSE(is_family_revision_path("/api/v1/admin/settings/admin-access"));
  EXPECT_TRUE(is_family_revision_path("/api/v1/admin/settings/console"));
}

TEST_F(FamilyRevisionLayerTest, BodiesUpToWhatTheLayerReads) {
  EXPECT_EQ(router_.body_limit(kLayerUpnp), kFamilyRevisionBodyLimit);
  const std::string revision = revision_of(kLayerUpnp);
  testing::SettingsCall large{"PUT", std::string(kLayerUpnp), std::string(3'000'000, ' '), revision};
  const AdminResponse handler_limit = call(router_, std::move(large));
  EXPECT_EQ(handler_limit.status, 413u);
  EXPECT_TRUE(handler_limit.body.starts_with("Failed to buffer the request body")) << handler_limit.body;

  AdminRequest cut;
  cut.method = "PUT";
  cut.path = std::string(kLayerUpnp);
  cut.headers.set("if-match", revision);
  cut.headers.set("content-type", "application/json");
  cut.body = std::string(kFamilyRevisionBodyLimit, ' ');
  cut.body_limit_exceeded = true;
  cut.admin = AuthenticatedAdmin{};
  const AdminResponse too_large = testing::run_coro(io_, [&] { return router_.handle(cut); });
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "");
}

// Routes that answer what the settings handlers never do.
TEST_F(FamilyRevisionLayerTest, ScriptedAnswers) {
  int writes = 0;
  std::string page_body = R"({"revision":3,"value":1})";
  AdminRouter scripted;
  scripted.route("GET", kLayerUpnp, [&](AdminRequest) -> boost::asio::awaitable<AdminResponse> {
    co_return AdminResponse::json(200, page_body);
  });
  scripted.route("PUT", kLayerUpnp, [&](AdminRequest request) -> boost::asio::awaitable<AdminResponse> {
    ++writes;
    EXPECT_EQ(request.header("if-match"), std::optional<std::string_view>("\"3\""));
    co_return AdminResponse::error(412, "revision_conflict");
  });
  install_family_revision_layer(scripted);
  const std::string content = std::to_string(
      family_content_revision(JsonValue::from_json_text(page_body).value()));
  const AdminResponse conflict = call(scripted, testing::SettingsCall{"PUT", std::string(kLayerUpnp), "{}", content});
  EXPECT_EQ(conflict.status, 412u);
  EXPECT_EQ(writes, 5);

  // A write refused each time another page's save moved the stored revision on costs no
  // attempt: the ninth is made. One refused under an unmoved revision costs one.
  writes = 0;
  std::uint64_t stored = 3;
  AdminRouter contended;
  contended.route("GET", kLayerUpnp, [&](AdminRequest) -> boost::asio::awaitable<AdminResponse> {
    co_return AdminResponse::json(200,
                                  R"({"revision":)" + std::to_string(stored) + R"(,"value":1})");
  });
  contended.route(
      "PUT", kLayerUpnp, [&](AdminRequest request) -> boost::asio::awaitable<AdminResponse> {
        ++writes;
        EXPECT_EQ(request.header("if-match"),
                  std::optional<std::string>("\"" + std::to_string(stored) + "\""));
        if (writes < 9) {
          stored += writes % 2 == 0 ? 0 : 2; // every other refusal met an unmoved revision
          co_return AdminResponse::error(412, "revision_conflict");
        }
        co_return AdminResponse::json(200, R"({"revision":)" + std::to_string(stored + 1) +
                                               R"(,"value":1})");
      });
  install_family_revision_layer(contended);
  const AdminResponse made =
      call(contended, testing::SettingsCall{"PUT", std::string(kLayerUpnp), "{}", content});
  EXPECT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(writes, 9);

  // Revisions that are no stored revision pass unchanged; a look-up without one is 500.
  for (const std::string body : {R"({"revision":-1,"value":1})", R"({"revision":1.5})",
                                 R"({"revision":"7"})", R"([1])"}) {
    page_body = body;
    EXPECT_EQ(get(scripted, std::string(kLayerUpnp)).body, body);
    const AdminResponse lookup =
        call(scripted, testing::SettingsCall{"PUT", std::string(kLayerUpnp), "{}", "1"});
    EXPECT_EQ(lookup.status, 500u) << body;
    EXPECT_EQ(lookup.body, "") << body;
  }
}

} // namespace
} // namespace kestrum
