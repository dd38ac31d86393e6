// Accounts against the real `serve` on loopback: an operator registers accounts (with a
// password, and an online unregistered user without one), users change their password
// with 701, and an account registered with the empty password is claimed by its first
// login.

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

class OpenNapAccountsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-accounts", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000007");
    });
  }

  // Logs `nick` in on `client`: true when the server acknowledged the login (the rest of
  // the greeting is read and dropped), false when it refused it.
  static bool logs_in(Client& client, const std::string& nick, const std::string& password) {
    return login_answer(client, nick, password) == 3;
  }

  bool fresh_login(const std::string& nick, const std::string& password) {
    Client client(port_);
    return logs_in(client, nick, password);
  }

  // Waits for the operators' notice of a registration of `nick`: the account is stored.
  static bool registration_noticed(Client& boss, const std::string& nick) {
    const std::string needle = "registered an account for \"" + nick + "\"";
    for (const Frame& frame : boss.frames(1, 20s)) {
      if (frame.payload.find(needle) != std::string::npos) {
        return true;
      }
      ADD_FAILURE() << frame;
    }
    return false;
  }
};

TEST_F(OpenNapAccountsEndToEnd, AnOperatorRegistersAndUsersChangeTheirPasswords) {
  Client boss(port_);
  ASSERT_TRUE(logs_in(boss, "Boss", "e2e-secret"));

  // A new account with a password: bob logs in with it, and only with it.
  boss.send(frame_bytes(10200, "bob bobpass1"));
  ASSERT_TRUE(registration_noticed(boss, "bob"));
  EXPECT_FALSE(fresh_login("bob", "wrongpass"));
  {
    Client bob(port_);
    ASSERT_TRUE(logs_in(bob, "bob", "bobpass1"));
    bob.send(frame_bytes(701, "newpass22"));
    EXPECT_EQ(bob.frames(1, 20s), (std::vector<Frame>{{404, "password changed"}}));
  }
  // Once bob is gone, only the new password passes.
  EXPECT_TRUE(eventually([&] { return password_check(port_, "bob newpass22") == 12; }));
  EXPECT_EQ(password_check(port_, "bob bobpass1"), 0);
  EXPECT_TRUE(fresh_login("bob", "newpass22"));

  // A registration the rules refuse: a password shorter than the minimum.
  boss.send(frame_bytes(10200, "carol abc"));
  EXPECT_EQ(boss.frames(1, 10s), (std::vector<Frame>{{404, "wrong number of arguments"}}));
  boss.send(frame_bytes(10200, "bob otherpass"));
  EXPECT_EQ(boss.frames(1, 10s), (std::vector<Frame>{{404, "bob already exists"}}));

  // An online unregistered user registered without a password keeps its own.
  {
    Client dave(port_);
    ASSERT_TRUE(logs_in(dave, "dave", "davepass"));
    boss.send(frame_bytes(10200, "dave"));
    ASSERT_TRUE(registration_noticed(boss, "dave"));
  }
  // An unregistered name passes any password check; dave's account passes only its own.
  EXPECT_TRUE(eventually([&] { return password_check(port_, "dave davepass") == 12; }));
  EXPECT_EQ(password_check(port_, "dave anything"), 0);
  EXPECT_TRUE(fresh_login("dave", "davepass"));

  // An account registered with the empty password is claimed by its first login.
  boss.send(frame_bytes(10200, "erin \"\""));
  ASSERT_TRUE(registration_noticed(boss, "erin"));
  EXPECT_TRUE(fresh_login("erin", "erinpass"));
  // The claim is stored after the login is in place; once it is, and erin is gone, the
  // password check before login accepts that password and no other.
  EXPECT_TRUE(eventually([&] { return password_check(port_, "erin erinpass") == 12; }));
  EXPECT_EQ(password_check(port_, "erin another1"), 0);
  EXPECT_TRUE(eventually([&] { return fresh_login("erin", "erinpass"); }));

  // A user below Moderator may not register accounts.
  {
    Client plain(port_);
    ASSERT_TRUE(logs_in(plain, "frank", "frankpass"));
    plain.send(frame_bytes(10200, "gina ginapass"));
    EXPECT_EQ(plain.frames(1, 10s), (std::vector<Frame>{{404, "permission denied"}}));
  }
}

} // namespace
} // namespace kestrum::e2e
