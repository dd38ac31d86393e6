// The administration access settings over a migrated main store, applied to a live
// access state and address watch.

#include "admin/admin_access_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "persistence/admin/admin_credential.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace ip = boost::asio::ip;

const ip::tcp::endpoint kAccessLoopback(ip::make_address("127.0.0.1"), 38080);
const ip::tcp::endpoint kAccessWildcard(ip::make_address("0.0.0.0"), 38080);

std::string access_body(std::string_view exposure, bool enabled, std::string_view username,
                        std::string_view password) {
  return R"({"exposure":")" + std::string(exposure) + R"(","passwordEnabled":)" +
         (enabled ? "true" : "false") + R"(,"username":")" + std::string(username) +
         R"(","password":")" + std::string(password) + R"("})";
}

class AdminAccessRoutesTest : public ::testing::Test {
protected:
  void SetUp() override {
    router_.emplace(admin_access_router(AdminAccessRouteState{
        {fixture_.database(), &pool_, std::nullopt},
        AdminAddressControl{access_, watch_, false}}));
  }

  AdminResponse put(const std::string& body, std::optional<AuthenticatedAdmin> admin =
                                                 AuthenticatedAdmin{}) {
    AdminRequest request;
    request.method = "PUT";
    request.path = "/api/v1/admin/settings/admin-access";
    request.headers.set("content-type", "application/json");
    request.body = body;
    request.admin = std::move(admin);
    return testing::run_coro(io_, [&] { return router_->handle(std::move(request)); });
  }

  AdminResponse get() {
    AdminRequest request;
    request.method = "GET";
    request.path = "/api/v1/admin/settings/admin-access";
    return testing::run_coro(io_, [&] { return router_->handle(std::move(request)); });
  }

  void store(bool required, std::optional<StoredAdminCredential> credential) {
    ASSERT_TRUE(store_admin_access_policy(fixture_.database(), required,
                                          AdminExposure::Loopback, credential, "test"));
  }

  std::string last_audit() {
    return testing::text(fixture_, "SELECT actor || ' ' || details_json FROM audit_events "
                                   "ORDER BY rowid DESC LIMIT 1");
  }

  testing::AccountDatabase fixture_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::shared_ptr<AdminAccessState> access_ =
      std::make_shared<AdminAccessState>(AdminAccess{false, AdminExposure::Loopback,
                                                     kAccessLoopback});
  std::shared_ptr<AdminAddressWatch> watch_ = std::make_shared<AdminAddressWatch>(kAccessLoopback);
  std::optional<AdminRouter> router_;
};

TEST_F(AdminAccessRoutesTest, RefusalsLeaveEverythingAsItWas) {
  const std::string hash = hash_password("s3cret").value();
  struct Case {
    std::string name;
    bool stored_required;
    bool stored_credential;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"external without a password", false, false, access_body("external", false, "", ""),
       "external_admin_password_required"},
      {"lan needs a password too", false, false, access_body("lan", false, "boss", "pw"),
       "admin_password_required"},
      {"lan with the switch on but nothing stored", false, false,
       access_body("lan", true, "", ""), "admin_password_required"},
      {"a name without a password", true, true, access_body("loopback", true, "boss", ""),
       "admin_password_required"},
      {"a password without a name", false, false, access_body("loopback", true, "", "pw"),
       "admin_username_required"},
      {"a password of 1025 bytes", false, false,
       access_body("loopback", true, "boss", std::string(1025, 'p')), "admin_password_invalid"},
      {"a tab in the password", false, false, access_body("loopback", true, "boss", "a\\tb"),
       "admin_password_invalid"},
      {"U+0085 in the password", false, false, access_body("loopback", true, "boss", "a\\u0085b"),
       "admin_password_invalid"},
      {"the name is checked first", false, false,
       access_body("loopback", true, "bad name", "a\\tb"), "admin_username_invalid"},
  };
  for (const Case& c : cases) {
    std::optional<StoredAdminCredential> credential;
    if (c.stored_credential) {
      credential = StoredAdminCredential{"Admin", hash};
    }
    fixture_.exec("DELETE FROM app_settings WHERE section = 'admin_credentials'");
    store(c.stored_required, credential);
    const std::string audit_before = last_audit();
    const AdminResponse answer = put(c.body);
    EXPECT_EQ(answer.status, 400u) << c.name;
    EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})") << c.name;
    EXPECT_EQ(last_audit(), audit_before) << c.name;
    EXPECT_EQ(watch_->get(), kAccessLoopback) << c.name;
  }
  const AdminResponse anonymous = put(access_body("loopback", false, "", ""), std::nullopt);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "");
}

