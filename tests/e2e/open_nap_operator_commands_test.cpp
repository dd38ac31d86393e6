// Operator commands against the real `serve` on loopback: whois, an Admin killing a user,
// a ban that refuses the nick's next login until it is lifted, the unregister of a user
// without an account whom an operator had raised, the whois of users who left, and the
// operators' notice of a change that a CP932 operator cannot read, reported under the
// change's own name.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapOperatorCommandsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-operator-commands", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000009") +
             registered_account_sql("5A00000000000000000000000000000A", "Mod", 2) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;";
    });
  }

  bool fresh_login(const std::string& nick) {
    Client client(port_);
    return login_answer(client, nick, "anypass1") == 3;
  }
};

TEST_F(OpenNapOperatorCommandsEndToEnd, WhoisKillAndBans) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  Client lamer(port_);
  ASSERT_EQ(login_answer(lamer, "lamer", "lamerpass"), 3);

  boss.send(frame_bytes(603, "lamer"));
  const std::vector<Frame> looked = boss.frames(1, 20s);
  ASSERT_EQ(looked.size(), 1u);
  EXPECT_EQ(looked[0].type, 604);
  EXPECT_EQ(looked[0].payload.rfind("lamer \"User\" ", 0), 0u) << looked[0].payload;
  // The target hears of it.
  const std::vector<Frame> told = lamer.frames(1, 20s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].payload.find("Boss"), std::string::npos);

  boss.send(frame_bytes(610, "lamer enough"));
  EXPECT_EQ(lamer.frames(1, 20s), (std::vector<Frame>{{404, "You were killed."}}));
  EXPECT_TRUE(lamer.closed_within(20s));
  (void)boss.until_quiet();

  boss.send(frame_bytes(612, "lamer flooding 3600"));
  // The ban is stored before the operators' notice: once it is in, the login is refused.
  bool noticed = false;
  for (const Frame& frame : boss.frames(1, 20s)) {
    noticed = frame.payload.find("banned lamer") != std::string::npos;
  }
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(eventually([&] { return !fresh_login("lamer"); }));
  // The operators hear of the refused connection.
  (void)boss.until_quiet();

  boss.send(frame_bytes(615, ""));
  const std::vector<Frame> listed = boss.frames(2, 20s);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].type, 616);
  EXPECT_EQ(listed[0].payload.rfind("lamer * \"flooding\" ", 0), 0u) << listed[0].payload;
  EXPECT_TRUE(listed[0].payload.ends_with(" 3600"));
  EXPECT_EQ(listed[1], (Frame{615, ""}));

  boss.send(frame_bytes(614, "lamer"));
  EXPECT_TRUE(eventually([&] { return fresh_login("lamer"); }));
}

TEST_F(OpenNapOperatorCommandsEndToEnd,
       UnregisterTakesBackWhatAnOperatorGaveAUserWithoutAnAccount) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  // Joined before the others log in: Boss is told of each operator's login.
  ASSERT_NO_FATAL_FAILURE(join_channel(boss, "#ops"));
  Client mod(port_);
  ASSERT_EQ(login_answer(mod, "Mod", "e2e-secret"), 3);
  Client carl(port_);
  ASSERT_EQ(login_answer(carl, "carl", "carlpass"), 3);

  // The message, and the chat command typed into a channel.
  for (const std::string& unregister :
       {frame_bytes(8124, "carl enough"), frame_bytes(402, "#ops >admin unregister carl enough")}) {
    boss.send(frame_bytes(606, "carl moderator"));
    ASSERT_TRUE(whois_becomes(boss, "carl", "carl \"Moderator\" "));
    (void)carl.until_quiet();
    (void)mod.until_quiet();

    boss.send(unregister);
    const std::string notice = "Boss unregistered carl's account: enough";
    EXPECT_EQ(count_holding(frames_until_holding_then_quiet(mod, 404, notice, 20s), 404, notice),
              1U)
        << server_->err_so_far();
    // carl is told nothing (an unregister has no word for its target) and stays on, a User.
    EXPECT_EQ(carl.until_quiet(), std::vector<Frame>{});
    EXPECT_TRUE(whois_becomes(boss, "carl", "carl \"User\" "));
  }

  // A plain User without an account has nothing to give back: no notice.
  boss.send(frame_bytes(8124, "carl again"));
  EXPECT_FALSE(any_payload_holds(mod.until_quiet(1000ms), "unregistered carl"));
}

