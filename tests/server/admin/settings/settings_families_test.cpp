// The settings families over a live settings control: reads with their payload
// measure, and the write pipeline's order of refusals, revision check and updater.

#include "admin/settings/settings_families.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/settings/settings_revision.hpp"
#include "json/json_value.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kLevelNamesPath = "/api/v1/admin/settings/level-names";
constexpr std::string_view kLoginNoticePath = "/api/v1/admin/settings/login-notice";
constexpr std::string_view kLevelNamesBody =
    R"({"roleDisplayNames":["Leech","User","Mod","Admin","Elite","Console"]})";

class SettingsFamiliesTest : public testing::SettingsRouteFixture {
protected:
  AdminResponse put(std::string_view path, std::string body, std::optional<std::string> if_match,
                    std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{}) {
    testing::SettingsCall request{"PUT", std::string(path), std::move(body), std::move(if_match)};
    request.admin = std::move(admin);
    return call(router_, std::move(request));
  }

  // The stored runtime row's revision and updater.
  std::string stored_row() {
    return testing::text(db_, "SELECT revision || ' ' || updated_by FROM app_settings WHERE "
                              "section = 'open_nap_runtime'");
  }

  std::uint64_t content_revision(std::string_view path) {
    const AdminResponse answer = get(router_, std::string(path));
    return family_content_revision(JsonValue::from_json_text(answer.body).value());
  }

  AdminRouter router_ = settings_family_router(SettingsRouteState{&pool_});
};

TEST_F(SettingsFamiliesTest, WriteRefusalsComeInPipelineOrderAndStoreNothing) {
  const std::string current = "\"" + std::to_string(stored_revision()) + "\"";
  const std::string stale = std::to_string(stored_revision() - 1);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> if_match;
    std::string content_type = "application/json";
    unsigned status;
    std::string answer; // the whole body, or its beginning for the plain-text refusals
  };
  const std::vector<Case> cases{
      {"text/plain before everything", std::string(kLevelNamesBody), std::nullopt, "text/plain",
       415, "Expected request with `Content-Type: application/json`"},
      {"malformed body before If-Match", "{", std::nullopt, "application/json", 400,
       "Failed to parse the request body as JSON"},
      {"a document of the wrong shape", R"({"roleDisplayNames":"x"})", std::nullopt,
       "application/json", 422, "Failed to deserialize the JSON body"},
      {"revision in the body is no member", R"({"revision":1,"roleDisplayNames":[]})", current,
       "application/json", 422, "Failed to deserialize the JSON body"},
      {"no If-Match", std::string(kLevelNamesBody), std::nullopt, "application/json", 428,
       R"({"error":"if_match_required"})"},
      {"a negative revision", std::string(kLevelNamesBody), "-7", "application/json", 428,
       R"({"error":"if_match_required"})"},
      {"a lone plus", std::string(kLevelNamesBody), "+", "application/json", 428,
       R"({"error":"if_match_required"})"},
      {"names the rule refuses", R"({"roleDisplayNames":["A","A","B","C","D","E"]})", current,
       "application/json", 422, R"({"error":"invalid_level_names"})"},
      {"a stale revision", std::string(kLevelNamesBody), stale, "application/json", 412,
       R"({"error":"revision_conflict"})"},
  };
  const std::string row_before = stored_row();
  const AdminResponse names_before = get(router_, std::string(kLevelNamesPath));
  for (const Case& c : cases) {
    testing::SettingsCall request{"PUT", std::string(kLevelNamesPath), c.body, c.if_match};
    request.content_type = c.content_type;
    const AdminResponse answer = call(router_, std::move(request));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.name << ": " << answer.body;
    EXPECT_EQ(stored_row(), row_before) << c.name;
  }
  EXPECT_EQ(get(router_, std::string(kLevelNamesPath)).body, names_before.body);

  const AdminResponse anonymous = put(kLevelNamesPath, std::string(kLevelNamesBody), current,
                                      std::nullopt);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "");
  services_.settings_control = nullptr;
  const AdminResponse uncontrolled = put(kLevelNamesPath, std::string(kLevelNamesBody), current);
  EXPECT_EQ(uncontrolled.status, 500u);
  EXPECT_NE(uncontrolled.body.find("OpenNapSettingsControl"), std::string::npos);
  EXPECT_EQ(stored_row(), row_before);
}

