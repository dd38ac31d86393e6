// The read-only settings documents: which handlers ask for the administrator, their
// unavailable codes, and the members they fill from live state rather than the store.

#include "admin/settings/settings_read_routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/deny_list.hpp"
#include "accounts/user_id_blacklist.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"
#include "settings/operator_notice.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace {

struct SettingsPage {
  std::string path;
  bool needs_admin;
  std::string unavailable;
};

const std::vector<SettingsPage> kSettingsPages{
    {"login", false, "login_settings_unavailable"},
    {"search", false, "search_settings_unavailable"},
    {"console", false, "console_settings_unavailable"},
    {"listener", false, "listener_settings_unavailable"},
    {"share-limits", false, "share_limit_settings_unavailable"},
    {"private-message", false, "private_message_settings_unavailable"},
    {"client-blocklist", false, "client_blocklist_settings_unavailable"},
    {"transfer-request-limit", false, "transfer_request_settings_unavailable"},
    {"ban", true, "ban_settings_unavailable"},
    {"upnp", true, "upnp_settings_unavailable"},
    {"channel", false, "channel_settings_unavailable"},
    {"logging", false, "logging_settings_unavailable"},
    {"msgserv", true, "msgserv_settings_unavailable"},
    {"protocol-language", true, "protocol_language_unavailable"},
    {"update-check", true, "update_check_settings_unavailable"},
    {"minimum-share", true, "minimum_share_settings_unavailable"},
    {"extended-report", true, "extended_report_settings_unavailable"},
    {"startup-browser", true, "startup_browser_settings_unavailable"},
    {"user-id-blacklist", true, "user_id_blacklist_unavailable"},
    {"password-rules", true, "password_rules_settings_unavailable"},
};

class SettingsReadRoutesTest : public testing::SettingsRouteFixture {
protected:
  SettingsReadRoutesTest() {
    services_.operator_notices = notices_;
    services_.user_id_blacklist = std::make_shared<const UserIdBlacklist>(
        UserIdBlacklist::with_store(db_.database()));
    services_.password_deny_list = std::make_shared<const PasswordDenyList>(
        PasswordDenyList::with_store(db_.database()));
  }

  AdminResponse page(const std::string& path, bool admin = true) {
    testing::SettingsCall request{"GET", "/api/v1/admin/settings/" + path};
    if (!admin) {
      request.admin = std::nullopt;
    }
    return call(router_, std::move(request));
  }

  std::shared_ptr<OperatorNoticeSettings> notices_ = std::make_shared<OperatorNoticeSettings>(true);
  AdminRouter router_ = settings_read_router(SettingsRouteState{&pool_});
};

TEST_F(SettingsReadRoutesTest, OnlyTheMarkedHandlersAskForTheAdministrator) {
  const std::string revision = "{\"revision\":" + std::to_string(stored_revision()) + ",";
  for (const SettingsPage& p : kSettingsPages) {
    const AdminResponse signed_in = page(p.path);
    EXPECT_EQ(signed_in.status, 200u) << p.path << ": " << signed_in.body;
    EXPECT_TRUE(signed_in.body.starts_with(revision)) << p.path << ": " << signed_in.body;
    const AdminResponse anonymous = page(p.path, false);
    if (p.needs_admin) {
      EXPECT_EQ(anonymous.status, 401u) << p.path;
      EXPECT_EQ(anonymous.body, "") << p.path;
    } else {
      EXPECT_EQ(anonymous.body, signed_in.body) << p.path;
    }
  }
}

TEST_F(SettingsReadRoutesTest, AnUnreadableStoreAnswersEachPagesCode) {
  break_settings();
  for (const SettingsPage& p : kSettingsPages) {
    const AdminResponse answer = page(p.path);
    EXPECT_EQ(answer.status, 503u) << p.path;
    EXPECT_EQ(answer.body, R"({"error":")" + p.unavailable + R"("})") << p.path;
  }
}

TEST_F(SettingsReadRoutesTest, TheChannelPageNeedsItsPolicyRow) {
  const AdminResponse read = page("channel");
  EXPECT_NE(read.body.find(R"("policyRevision":1,"userChannelMembershipCap":)"), std::string::npos)
      << read.body;
  db_.exec("DELETE FROM channel_runtime_policy");
  const AdminResponse unreadable = page("channel");
  EXPECT_EQ(unreadable.status, 503u);
  EXPECT_EQ(unreadable.body, R"({"error":"channel_settings_unavailable"})");
  // The other pages do not read the row.
  EXPECT_EQ(page("logging").status, 200u);
}

TEST_F(SettingsReadRoutesTest, LiveValuesAndDefaults) {
  // The logging page shows the live notice switch, whatever is stored.
  notices_->set_wallop_server_bans(false);
  EXPECT_TRUE(page("logging").body.ends_with(R"(,"wallopServerBans":false})")) << page("logging").body;
  ASSERT_TRUE(services_.user_id_blacklist->replace_all({"bad", "worse"}).has_value());
  EXPECT_TRUE(page("user-id-blacklist").body.ends_with(R"("fragments":["bad","worse"]})"))
      << page("user-id-blacklist").body;
  // A blank stored endpoint stays blank: no update service is built in.
  set_runtime("updateCheckEndpoint", "' '");
  EXPECT_TRUE(page("update-check").body.ends_with(R"("endpoint":"","defaultEndpoint":""})"))
      << page("update-check").body;
  // Limits that are off show the figure a page offers when switched on again.
  const AdminResponse search = page("search");
  EXPECT_NE(search.body.find(R"("browseMaxResultsEnabled":false,"browseMaxResults":10000)"),
            std::string::npos)
      << search.body;
  // No password text leaves the login page.
  EXPECT_TRUE(page("login").body.ends_with(R"("commonPasswordEnabled":false,"commonPasswordSet":false})"))
      << page("login").body;
}

TEST_F(SettingsReadRoutesTest, AMissingServiceFailsOnlyItsPages) {
  services_.password_deny_list = nullptr;
  const AdminResponse missing = page("password-rules");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(missing.body.find("PasswordDenyList"), std::string::npos);
  EXPECT_EQ(page("user-id-blacklist").status, 200u);
  services_.settings_control = nullptr;
  EXPECT_EQ(page("login").status, 500u);
}

TEST_F(SettingsReadRoutesTest, TheFilenameBlockListReportsItsOwnRevision) {
  EXPECT_EQ(page("filename-blocklist").status, 500u); // no list
  const auto list = std::make_shared<const FilenameBlockList>(FilenameBlockList::empty(db_.database()));
  services_.filename_blocklist = list;
  ASSERT_TRUE(list->replace_rules(1, {"*.exe"}).has_value());
  list->set_enabled(false);
  EXPECT_EQ(page("filename-blocklist").body, R"({"revision":2,"rules":["*.exe"],"enabled":false})");
}

} // namespace
} // namespace kestrum
