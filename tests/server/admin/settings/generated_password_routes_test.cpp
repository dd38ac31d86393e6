// The generated-password settings route over a migrated main store.

#include "admin/settings/generated_password_routes.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "persistence/sealing/generated_password_settings.hpp"
#include "server/admin/store_route_fixture.hpp"
#include "server/support/admin_request.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kGeneratedPath = "/api/v1/admin/settings/generated-password";

class GeneratedPasswordRoutesTest : public testing::StoreRouteTest {
protected:
  AdminResponse send(std::string method, std::string body = "") {
    return handle(router_, testing::admin_request({.method = std::move(method),
                                                   .path = std::string(kGeneratedPath),
                                                   .body = std::move(body)}));
  }

  // "target outcome" of each audit record since the last call.
  std::vector<std::string> audits() { return audit_fields({"target", "outcome"}); }

  std::string secret() {
    const SecretBytes bytes = load_or_create_generated_password_secret(db_.database()).value();
    return std::string(bytes.view());
  }

  AdminRouter router_ =
      generated_password_router(GeneratedPasswordRouteState{db_.database(), &pool_, log_.log});
};

TEST_F(GeneratedPasswordRoutesTest, TheSwitchAndADerivedSecret) {
  EXPECT_EQ(send("GET").body, R"({"enabled":true,"secretConfigured":false})");
  EXPECT_FALSE(generated_password_settings_exist(db_.database()).value()); // GET made nothing
  // The read sent back: saved, and nothing stored (no secret drawn).
  EXPECT_EQ(send("PUT", R"({"enabled":true,"secretConfigured":false})").body,
            R"({"enabled":true,"secretConfigured":false})");
  EXPECT_FALSE(generated_password_settings_exist(db_.database()).value());
  EXPECT_EQ(audits(), std::vector<std::string>{"settings success"});

  EXPECT_EQ(send("PUT", R"({"enabled":false,"other":1})").body,
            R"({"enabled":false,"secretConfigured":true})");
  EXPECT_EQ(audits(), std::vector<std::string>{"settings success"});
  const std::string random = secret();

  EXPECT_EQ(send("PUT", R"({"enabled":true,"secret":""})").body,
            R"({"enabled":true,"secretConfigured":true})");
  EXPECT_EQ(secret(), random);
  EXPECT_EQ(audits(), std::vector<std::string>{"settings success"});

  // The same text gives the same secret on every installation.
  EXPECT_EQ(send("PUT", R"({"enabled":true,"secret":"shared phrase"})").status, 200u);
  EXPECT_EQ(audits(), (std::vector<std::string>{"secret success", "settings success"}));
  const auto derived = derive_generated_password_secret("shared phrase").value();
  EXPECT_EQ(secret(), std::string(derived.begin(), derived.end()));
  EXPECT_NE(derive_generated_password_secret("shared phrase "),
            derive_generated_password_secret("shared phrase"));
  EXPECT_EQ(logged_.find("shared phrase"), std::string::npos);

  EXPECT_EQ(send("PUT", R"({"secret":"x"})").status, 422u);
  EXPECT_TRUE(audits().empty());
}

TEST_F(GeneratedPasswordRoutesTest, AnUnreadableSecretFailsThePutButNotTheGet) {
  ASSERT_EQ(send("PUT", R"({"enabled":false})").status, 200u);
  (void)audits();
  db_.exec("UPDATE generated_password_settings SET secret_ciphertext = zeroblob(8)");
  EXPECT_EQ(send("PUT", R"({"enabled":false})").body,
            R"({"error":"generated_password_unavailable"})");
  EXPECT_EQ(audits(), std::vector<std::string>{"settings failure"});
  EXPECT_EQ(send("GET").status, 200u);
}

} // namespace
} // namespace kestrum
