// Operator and user commands against the real `serve` whose refusals and deliveries no
// other test sends: redirect and cycle of a user, the anonymous server message, the
// ghost command, the ban commands' refusals and changes, the data port error, the block
// list queries and the malformed forms of the small commands. One table of single
// requests (who sends what, what the sender is answered, what the target receives), and
// the sequences whose steps change what the next one meets.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OperatorCommandPathsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("operator-command-paths", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000031") +
             registered_account_sql("5A000000000000000000000000000032", "Mod", 2) +
             registered_account_sql("5A000000000000000000000000000033", "Eli", 4) +
             registered_account_sql("5A000000000000000000000000000034", "Eli2", 4) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;";
    });
    for (const auto& [nick, password] :
         std::vector<std::pair<std::string, std::string>>{{"Boss", "e2e-secret"},
                                                          {"Mod", "e2e-secret"},
                                                          {"Eli", "e2e-secret"},
                                                          {"Eli2", "e2e-secret"},
                                                          {"lamer", "lamerpw"},
                                                          {"other", "otherpw"}}) {
      auto client = std::make_unique<Client>(port_);
      ASSERT_EQ(login_answer(*client, nick, password), 3) << nick;
      clients_[nick] = std::move(client);
    }
    // The operators are told of each other's logins; nothing of that is an answer.
    for (auto& [nick, client] : clients_) {
      (void)client->until_quiet();
    }
  }

  Client& user(const std::string& nick) { return *clients_.at(nick); }

  // What `nick` is sent until its connection has been quiet.
  std::vector<Frame> answer_of(const std::string& nick) {
    return without_server_pushes(user(nick).drain());
  }

  std::map<std::string, std::unique_ptr<Client>> clients_;
};

struct OperatorRequestCase {
  const char* sender;
  std::uint16_t type;
  const char* payload;
  std::vector<Frame> reply;
  // A user who must receive `delivered` (none: nobody but the sender hears of it), or
  // "*" for every other user.
  const char* target = nullptr;
  std::vector<Frame> delivered = {};
};

TEST_F(OperatorCommandPathsEndToEnd, EachRequestGetsItsAnswerAndReachesOnlyItsTarget) {
  const Frame denied{404, "permission denied"};
  const Frame wrong_count{404, "wrong number of arguments"};
  const Frame invalid{404, "Invalid arguments"};
  const std::vector<OperatorRequestCase> cases{
      // Redirect (821) and cycle (822): Elite only, weighed before the words; the target
      // gets the request as typed.
      {"Boss", 821, "lamer", {denied}},
      {"lamer", 822, "", {denied}},
      {"Eli", 821, "lamer", {wrong_count}},
      {"Eli", 822, "", {wrong_count}},
      {"Boss", 822, "lamer meta", {denied}},
      {"Eli", 821, "Eli2 host 1", {denied}},
      {"Eli", 821, "nobody host 1", {{404, "user nobody is not online"}}},
      {"Eli", 821, "lamer 127.0.0.1 8888", {}, "lamer", {{821, "lamer 127.0.0.1 8888"}}},
      {"Eli", 822, "lamer meta", {}, "lamer", {{822, "lamer meta"}}},
      // The anonymous server message (8121): Elite only, never to an operator.
      {"Boss", 8121, "lamer hi", {denied}},
      {"Eli", 8121, "lamer", {invalid}},
      {"Eli", 8121, "nobody hi", {{404, "user nobody is not online"}}},
      {"Eli", 8121, "Eli2 hey", {denied}},
      {"Eli", 8121, "lamer hi there", {}, "lamer", {{205, "Server hi there"}}},
      // Server passwords are the console's; a reboot needs remote administration on.
      {"Eli", 8125, "x", {denied}},
      {"Eli", 8128, "now", {denied}},
      // The ghost command: the list closes with an empty 8120; a kill needs the holder's
      // own password and may not name oneself or somebody unknown.
      {"lamer", 8120, "x", {wrong_count}},
      {"Eli", 8120, "lamer wrongpw", {denied}},
      {"Eli", 8120, "Eli e2e-secret", {denied}},
      {"Eli", 8120, "nobody pw", {{404, "user nobody is not online"}}},
      // Bans: the argument count before the level for a change, the level before
      // anything else for the others.
      {"lamer", 612, "x", {denied}},
      {"Mod", 612, "", {wrong_count}},
      {"lamer", 8117, "lamer", {wrong_count}},
      {"lamer", 8117, "lamer 0", {denied}},
      {"Mod", 8117, "nobody 0", {}},
      {"Mod", 612, "*!2001:db8::*", {{404, "Invalid command [*!2001:db8::*]"}}},
      // The data port error goes to the named user, with the sender's name.
      {"lamer", 626, "", {invalid}},
      {"lamer", 626, "nobody", {{404, "user nobody is not online"}}},
      {"Boss", 626, "lamer", {}, "lamer", {{626, "Boss"}}},
      // An announcement reaches everybody, its sender too.
      {"lamer", 628, "hello", {denied}},
      {"Boss", 628, "hello all", {{628, "Boss hello all"}}, "*", {{628, "Boss hello all"}}},
      // Channel clear, the console list and the block lists have their levels.
      {"lamer", 820, "#ops", {denied}},
      {"lamer", 8109, "", {denied}},
      {"Boss", 8109, "", {{404, "e2e.example Admin"}, {8109, ""}}},
      {"lamer", 8107, "", {denied}},
      {"Boss", 8107, "", {{8107, ""}}},
      {"lamer", 8122, "", {denied}},
      {"Boss", 8122, "", {{8122, ""}}},
      {"lamer", 8123, "", {denied}},
      {"Mod", 8123, "", {{8123, ""}}},
      // The malformed small commands: each its refusal, nothing more.
      {"lamer", 700, "abc", {{404, "invalid speed"}}},
      {"lamer", 603, "", {invalid}},
      {"lamer", 203, "", {invalid}},
      {"lamer", 640, "", {invalid}},
      {"Boss", 8108, "nobody", {{404, "No such user"}}},
      {"lamer", 611, "nobody", {{404, "[e2e.example] nuke failed: permission denied"}}},
      {"Boss", 606, "lamer Elite", {denied}},
  };
  for (const OperatorRequestCase& row : cases) {
    SCOPED_TRACE(std::string(row.sender) + " " + std::to_string(row.type) + " '" + row.payload +
                 "'");
    user(row.sender).send(frame_bytes(row.type, row.payload));
    if (row.reply.empty()) {
      EXPECT_EQ(without_server_pushes(user(row.sender).until_quiet(1000ms)), std::vector<Frame>{});
    } else {
      EXPECT_EQ(answer_of(row.sender), row.reply) << server_->err_so_far();
    }
    for (auto& [nick, client] : clients_) {
      if (nick == row.sender) {
        continue;
      }
      const bool targeted =
          row.target != nullptr && (std::string(row.target) == "*" || nick == row.target);
      EXPECT_EQ(without_server_pushes(client->until_quiet(100ms)),
                targeted ? row.delivered : std::vector<Frame>{})
          << nick;
    }
  }
}

