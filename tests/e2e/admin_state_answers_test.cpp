// What the administration answers of the running server's state, through the real
// `serve`: the access settings say that a listener pinned by --admin-bind (as every test
// server's is) does not serve the local network they store; the backup storage status
// leaves out what it does not know rather than writing nulls; and the local-to-global
// page refuses an address text that is none, naming it.

#include <string>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

class AdminStateAnswersEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-state-answers",
                 [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminStateAnswersEndToEnd, APinnedListenerSaysTheLocalNetworkIsNotServed) {
  const std::string path = "/api/v1/admin/settings/admin-access";
  const std::string set = admin_call(
      admin_port_, "PUT", path, "",
      R"({"exposure":"lan","passwordEnabled":true,"username":"Admin","password":"door-42-open"})");
  ASSERT_TRUE(set.starts_with("HTTP/1.1 200 ")) << set;
  EXPECT_EQ(http_body(set), R"({"exposure":"lan","passwordConfigured":true,"restartRequired":true})");

  // The listener stayed on its loopback address, where the page still answers, and says
  // the same; back to loopback, the stored exposure is the one served.
  const std::string session = admin_session_lines(admin_sign_in(admin_port_, "door-42-open"));
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", path, session)),
            R"({"exposure":"lan","passwordConfigured":true,"restartRequired":true})");
  EXPECT_EQ(http_body(admin_call(admin_port_, "PUT", path, session,
                                 R"({"exposure":"loopback","passwordEnabled":true,)"
                                 R"("username":"","password":""})")),
            R"({"exposure":"loopback","passwordConfigured":true,"restartRequired":false})");
}

TEST_F(AdminStateAnswersEndToEnd, TheBackupStatusLeavesOutWhatItDoesNotKnow) {
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", "/api/v1/admin/settings/vwb-backup/status")),
            R"({"state":"disabled"})");
}

TEST_F(AdminStateAnswersEndToEnd, AnExternalAddressThatIsNoneIsRefusedByName) {
  const std::string path = "/api/v1/admin/settings/local2global";
  const std::string read = admin_call(admin_port_, "GET", path);
  const std::string revision = between(read, R"("revision":)", ',');
  ASSERT_FALSE(revision.empty()) << read;
  const std::string refused =
      admin_call(admin_port_, "PUT", path, "If-Match: \"" + revision + "\"\r\n",
                 R"({"moderatorOnly":false,"externalAddress":"203.0.113"})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 422 ")) << refused;
  EXPECT_NE(http_body(refused).find(
                R"(externalAddress: invalid value: string "203.0.113", expected IPv4 address)"),
            std::string::npos)
      << refused;
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", path)), http_body(read));
}

} // namespace
} // namespace kestrum::e2e
