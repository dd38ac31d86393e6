// The dynamic DNS link of a running `serve`: built once at the service start with the
// transport chosen then (here the offline one), its tasks ending with the server.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class DynamicDnsLinkEndToEnd : public OpenNapServerTest {};

TEST_F(DynamicDnsLinkEndToEnd, TheStartBuildsTheLinkOnceAndItsTasksEndWithTheServer) {
  start_server_with("KESTRUM_SKERROW_OFFLINE", "1", "dynamic-dns-offline",
                    [](unsigned short port) { return open_nap_settings_sql(port, R"(Line one)"); });
  const std::string line =
      "KESTRUM_SKERROW_OFFLINE KESTRUM_SKERROW_OFFLINE is set; api.skerrow.net is never contacted\n";
  ASSERT_TRUE(wait_for_err(*server_, line, 30s)) << server_->err_so_far();
  const std::string err = server_->err_so_far();
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos);
  // TearDown ends the server with SIGINT and expects it to exit 0: neither task of the
  // link keeps it running.
}

} // namespace
} // namespace kestrum::e2e