TEST_F(OperatorCommandPathsEndToEnd, TheGhostListShowsTheOthersOfTheAddressAndAKillTakesTheName) {
  user("lamer").send(frame_bytes(8120, ""));
  std::vector<Frame> listed = answer_of("lamer");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), (Frame{8120, ""}));
  listed.pop_back();
  std::vector<std::string> rows;
  for (const Frame& frame : listed) {
    EXPECT_EQ(frame.type, 404);
    rows.push_back(frame.payload);
  }
  std::ranges::sort(rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"Boss e2e.example", "Eli e2e.example",
                                            "Eli2 e2e.example", "Mod e2e.example",
                                            "other e2e.example"}));

  // With lamer's own password the ghost is killed; the name is free at once.
  user("Eli").send(frame_bytes(8120, "lamer lamerpw"));
  EXPECT_EQ(count_holding(frames_until_holding_then_quiet(user("lamer"), 404, "ghosting", 20s),
                          404, "killed by Eli: ghosting"),
            1U);
  EXPECT_TRUE(user("lamer").closed_within(10s));
  Client again(port_);
  EXPECT_EQ(login_answer(again, "lamer", "anotherpw"), 3);
  // A second login message on a logged-in session is refused, and only that.
  again.send(frame_bytes(2, "lamer anotherpw 0 \"e2e client 1.0\" 3"));
  const std::vector<Frame> refused = without_server_pushes(again.drain());
  EXPECT_TRUE(holds_frame(refused, Frame{0, "Already logged in"})) << ::testing::PrintToString(refused);
}

TEST_F(OperatorCommandPathsEndToEnd, ABanChangeTellsTheOperatorsAndTheListReadsItAsNotices) {
  user("Mod").send(frame_bytes(612, "victim spam 3600"));
  EXPECT_EQ(answer_of("Mod"), (std::vector<Frame>{{404, "<Mod> banned victim for 1h 0m 0s: spam"}}));
  (void)user("Boss").until_quiet();
  user("Mod").send(frame_bytes(612, "victim again"));
  EXPECT_EQ(answer_of("Mod"), (std::vector<Frame>{{404, "already banned"}}));

  // An expiry of 0 makes the ban permanent; a new reason replaces the old one. Both are
  // told to every operator.
  user("Mod").send(frame_bytes(8117, "victim 0 newreason"));
  const std::vector<Frame> changed{{404, "Mod changed ban expiration time for victim to never"},
                                   {404, "Mod changed ban reason for victim to newreason"}};
  EXPECT_EQ(answer_of("Mod"), changed);
  EXPECT_EQ(answer_of("Boss"), changed);
  // A change that changes nothing is told to nobody.
  user("Mod").send(frame_bytes(8117, "victim x"));
  EXPECT_EQ(without_server_pushes(user("Mod").until_quiet(1000ms)), std::vector<Frame>{});
  EXPECT_EQ(without_server_pushes(user("Boss").until_quiet(300ms)), std::vector<Frame>{});

  user("Mod").send(frame_bytes(615, ""));
  const std::vector<Frame> listed = answer_of("Mod");
  ASSERT_EQ(listed.size(), 2U) << ::testing::PrintToString(listed);
  EXPECT_TRUE(listed[0].payload.starts_with("victim * \"newreason\" ")) << listed[0];
  EXPECT_TRUE(listed[0].payload.ends_with(" 0")) << listed[0];
  EXPECT_EQ(listed[1], (Frame{615, ""}));

  // Typed in a channel, the list is the readable form, on the channel's route.
  join_channel(user("Mod"), "#ops");
  user("Mod").send(frame_bytes(402, "#ops >admin banlist"));
  const std::vector<Frame> notices = answer_of("Mod");
  ASSERT_EQ(notices.size(), 2U) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0].type, 403);
  EXPECT_TRUE(notices[0].payload.starts_with("#ops Server victim!* Mod ")) << notices[0];
  EXPECT_TRUE(notices[0].payload.ends_with("-never: newreason")) << notices[0];
  EXPECT_EQ(notices[1], (Frame{403, "#ops Server Total: 1 items."}));
}

} // namespace
} // namespace kestrum::e2e
