// Administration HTTPS through the real `serve` with the provider switched off
// (KESTRUM_SKERROW_OFFLINE): the status document of a fresh installation, and the switch
// refused while no provider account is linked, with nothing stored.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class AdminHttpsEndToEnd : public OpenNapServerTest {};

// Both refused calls run before the database and log checks at the end, so those two checks cover
// the PUT and the POST together.
TEST_F(AdminHttpsEndToEnd, UnlinkedStatusAndSwitch) {
  // Present, even empty, is enough.
  start_server_with("KESTRUM_SKERROW_OFFLINE", "", "admin-https-offline",
                    [](unsigned short port) { return open_nap_settings_sql(port, "Welcome"); });
  // Stops the test here if the offline line never shows up, before any administration call is
  // made.
  ASSERT_TRUE(wait_for_err(
      *server_, "KESTRUM_SKERROW_OFFLINE KESTRUM_SKERROW_OFFLINE is set; api.skerrow.net is never contacted\n",
      30s))
      << server_->err_so_far();
  const unsigned short port = listening_port(server_->err_so_far());
  ASSERT_NE(port, 0) << server_->err_so_far();

  const std::string status = admin_call(port, "GET", "/api/v1/admin/admin-https");
  ASSERT_TRUE(status.starts_with("HTTP/1.1 200 ")) << status;
  // The whole body is compared as text, so member order, the explicit nulls and the zero quota use
  // all count; an added member fails this too.
  EXPECT_EQ(http_body(status),
            R"({"service":"https://skerrow.net","linked":false,"fqdn":null,"enabled":false,)"
            R"("serving":"off","certificate":null,"remote":null,"hosts":[],"lastResult":null,)"
            R"("nextCheckAt":null,"applyNotBefore":null,)"
            R"("quota":{"limit":5,"windowDays":30,"required":0,"recent":0}})");

  // The empty argument is the place for extra request headers; this PUT sends no If-Match
  // revision.
  const std::string enable =
      admin_call(port, "PUT", "/api/v1/admin/admin-https", "", R"({"enabled":true})");
  ASSERT_TRUE(enable.starts_with("HTTP/1.1 409 ")) << enable;
  EXPECT_EQ(http_body(enable), R"({"error":"not_linked"})");
  // The refused PUT left the switch off, so the check answers with the disabled error, not with
  // "not_linked" again.
  const std::string check = admin_call(port, "POST", "/api/v1/admin/admin-https/check");
  ASSERT_TRUE(check.starts_with("HTTP/1.1 409 ")) << check;
  EXPECT_EQ(http_body(check), R"({"error":"admin_https_disabled"})");
  // Reads the database file itself, so a row written despite the 409 would be counted.
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT count(*) FROM app_settings WHERE section = 'admin_https'"),
            "0");
  EXPECT_EQ(server_->err_so_far().find("KESTRUM_ADMIN_HTTPS enabled="), std::string::npos);
}

} // namespace
} // namespace kestrum::e2e
