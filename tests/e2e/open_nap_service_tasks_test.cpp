// The service's periodic tasks against the real `serve`: a confined user is put into
// its channel once an operator has created it, an access rule naming a host denies the
// clients of that host once its name has been resolved, and the minimum-share sweep
// holds the users past their grace against the two share rules.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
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

// Under three files a user is disconnected, under ten made a Leech, each told why first;
// a user with enough files, a Moderator and a user still in the grace period are left
// alone. The sweep runs at the start and every 30 seconds after.
TEST_F(ServiceTasksEndToEnd, TheMinimumShareSweepWarnsAndThenDisconnectsOrDemotes) {
  start_server("service-tasks-min-share", [](unsigned short port) {
    return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
           runtime_settings_sql({{"minShareBanFiles", "3"},
                                 {"minShareLeechFiles", "10"},
                                 {"minShareGraceSecs", "20"}}) +
           registered_account_sql("5A00000000000000000000000000000B", "Warden", 2);
  });
  const auto started = std::chrono::steady_clock::now();
  LoopbackDataPorts data_ports;
  const auto sharing = [&](const std::string& nick, int files) {
    auto client = std::make_unique<Client>(port_);
    EXPECT_EQ(login_answer(*client, nick, nick == "Warden" ? "e2e-secret" : "x",
                           data_ports.open()),
              3)
        << nick;
    std::string shares;
    for (int n = 0; n < files; ++n) {
      shares += frame_bytes(100, "\"C:\\tunes\\" + nick + " " + std::to_string(n) +
                                     ".mp3\" 0123456789abcdef0123456789abcdef 3145728 128 "
                                     "44100 180");
    }
    if (!shares.empty()) {
      client->send(shares);
    }
    return client;
  };
  std::unique_ptr<Client> none = sharing("nothing", 0);
  std::unique_ptr<Client> few = sharing("few", 5);
  std::unique_ptr<Client> enough = sharing("enough", 12);
  std::unique_ptr<Client> warden = sharing("Warden", 0);
  // Logged in well after the others, so still in its grace at the second pass.
  std::this_thread::sleep_until(started + 18s);
  std::unique_ptr<Client> late = sharing("late", 0);

  // The second pass, about 30 seconds after the start.
  const std::vector<Frame> told_none =
      frames_until_holding(*none, 404, "Not enough shared files", 40s);
  EXPECT_FALSE(told_none.empty()) << server_->err_so_far();
  EXPECT_TRUE(any_payload_holds(told_none, "Not enough shared files (need 3, you have 0)."));
  EXPECT_TRUE(none->closed_within(10s)) << "disconnected by the sweep";

  EXPECT_FALSE(
      frames_until_holding(*few, 404, "Not enough shared files (need 10, you have 5).", 10s)
          .empty());
  EXPECT_TRUE(whois_becomes(*warden, "few", "\"Leech\""));
  EXPECT_TRUE(whois_becomes(*warden, "enough", "\"User\""));
  EXPECT_TRUE(whois_becomes(*warden, "late", "\"User\""));
  for (Client* spared : {enough.get(), warden.get(), late.get()}) {
    for (const Frame& frame : spared->until_quiet()) {
      EXPECT_EQ(frame.payload.find("Not enough shared"), std::string::npos) << frame;
    }
  }
  EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_MIN_SHARE_SWEEP removed=2\n", 10s))
      << server_->err_so_far();
}

} // namespace
} // namespace kestrum::e2e