TEST_F(AdminAccessRoutesTest, StoresAppliesAndMovesTheListener) {
  // A password given with the switch off is still stored, but nothing is required.
  AdminResponse answer = put(access_body("loopback", false, "Boss", "s3cret"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"exposure":"loopback","passwordConfigured":false,"restartRequired":false})");
  EXPECT_EQ(last_audit(), R"(loopback-admin {"credentialsReplaced":true,"exposure":"loopback",)"
                          R"("passwordConfigured":false})");
  auto stored = load_admin_credential(fixture_.database());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->username, "Boss");

  // With a password required and a credential stored, an empty pair keeps the
  // credential; lan moves the listener to every address on the same port, and back.
  store(true, std::nullopt);
  answer = put(access_body("lan", true, "", ""),
               AuthenticatedAdmin{std::string("Boss"), CredentialFingerprint{}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"exposure":"lan","passwordConfigured":true,"restartRequired":false})");
  EXPECT_EQ(access_->snapshot(), (AdminAccess{true, AdminExposure::Lan, kAccessWildcard}));
  EXPECT_EQ(watch_->get(), kAccessWildcard);
  EXPECT_EQ(last_audit(), R"(Boss {"credentialsReplaced":false,"exposure":"lan",)"
                          R"("passwordConfigured":true})");
  EXPECT_EQ(get().body, answer.body);

  const std::uint64_t version = watch_->version();
  ASSERT_EQ(put(access_body("lan", true, "", "")).status, 200u);
  EXPECT_EQ(watch_->version(), version) << "the same exposure publishes no address";
  ASSERT_EQ(put(access_body("loopback", true, "", "")).status, 200u);
  EXPECT_EQ(watch_->get(), kAccessLoopback);
}

TEST_F(AdminAccessRoutesTest, AListenerLeftOnLoopbackDoesNotServeTheLocalNetwork) {
  // serve --admin-bind 127.0.0.1:38080: lan is stored and in force, but the listener
  // stays where the option put it, so the answer says the setting is not applied.
  router_.emplace(admin_access_router(AdminAccessRouteState{
      {fixture_.database(), &pool_, std::nullopt}, AdminAddressControl{access_, watch_, true}}));
  const std::uint64_t version = watch_->version();
  AdminResponse answer = put(access_body("lan", true, "Boss", "s3cret"));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"exposure":"lan","passwordConfigured":true,"restartRequired":true})");
  EXPECT_EQ(access_->snapshot(), (AdminAccess{true, AdminExposure::Lan, kAccessLoopback}));
  EXPECT_EQ(watch_->version(), version) << "a pinned address is never moved";
  EXPECT_EQ(get().body, answer.body);
  answer = put(access_body("loopback", true, "", ""));
  EXPECT_EQ(answer.body,
            R"({"exposure":"loopback","passwordConfigured":true,"restartRequired":false})");

  // Without the pin, a move to every address that fell back to the old one (the
  // listener's supervisor records where it listens) reads the same.
  SetUp();
  ASSERT_EQ(put(access_body("lan", true, "", "")).status, 200u);
  EXPECT_EQ(get().body, R"({"exposure":"lan","passwordConfigured":true,"restartRequired":false})");
  access_->store(AdminAccess{true, AdminExposure::Lan, kAccessLoopback});
  EXPECT_EQ(get().body, R"({"exposure":"lan","passwordConfigured":true,"restartRequired":true})");
}

// The read answer sent back as it is keeps what is stored: its own keys are taken back
// without effect, and the absent switch is the requirement the read showed.
TEST_F(AdminAccessRoutesTest, TheReadAnswerSentBackKeepsThePolicy) {
  store(true, StoredAdminCredential{"Admin", hash_password("s3cret").value()});
  ASSERT_EQ(put(access_body("lan", true, "", "")).status, 200u);
  const std::string read = get().body;
  const AdminResponse back = put(read);
  ASSERT_EQ(back.status, 200u) << back.body;
  EXPECT_EQ(back.body, read);
  EXPECT_EQ(access_->snapshot(), (AdminAccess{true, AdminExposure::Lan, kAccessWildcard}));
  auto credential = load_admin_credential(fixture_.database());
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->username, "Admin");

  // The answer's flag asks for nothing: with no password required it stays so.
  store(false, std::nullopt);
  const AdminResponse flagged = put(R"({"exposure":"loopback","passwordConfigured":true})");
  ASSERT_EQ(flagged.status, 200u) << flagged.body;
  EXPECT_EQ(flagged.body,
            R"({"exposure":"loopback","passwordConfigured":false,"restartRequired":false})");
}

TEST_F(AdminAccessRoutesTest, ReadsCompareStoredAndLive) {
  EXPECT_EQ(get().body,
            R"({"exposure":"loopback","passwordConfigured":false,"restartRequired":false})");
  store(true, StoredAdminCredential{"Admin", hash_password("s3cret").value()});
  EXPECT_EQ(get().body,
            R"({"exposure":"loopback","passwordConfigured":true,"restartRequired":true})");
  fixture_.exec("PRAGMA ignore_check_constraints = ON");
  fixture_.exec("UPDATE admin_access_policy SET exposure = 'public'");
  EXPECT_EQ(get().body, R"({"error":"admin_access_settings_unavailable"})");
}

} // namespace
} // namespace kestrum