// The Moderator level is named with an emoji, which CP932 cannot hold.
class OperatorNoticeLabelsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("operator-notice-labels", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000009") +
             registered_account_sql("5A00000000000000000000000000000A", "Mod", 2) +
             runtime_settings_sql({{"roleDisplayNames",
                                    "json('[\"Leech\",\"User\",\"Mod\xf0\x9f\x98\x80\",\"Admin\","
                                    "\"Elite\",\"Console\"]')"}});
    });
  }
};

TEST_F(OperatorNoticeLabelsEndToEnd, ANoticeACp932OperatorCannotReadIsReportedUnderItsChangesName) {
  const std::string smile = "\xf0\x9f\x98\x80";
  // Boss acts and reads UTF-8; Mod reads CP932.
  Client boss(port_);
  boss.send(frame_bytes(9200, "1 9290"));
  ASSERT_EQ(boss.frames(1, 10s).size(), 1U) << server_->err_so_far();
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  Client mod(port_);
  ASSERT_EQ(login_answer(mod, "Mod", "e2e-secret"), 3);
  Client lamer(port_);
  ASSERT_EQ(login_answer(lamer, "lamer", "lamerpass"), 3);
  (void)boss.until_quiet();
  struct Case {
    const char* what;
    std::string request;
    std::string notice; // what Boss reads
    std::string line;   // what the server writes for Mod, who cannot read it
  };
  const Case cases[] = {
      {"a muzzle whose reason holds an emoji", frame_bytes(622, "lamer \"spam " + smile + "\""),
       "lamer was muzzled by Boss : spam " + smile, "KESTRUM_USER_MUZZLE_DEGRADED wallop-encoding\n"},
      {"a level change to a level named with an emoji", frame_bytes(606, "lamer moderator"),
       "Boss set lamer's user level to Mod" + smile + " (2).",
       "KESTRUM_LEVEL_WALLOP_DEGRADED wallop-encoding\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boss.send(c.request);
    EXPECT_EQ(count_holding(frames_until_holding_then_quiet(boss, 404, c.notice, 20s), 404, c.notice),
              1U)
        << server_->err_so_far();
    EXPECT_TRUE(wait_for_err(*server_, c.line)) << server_->err_so_far();
    EXPECT_FALSE(any_payload_holds(mod.until_quiet(), "lamer"));
  }
  EXPECT_EQ(server_->err_so_far().find("KESTRUM_PRIVILEGED_TARGET_MUTATION_DEGRADED"),
            std::string::npos)
      << server_->err_so_far();
}

// Once gone, a user the operator registered while online is shown by the account (its
// level and when it was last seen); one without an account is not known.
TEST_F(OpenNapOperatorCommandsEndToEnd, AWhoisOfAUserWhoLeftTellsWhetherTheNameIsRegistered) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  {
    Client rita(port_);
    ASSERT_EQ(login_answer(rita, "rita", "ritapass1"), 3);
    Client carl(port_);
    ASSERT_EQ(login_answer(carl, "carl", "carlpass1"), 3);
    boss.send(frame_bytes(10200, "rita"));
    ASSERT_TRUE(sqlite_answer_becomes(root_ / "main.sqlite",
                                      "SELECT count(*) FROM users WHERE username_key = 'rita'",
                                      "1", 20s));
  }
  ASSERT_TRUE(wait_until_offline(boss, "rita"));
  ASSERT_TRUE(wait_until_offline(boss, "carl"));
  (void)boss.until_quiet();

  boss.send(frame_bytes(603, "rita"));
  const std::vector<Frame> registered = boss.frames(2, 20s);
  ASSERT_EQ(registered.size(), 2U) << ::testing::PrintToString(registered);
  EXPECT_EQ(registered[0].type, 605);
  EXPECT_TRUE(registered[0].payload.starts_with("rita \"User\" ")) << registered[0];
  EXPECT_NE(registered[0].payload, "rita \"User\" 0");
  EXPECT_EQ(registered[1], (Frame{404, "User is not currently online."}));

  boss.send(frame_bytes(603, "carl"));
  EXPECT_EQ(boss.frames(2, 20s), (std::vector<Frame>{{404, "User carl is not a known user."},
                                                    {404, "User is not currently online."}}));
}

} // namespace
} // namespace kestrum::e2e