TEST_F(SettingsFamiliesTest, QuotedAndBareRevisionsWriteAlikeAndStoreTheActor) {
  const std::uint64_t first = stored_revision();
  const AdminResponse quoted =
      put(kLevelNamesPath, std::string(kLevelNamesBody), "\"" + std::to_string(first) + "\"");
  ASSERT_EQ(quoted.status, 200u) << quoted.body;
  EXPECT_EQ(quoted.body, "{\"revision\":" + std::to_string(first + 1) +
                             R"(,"roleDisplayNames":["Leech","User","Mod","Admin","Elite","Console"]})");
  EXPECT_EQ(stored_row(), std::to_string(first + 1) + " loopback-admin");
  // The live names follow the stored ones.
  EXPECT_EQ(user_level_display_name(*control_->cells().role_display_names, 2), "Mod");

  const AdminResponse bare = put(kLevelNamesPath, std::string(kLevelNamesBody),
                                 std::to_string(first + 1), AuthenticatedAdmin{"boss", {}});
  ASSERT_EQ(bare.status, 200u) << bare.body;
  EXPECT_EQ(stored_row(), std::to_string(first + 2) + " boss");
}

TEST_F(SettingsFamiliesTest, ReadsAnswerEveryFamilyAndItsUnavailableCode) {
  struct Case {
    std::string path;
    std::string code;
    std::string begins; // the answer's first members
    // The size of the text sent, measured from the sender and body whether or not the
    // notice is on: none for the families that send no text, nor for the default
    // message of the day and consent, which send none.
    std::string sent = "";
  };
  const std::string revision = "{\"revision\":" + std::to_string(stored_revision());
  const std::vector<Case> cases{
      {"level-names", "level_names", revision + R"(,"roleDisplayNames":["Leech",)"},
      {"open-nap-tls", "open_nap_tls_settings", revision + R"(,"enabled":true})"},
      {"local2global", "local2global_settings",
       revision + R"(,"moderatorOnly":false,"externalAddress":null})"},
      {"login-notice", "login_notice_settings",
       revision + R"(,"enabled":false,"sender":"LoginIMBot","body":"",)",
       R"("sentPayload":{"size":11,)"},
      {"announcement", "announcement_settings", revision + R"(,"enabled":false,"intervalDays":6,)",
       R"("sentPayload":{"size":)"},
      {"motd", "motd_settings", revision + R"(,"body":")"},
      {"consent", "consent_settings", revision + R"(,"enabled":false,"body":")"},
      {"server-name", "server_name_settings",
       revision + R"(,"serverName":"kestrum.example","displayName":"","restartRequired":false})"},
      {"vwb-backup", "vwb_backup_settings", revision + ","},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = get(router_, "/api/v1/admin/settings/" + c.path);
    EXPECT_EQ(answer.status, 200u) << c.path;
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << c.path << ": " << answer.body;
    if (c.sent.empty()) {
      EXPECT_EQ(answer.body.find("sentPayload"), std::string::npos) << c.path;
    } else {
      EXPECT_NE(answer.body.find(c.sent), std::string::npos) << c.path << ": " << answer.body;
    }
  }
  testing::SettingsCall anonymous{"GET", std::string(kLevelNamesPath)};
  anonymous.admin = std::nullopt;
  const AdminResponse refused = call(router_, std::move(anonymous));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "");

  break_settings();
  for (const Case& c : cases) {
    const AdminResponse answer = get(router_, "/api/v1/admin/settings/" + c.path);
    EXPECT_EQ(answer.status, 503u) << c.path;
    EXPECT_EQ(answer.body, R"({"error":")" + c.code + R"(_unavailable"})") << c.path;
  }
  const AdminResponse write = put(kLevelNamesPath, std::string(kLevelNamesBody), "1");
  EXPECT_EQ(write.status, 503u);
  EXPECT_EQ(write.body, R"({"error":"level_names_unavailable"})");
}

