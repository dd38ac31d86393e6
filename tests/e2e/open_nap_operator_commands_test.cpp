// Operator commands against the real `serve` on loopback: whois, an Admin killing a user,
// and a ban that refuses the nick's next login until it is lifted.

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

class OpenNapOperatorCommandsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-operator-commands", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000009");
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

} // namespace
} // namespace kestrum::e2e
