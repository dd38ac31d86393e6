// The service's periodic tasks against the real `serve`: a confined user is put into
// its channel once an operator has created it, and an access rule naming a host denies
// the clients of that host once its name has been resolved.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class ServiceTasksEndToEnd : public OpenNapServerTest {};

TEST_F(ServiceTasksEndToEnd, AConfinedUserIsPutIntoTheChannelOnceItExists) {
  start_server("service-tasks-confinement", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
           "UPDATE channel_runtime_policy SET allow_dynamic_create = 0;" +
           runtime_settings_sql(
               {{"forceEnter",
                 "json('{\"enabled\":true,\"confinementEnabled\":true,\"excludeFromMembershipGate\":"
                 "false,\"rules\":[{\"channelName\":\"#jail\",\"levels\":[\"user\"]}],"
                 "\"shareSettleSecs\":1}')"}}) +
           registered_account_sql("5A000000000000000000000000000009", "Boss", 3);
  });
  Client alice(port_);
  ASSERT_EQ(login_answer(alice, "alice", "anypass1"), 3);
  // The channel does not exist and a User may not create it: the login's entry failed.
  (void)alice.until_quiet();

  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  boss.send(frame_bytes(400, "#jail"));
  const std::vector<Frame> created = boss.frames(1, 10s);
  ASSERT_EQ(created.size(), 1U);
  ASSERT_EQ(created[0], (Frame{405, "#jail"}));

  bool entered = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!entered && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : alice.frames(1, 200ms)) {
      entered = entered || frame == Frame{405, "#jail"};
    }
  }
  EXPECT_TRUE(entered) << server_->err_so_far();
}

TEST_F(ServiceTasksEndToEnd, ADenyRuleNamingLocalhostRefusesALoopbackClient) {
  start_server("service-tasks-dns", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
           "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES "
           "('localhost', 'hostname', 'deny-always', 1);";
  });
  // The first pass runs at the start; a login before it ends may still get in.
  int answer = 3;
  for (int attempt = 0; attempt < 50 && answer == 3; ++attempt) {
    Client client(port_);
    answer = login_answer(client, "visitor" + std::to_string(attempt), "anypass1");
    if (answer == 3) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_NE(answer, 3) << server_->err_so_far();
  EXPECT_NE(answer, -1) << "the refusal is told before the close";
}

} // namespace
} // namespace kestrum::e2e