TEST_F(SettingsFamiliesTest, LoginNoticeUpToThePayloadLimit) {
  const std::uint64_t limit = load_open_nap_settings(db_.database()).value().runtime.max_payload;
  // "<sender> <text>": the text that makes the payload exactly the limit.
  const std::size_t fits = limit - std::string_view("LoginIMBot ").size();
  const auto notice = [](std::size_t length) {
    return R"({"enabled":true,"sender":"LoginIMBot","body":")" + std::string(length, 'x') + "\"}";
  };
  const AdminResponse over =
      put(kLoginNoticePath, notice(fits + 1), std::to_string(stored_revision()));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.body, R"({"error":"payload_too_large","limit":)" + std::to_string(limit) +
                           R"(,"size":)" + std::to_string(limit + 1) + "}");
  // Switched off, the text is held to the same limit: switching it on later sends it.
  std::string off = notice(fits + 1);
  off.replace(off.find("true"), 4, "false");
  const AdminResponse over_while_off = put(kLoginNoticePath, off, std::to_string(stored_revision()));
  EXPECT_EQ(over_while_off.status, 400u);
  EXPECT_EQ(over_while_off.body, over.body);
  const AdminResponse exact = put(kLoginNoticePath, notice(fits), std::to_string(stored_revision()));
  ASSERT_EQ(exact.status, 200u) << exact.body.substr(0, 200);
  EXPECT_TRUE(exact.body.ends_with(R"(,"sentPayload":{"size":)" + std::to_string(limit) +
                                   R"(,"limit":)" + std::to_string(limit) + "}}"));

  const AdminResponse bad_sender = put(
      kLoginNoticePath, R"({"enabled":true,"sender":"no spaces","body":"hi"})",
      std::to_string(stored_revision()));
  EXPECT_EQ(bad_sender.status, 422u);
  EXPECT_EQ(bad_sender.body, R"({"error":"invalid_login_notice_settings"})");
}

TEST_F(SettingsFamiliesTest, AWriteLeavesTheOtherFamiliesContentRevisions) {
  const std::uint64_t names = content_revision(kLevelNamesPath);
  const std::uint64_t consent = content_revision("/api/v1/admin/settings/consent");
  const AdminResponse stored = put(
      "/api/v1/admin/settings/consent",
      R"({"enabled":true,"body":"Type {phrase} to agree","acceptPhrase":" yes ","chatBlock":true,)"
      R"("transferBlock":false,"mistypeBanEnabled":false,"mistypeBanAttempts":0,)"
      R"("mistypeBanHours":0,"retentionDays":7})",
      std::to_string(stored_revision()));
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_NE(stored.body.find(R"("acceptPhrase":"yes")"), std::string::npos) << stored.body;
  EXPECT_NE(stored.body.find(R"("sentPayload":{"size":)"), std::string::npos) << stored.body;
  EXPECT_EQ(content_revision(kLevelNamesPath), names);
  EXPECT_NE(content_revision("/api/v1/admin/settings/consent"), consent);
}

TEST_F(SettingsFamiliesTest, FamilyRulesRefuseWithTheirInvalidCode) {
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"local2global", R"({"moderatorOnly":true,"externalAddress":"192.168.1.10"})", 422,
       R"({"error":"invalid_local2global_settings"})"},
      {"local2global", R"({"moderatorOnly":true,"externalAddress":"0.0.0.0"})", 422,
       R"({"error":"invalid_local2global_settings"})"},
      {"announcement", R"({"enabled":true,"intervalDays":0,"maxDeliveries":1,"sender":"Bot","body":"x"})",
       422, R"({"error":"invalid_announcement_settings"})"},
      {"consent", R"({"enabled":true,"body":"  ","acceptPhrase":"yes","chatBlock":true,)"
                  R"("transferBlock":false,"mistypeBanEnabled":false,"mistypeBanAttempts":0,)"
                  R"("mistypeBanHours":0,"retentionDays":7})",
       422, R"({"error":"invalid_consent_settings"})"},
      {"local2global", R"({"moderatorOnly":true,"externalAddress":"203.0.113.9"})", 200,
       R"(,"moderatorOnly":true,"externalAddress":"203.0.113.9"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer =
        put("/api/v1/admin/settings/" + c.path, c.body, std::to_string(stored_revision()));
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    EXPECT_TRUE(answer.body.ends_with(c.answer)) << c.path << ": " << answer.body;
  }
  // The two families with writes of their own have no generic write here.
  const AdminResponse server_name = put("/api/v1/admin/settings/server-name",
                                        R"({"serverName":"a","displayName":""})", "1");
  EXPECT_EQ(server_name.status, 405u);
}

} // namespace
} // namespace kestrum
