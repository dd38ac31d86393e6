// What north shows of south's users and of what south does is what it shows of its own:
// a channel's member lists count a linked member's files as whois and the join notice
// do; the online users list holds every console user, north's and south's alike; and a
// level set or a kill made by south itself (its administration page, acting as its
// console user) reaches a user on north as south's act, naming south, not as an
// operator's called like south's console. South's console is refused a private message
// to a user on north who refuses them, as it is for one of its own.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_paths_as_local_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOperatorHex = "4f504e4f000000000000000000000031";

class LinkedPathsAsLocalEndToEnd : public NorthSouthLinkedTest {
protected:
  void start_linked() {
    start(*south_);
    start(*north_);
    ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();
  }

  // The answer of `server`'s administration to GET `path`, the body alone.
  static std::string admin_get(const LinkedServer& server, const std::string& path) {
    return http_body(admin_call(listening_port(server.err()), "GET", path));
  }
};

std::string share(const std::string& name) {
  return frame_bytes(100, "\"C:\\music\\" + name +
                              "\" 0123456789abcdef0123456789abcdef 1000000 128 44100 300");
}

TEST_F(LinkedPathsAsLocalEndToEnd, MemberListsCountALinkedMembersFiles) {
  start_linked();
  Client bob(south_->port);
  offer_share_done(bob);
  log_in(bob, "bob", *south_);
  bob.send(share("one.mp3") + share("two.mp3") + share("three.mp3"));
  share_done(bob);
  ASSERT_NO_FATAL_FAILURE(join_channel(bob, "#c"));
  Client rita(north_->port);
  log_in(rita, "rita", *north_);
  // North knows bob's three files once his whois says so.
  ASSERT_TRUE(whois_becomes(rita, "bob", "\"Remote\" 3 ")) << north_->err();
  (void)rita.until_quiet();

  rita.send(frame_bytes(400, "#c"));
  const std::vector<Frame> joined = frames_until(rita, 409);
  EXPECT_TRUE(holds_frame(joined, Frame{408, "#c bob 3 3"})) << ::testing::PrintToString(joined);
  (void)rita.until_quiet();
  rita.send(frame_bytes(830, "#c"));
  const std::vector<Frame> listed = frames_until(rita, 830);
  EXPECT_TRUE(holds_frame(listed, Frame{825, "#c bob 3 3"})) << ::testing::PrintToString(listed);
}

TEST_F(LinkedPathsAsLocalEndToEnd, TheOnlineListHoldsEveryConsoleUser) {
  start_linked();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string page = admin_get(*north_, "/api/v1/admin/users/online");
  while (page.find(R"("name":"SouthConsole")") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    page = admin_get(*north_, "/api/v1/admin/users/online");
  }
  // Each a row, north's own as local, south's as south's.
  for (const std::string& row :
       {std::string(R"("name":"NorthConsole","levelName":"Console","level":5,)"),
        std::string(R"("name":"SouthConsole","levelName":"Console","level":5,)")}) {
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  }
  const std::size_t north_row = page.find(R"("name":"NorthConsole")");
  ASSERT_NE(north_row, std::string::npos) << page;
  EXPECT_NE(page.find(R"("terminalCount":1,"local":true})", north_row), std::string::npos) << page;
  EXPECT_NE(page.find(R"("totalCount":2,)"), std::string::npos) << page;
}

