// The login page's write: the common password's states, its text rules, and the
// two-byte name rule that follows a stored change only.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/settings/settings_write_routes.hpp"
#include "persistence/names/login_names.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/admin/settings/settings_route_fixture.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kLoginPage = "/api/v1/admin/settings/login";

class LoginSettingsWriteTest : public testing::SettingsRouteFixture {
protected:
  LoginSettingsWriteTest() { set_allow_two_byte_username(false); }
  ~LoginSettingsWriteTest() override { set_allow_two_byte_username(false); }

  // A write of the page with the password switch and text; the rest as given.
  AdminResponse save(bool enabled, const std::string& password, bool two_byte = false,
                     std::string_view level = "user",
                     std::optional<std::string> if_match = std::nullopt) {
    const std::string body =
        std::string(R"({"allowUnregistered":true,"allowTwoByteUsername":)") +
        (two_byte ? "true" : "false") + R"(,"multiLoginEnabled":true,"unregisteredLevel":")" +
        std::string(level) + R"(","commonPasswordEnabled":)" + (enabled ? "true" : "false") +
        R"(,"commonPassword":")" + password + R"("})";
    return call(router_, testing::SettingsCall{
                             "PUT", std::string(kLoginPage), body,
                             if_match ? if_match : std::optional(std::to_string(stored_revision()))});
  }
  OpenNapRuntimeSettings stored() { return load_open_nap_settings(db_.database()).value().runtime; }
  static bool opens(const std::optional<std::string>& hash, std::string_view password) {
    return hash && verify_password_hash(*hash, password).value_or(false);
  }

  AdminRouter router_ = settings_write_routes(SettingsRouteState{&pool_});
};

TEST_F(LoginSettingsWriteTest, TheCommonPasswordsStates) {
  // Switched on before any password was ever set: refused, nothing stored.
  const std::uint64_t first = stored_revision();
  EXPECT_EQ(save(true, "").body, R"({"error":"invalid_login_settings"})");
  EXPECT_EQ(stored_revision(), first);

  // A new password while off: kept, not in force; the spaces are part of it.
  AdminResponse answer = save(false, " open sesame ");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_TRUE(answer.body.ends_with(R"("commonPasswordEnabled":false,"commonPasswordSet":true})"))
      << answer.body;
  EXPECT_FALSE(stored().common_password);
  EXPECT_TRUE(opens(stored().retained_common_password_hash, " open sesame "));
  EXPECT_FALSE(opens(stored().retained_common_password_hash, "open sesame"));

  // Switched on without the text: the kept password comes back in force.
  answer = save(true, "");
  EXPECT_TRUE(answer.body.ends_with(R"("commonPasswordEnabled":true,"commonPasswordSet":true})"))
      << answer.body;
  EXPECT_TRUE(opens(stored().common_password, " open sesame "));

  // A new one while on replaces both; off again keeps it for later.
  std::string answers = answer.body + save(true, "second").body;
  EXPECT_TRUE(opens(stored().common_password, "second"));
  answers += save(false, "").body;
  EXPECT_FALSE(stored().common_password);
  EXPECT_TRUE(opens(stored().retained_common_password_hash, "second"));
  EXPECT_EQ(answers.find("argon2"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("second"), std::string::npos) << answers;
}

TEST_F(LoginSettingsWriteTest, PasswordTextRules) {
  struct Case {
    std::string name;
    std::string password; // as written in the JSON string
    unsigned status;
  };
  const std::vector<Case> cases{
      {"1024 bytes", std::string(1024, 'p'), 200},
      {"1025 bytes", std::string(1025, 'p'), 400},
      {"a tab", "pass\\tword", 400},
      {"DEL", "pass\\u007fword", 400},
      {"two-byte characters", "パスワード", 200},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = stored_revision();
    const AdminResponse answer = save(false, c.password);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(stored_revision(), c.status == 200 ? before + 1 : before) << c.name;
  }
}

TEST_F(LoginSettingsWriteTest, LevelSwitchesAndTheTwoByteRule) {
  const std::string name = "名前";
  ASSERT_FALSE(validate_user_name(name, allow_two_byte_username()));
  // A refused write (stale) leaves the rule as it was.
  EXPECT_EQ(save(false, "", true, "leech", std::to_string(stored_revision() + 1)).status, 412u);
  EXPECT_FALSE(allow_two_byte_username());

  const AdminResponse answer = save(false, "", true, "leech");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_NE(answer.body.find(R"("allowTwoByteUsername":true,"multiLoginEnabled":true,)"
                             R"("unregisteredLevel":"leech")"),
            std::string::npos)
      << answer.body;
  EXPECT_TRUE(validate_user_name(name, allow_two_byte_username()));
  EXPECT_EQ(stored().unregistered_level, UserLevel::Leech);
  EXPECT_TRUE(stored().side.multi_login);
  EXPECT_NE(save(false, "", false, "user").body.find(R"("unregisteredLevel":"user")"),
            std::string::npos);
  EXPECT_EQ(stored().unregistered_level, UserLevel::User);
}

} // namespace
} // namespace kestrum
