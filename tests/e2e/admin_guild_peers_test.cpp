// The guild peers as the administration sees and changes them, through a real guild
// pair: north lists south as connected, with the users south announced, and disabling
// south through north's API closes the session at once with "peer-disabled".

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_guild_peers {
namespace {

using namespace std::chrono_literals;

const std::string kAdminPairKey = "north and south share this key!!";

class AdminGuildPeersEndToEnd : public GuildPairTest {};

TEST_F(AdminGuildPeersEndToEnd, AConnectedPeerIsListedAndDisablingItClosesTheSession) {
  ASSERT_TRUE(start_pair("admin-guild", kAdminPairKey, kAdminPairKey));
  ASSERT_TRUE(wait_for_err(*north_.process, "KESTRUM_GUILD_CONNECTED peer=south.example direction=Outbound", 30s))
      << north_.process->err_so_far();
  const unsigned short admin = listening_port(north_.process->err_so_far());
  ASSERT_NE(admin, 0);

  std::string listed;
  for (int attempt = 0; attempt < 50; ++attempt) {
    listed = http_body(admin_call(admin, "GET", "/api/v1/admin/guild-peers"));
    if (listed.find(R"("state":"connected")") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(listed.find(R"("direction":"outbound")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("hasKey":true,"hostname":"south.example")"), std::string::npos) << listed;
  EXPECT_TRUE(listed.ends_with(R"("running":true})")) << listed;
  EXPECT_EQ(listed.find(hex_of(kAdminPairKey)), std::string::npos);

  // Users on south count for its row on north: the figures come from what south announced.
  Client ann(south_.port);
  log_in(ann, "ann");
  Client ben(south_.port);
  log_in(ben, "ben");
  for (int attempt = 0; attempt < 100; ++attempt) {
    listed = http_body(admin_call(admin, "GET", "/api/v1/admin/guild-peers"));
    if (listed.find(R"("users":2)") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(listed.find(R"("users":2)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("files":0,)"), std::string::npos) << listed;

  const std::string disabled =
      admin_call(admin, "PUT", "/api/v1/admin/guild-peers", "",
                 R"({"hostname":"south.example","port":)" + std::to_string(south_.port) +
                     R"(,"connectHost":"127.0.0.1","enabled":false,"autoReconnect":true})");
  ASSERT_TRUE(disabled.starts_with("HTTP/1.1 200 ")) << disabled;
  EXPECT_EQ(http_body(disabled), R"({"restartRequired":false})");
  EXPECT_TRUE(wait_for_err(*north_.process, "KESTRUM_GUILD_DISCONNECTED peer=south.example reason=7 ", 30s))
      << north_.process->err_so_far();
  EXPECT_NE(north_.process->err_so_far().find("peer-disabled"), std::string::npos);
  const std::string after = http_body(admin_call(admin, "GET", "/api/v1/admin/guild-peers"));
  EXPECT_NE(after.find(R"("state":"disabled")"), std::string::npos) << after;
  // Without a session the peer relays nobody: its figures are 0, not unknown.
  EXPECT_NE(after.find(R"("files":0,)"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("users":0})"), std::string::npos) << after;
}

} // namespace
} // namespace admin_guild_peers
} // namespace kestrum::e2e