TEST_F(LinkedPathsAsLocalEndToEnd, LevelsAndKillsOfTheLinkedServerNameIt) {
  sqlite_exec(north_->database(), sealed_registered_account_sql(*north_, kOperatorHex, "opN", 2));
  start_linked();
  Client op(north_->port);
  ASSERT_EQ(login_answer(op, "opN", "e2e-secret"), 3) << north_->err();
  Client rita(north_->port);
  log_in(rita, "rita", *north_);
  Client tom(north_->port);
  log_in(tom, "tom", *north_);
  // South knows both before its page acts on them.
  Client watcher(south_->port);
  log_in(watcher, "watcher", *south_);
  ASSERT_TRUE(wait_until_online(watcher, "rita"));
  ASSERT_TRUE(wait_until_online(watcher, "tom"));
  (void)rita.until_quiet();
  (void)tom.until_quiet();
  (void)op.until_quiet();

  const unsigned short south_admin = listening_port(south_->err());
  const auto act = [&](const std::string& body) {
    return http_body(admin_call(south_admin, "POST", "/api/v1/admin/users/online/actions", "", body));
  };
  ASSERT_EQ(act(R"({"action":"setLevel","names":["rita"],"level":2})"),
            R"({"results":[{"name":"rita","result":"ok"}]})");
  // Rita reads south's sentence for her own level, and nothing naming south's console.
  const std::vector<Frame> told =
      frames_until_holding_then_quiet(rita, 404, "set your user level", 20s);
  EXPECT_EQ(count_holding(told, 404, "Server south.example set your user level to Moderator (2)."),
            1U)
      << ::testing::PrintToString(told) << north_->err();
  EXPECT_FALSE(any_payload_holds(told, "SouthConsole")) << ::testing::PrintToString(told);
  // North's operator reads that south set it.
  const std::vector<Frame> watched =
      frames_until_holding_then_quiet(op, 404, "set rita to level", 20s);
  EXPECT_EQ(count_holding(watched, 404, "south.example set rita to level 2 (Moderator)"), 1U)
      << ::testing::PrintToString(watched);

  ASSERT_EQ(act(R"({"action":"disconnect","names":["tom"]})"),
            R"({"results":[{"name":"tom","result":"ok"}]})");
  EXPECT_TRUE(tom.closed_within(20s));
  const std::vector<Frame> last = tom.frames(10, 100ms);
  EXPECT_TRUE(holds_frame(last, Frame{404, "You were killed by server south.example."}))
      << ::testing::PrintToString(last) << north_->err();
  EXPECT_FALSE(holds_frame(last, Frame{404, "You were killed."})) << ::testing::PrintToString(last);
}

TEST_F(LinkedPathsAsLocalEndToEnd, TheConsolesMessageToALinkedUserWhoRefusesMessagesIsRefused) {
  sqlite_exec(north_->database(), sealed_registered_account_sql(*north_, kOperatorHex, "opN", 2));
  start_linked();
  Client op(north_->port);
  ASSERT_EQ(login_answer(op, "opN", "e2e-secret"), 3) << north_->err();
  Client watcher(south_->port);
  log_in(watcher, "watcher", *south_);
  ASSERT_TRUE(wait_until_online(watcher, "opN"));
  (void)op.until_quiet();

  const unsigned short south_admin = listening_port(south_->err());
  const auto send = [&](const std::string& text) {
    return admin_call(south_admin, "POST", "/api/v1/console/im", "",
                      R"({"target":"opN","text":")" + text + R"("})");
  };
  const std::string sent = R"({"ok":true,"sender":"SouthConsole"})";
  const std::string refused = R"({"error":"console_im_rejected","message":null,"ok":false})";
  // South learns of a user mode change over the link: each answer is asked until it
  // comes, and what was sent meanwhile is read away.
  const auto answer_becomes = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string body;
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      body = http_body(send("try " + std::to_string(n)));
      if (body == wanted) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << body;
    return false;
  };
  ASSERT_EQ(http_body(send("first")), sent);
  EXPECT_TRUE(holds_frame(op.until_quiet(), Frame{205, "SouthConsole first"}));

  op.send(frame_bytes(10203, "-MSG"));
  ASSERT_TRUE(answer_becomes(refused));
  (void)op.until_quiet();
  ASSERT_EQ(http_body(send("held back")), refused);
  EXPECT_TRUE(op.until_quiet().empty());

  op.send(frame_bytes(10203, "+MSG"));
  ASSERT_TRUE(answer_becomes(sent));
  (void)op.until_quiet();
  ASSERT_EQ(http_body(send("again")), sent);
  EXPECT_TRUE(holds_frame(op.until_quiet(), Frame{205, "SouthConsole again"}));
}

} // namespace
} // namespace linked_paths_as_local_test
} // namespace kestrum::e2e
