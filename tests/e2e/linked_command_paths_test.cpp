// Commands of users on north.example that act on users and channels of south.example, its
// linked peer, along paths no other test takes: the anonymous server message, redirect,
// cycle and data port error to a remote user, the ghost list and kill of a remote user,
// a password changed through MsgServ and through the password message, ban changes, a
// channel's bans and its clear, the pings of the other server, and a Moderator's unregister
// of an Admin on either server, refused on every route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedCommandPathsEndToEnd : public NorthSouthLinkedTest {
protected:
  // The accounts (boss an Admin, eli an Elite, reg a User on north; mods a Moderator on
  // south), the start, and the link up.
  void start_both() {
    sqlite_exec(north_->database(),
                sealed_registered_account_sql(*north_, "B0570000000000000000000000000001", "boss", 3) +
                    sealed_registered_account_sql(*north_, "B0570000000000000000000000000002", "eli", 4) +
                    sealed_registered_account_sql(*north_, "B0570000000000000000000000000003", "reg", 1));
    sqlite_exec(south_->database(),
                sealed_registered_account_sql(*south_, "B0570000000000000000000000000004", "mods", 2));
    start(*south_);
    start(*north_);
    ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();
  }

  static Client logged_in(const LinkedServer& server, const std::string& nick,
                          const std::string& password = "e2e-secret") {
    Client client(server.port);
    EXPECT_EQ(login_answer(client, nick, password), 3) << nick << "\n" << server.err();
    return client;
  }

  // What `client` is sent until quiet, once something came.
  static std::vector<Frame> answer(Client& client) { return without_server_pushes(client.drain()); }

  // How many notices holding `part` `client` gets until the first has come and the
  // connection has been quiet since.
  static std::size_t notices_after(Client& client, const std::string& part) {
    return count_holding(frames_until_holding_then_quiet(client, 404, part, 20s), 404, part);
  }
};

TEST_F(LinkedCommandPathsEndToEnd, AnEliteOnNorthReachesAUserOnSouth) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client eli = logged_in(*north_, "eli");
  Client boss = logged_in(*north_, "boss");
  std::optional<Client> carol(logged_in(*south_, "carol", "carolpw"));
  Client mods = logged_in(*south_, "mods");
  ASSERT_TRUE(wait_until_online(eli, "carol"));
  ASSERT_TRUE(wait_until_online(mods, "boss"));
  for (Client* client : {&eli, &boss, &*carol, &mods}) {
    (void)client->until_quiet();
  }

  // The anonymous message goes over the link as the server's own; north lives on.
  eli.send(frame_bytes(8121, "carol secret note"));
  EXPECT_EQ(answer(*carol), (std::vector<Frame>{{205, "Server secret note"}})) << north_->err();
  eli.send(frame_bytes(821, "carol 127.0.0.1 8888"));
  EXPECT_EQ(answer(*carol), (std::vector<Frame>{{821, "carol 127.0.0.1 8888"}}));
  eli.send(frame_bytes(822, "carol meta"));
  EXPECT_EQ(answer(*carol), (std::vector<Frame>{{822, "carol meta"}}));
  boss.send(frame_bytes(626, "carol"));
  EXPECT_EQ(answer(*carol), (std::vector<Frame>{{626, "boss"}}));
  EXPECT_EQ(without_server_pushes(eli.until_quiet()), std::vector<Frame>{});
  EXPECT_EQ(without_server_pushes(boss.until_quiet()), std::vector<Frame>{});

  // The ghost list names each user of the address with the server it is on.
  eli.send(frame_bytes(8120, ""));
  const std::vector<Frame> listed = answer(eli);
  EXPECT_TRUE(holds_frame(listed, Frame{404, "carol south.example"})) << ::testing::PrintToString(listed);
  EXPECT_TRUE(holds_frame(listed, Frame{404, "mods south.example"}));
  EXPECT_TRUE(holds_frame(listed, Frame{404, "boss north.example"}));
  EXPECT_FALSE(holds_frame(listed, Frame{404, "eli north.example"}));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), (Frame{8120, ""}));
  // A remote ghost is killed only with the password its server published.
  eli.send(frame_bytes(8120, "carol wrongpw"));
  EXPECT_EQ(answer(eli), (std::vector<Frame>{{404, "permission denied"}}));
  EXPECT_EQ(without_server_pushes(carol->until_quiet()), std::vector<Frame>{});
  eli.send(frame_bytes(8120, "carol carolpw"));
  EXPECT_EQ(count_holding(frames_until_holding_then_quiet(*carol, 404, "killed", 20s), 404,
                          "You were killed by server north.example."),
            1U);
  EXPECT_TRUE(carol->closed_within(10s));
  carol.reset();
  ASSERT_TRUE(wait_until_offline(eli, "carol"));
  Client back(south_->port);
  EXPECT_EQ(login_answer(back, "carol", "carolpw"), 3) << south_->err();
}

TEST_F(LinkedCommandPathsEndToEnd, APasswordChangedOnOneServerOpensTheAccountOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client mods = logged_in(*south_, "mods");
  std::optional<Client> reg(logged_in(*north_, "reg"));
  ASSERT_TRUE(wait_until_online(mods, "reg"));
  (void)reg->until_quiet();

  // MsgServ's pass takes the first word; south must store the same password.
  reg->send(frame_bytes(205, "MsgServ pass newpw extra"));
  EXPECT_TRUE(holds_frame(answer(*reg), Frame{205, "MsgServ Password changed."}));
  reg.reset();
  ASSERT_TRUE(wait_until_offline(mods, "reg"));
  reg.emplace(south_->port);
  ASSERT_EQ(login_answer(*reg, "reg", "newpw"), 3) << south_->err();
  (void)reg->until_quiet();

  // The password message on south reaches north the same way.
  reg->send(frame_bytes(701, "newer"));
  (void)reg->until_quiet(1000ms);
  Client boss = logged_in(*north_, "boss");
  reg.reset();
  ASSERT_TRUE(wait_until_offline(boss, "reg"));
  Client on_north(north_->port);
  EXPECT_EQ(login_answer(on_north, "reg", "newer"), 3) << north_->err();
}

TEST_F(LinkedCommandPathsEndToEnd, BanChangesAndAChannelsBansAndClearCrossTheLink) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client boss = logged_in(*north_, "boss");
  Client mods = logged_in(*south_, "mods");
  Client carol = logged_in(*south_, "carol", "carolpw");
  ASSERT_TRUE(wait_until_online(boss, "carol"));
  ASSERT_TRUE(wait_until_online(mods, "boss"));
  for (Client* client : {&boss, &mods, &carol}) {
    (void)client->until_quiet();
  }

  // A timed ban made permanent with a new reason: south lists the changed ban.
  boss.send(frame_bytes(8116, "victim 3600 bad"));
  boss.send(frame_bytes(8117, "victim 0 worse"));
  EXPECT_EQ(notices_after(mods, "changed ban reason for victim to worse"), 1U) << south_->err();
  mods.send(frame_bytes(615, ""));
  const std::vector<Frame> bans = answer(mods);
  ASSERT_EQ(bans.size(), 2U) << ::testing::PrintToString(bans);
  EXPECT_TRUE(bans[0].payload.starts_with("victim * \"worse\" ")) << bans[0];
  EXPECT_TRUE(bans[0].payload.ends_with(" 0")) << bans[0];

  // A channel's ban list is the same on both sides; its clear empties both, and a clear
  // of the channel sends south's member out.
  (void)boss.until_quiet();
  (void)mods.until_quiet();
  join_channel(boss, "#lobby");
  carol.send(frame_bytes(400, "#lobby"));
  (void)carol.drain();
  join_channel(mods, "#lobby");
  (void)boss.until_quiet();
  (void)carol.until_quiet();
  // True once south lists exactly `bans` (421 entries) for #lobby.
  const auto south_lists = [&](const std::vector<std::string>& bans) {
    std::vector<Frame> listed;
    for (const std::string& ban : bans) {
      listed.push_back(Frame{421, "#lobby " + ban});
    }
    listed.push_back(Frame{420, "#lobby"});
    return eventually([&] {
      mods.send(frame_bytes(420, "#lobby"));
      return without_server_pushes(mods.drain()) == listed;
    });
  };
  boss.send(frame_bytes(422, "#lobby badguy"));
  EXPECT_EQ(answer(boss), (std::vector<Frame>{{404, "boss banned badguy!* on #lobby"}}));
  EXPECT_TRUE(south_lists({"badguy!*"})) << south_->err();
  // An unban by the word the ban was made with lifts it on both sides.
  boss.send(frame_bytes(422, "#lobby Villain"));
  EXPECT_EQ(answer(boss), (std::vector<Frame>{{404, "boss banned villain!* on #lobby"}}));
  EXPECT_TRUE(south_lists({"badguy!*", "villain!*"})) << south_->err();
  boss.send(frame_bytes(423, "#lobby villain"));
  EXPECT_EQ(answer(boss), (std::vector<Frame>{{404, "boss unbanned villain!* on #lobby"}}));
  EXPECT_TRUE(south_lists({"badguy!*"})) << south_->err();
  boss.send(frame_bytes(424, "#lobby"));
  (void)boss.drain();
  EXPECT_TRUE(south_lists({})) << south_->err();
  boss.send(frame_bytes(820, "#lobby cleaning"));
  EXPECT_TRUE(holds_frame(frames_until_holding(carol, 401, "#lobby", 20s), Frame{401, "#lobby"}))
      << south_->err();
}

TEST_F(LinkedCommandPathsEndToEnd, AnAdminPingsTheOtherServer) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client boss = logged_in(*north_, "boss");
  (void)boss.until_quiet();
  boss.send(frame_bytes(750, "south.example"));
  EXPECT_EQ(answer(boss), (std::vector<Frame>{{750, "south.example"}}));
  boss.send(frame_bytes(750, ""));
  EXPECT_EQ(answer(boss), (std::vector<Frame>{{404, "Invalid arguments"}}));
  boss.send(frame_bytes(10120, ""));
  const std::vector<Frame> pinged = answer(boss);
  ASSERT_EQ(pinged.size(), 2U) << ::testing::PrintToString(pinged);
  EXPECT_EQ(pinged[0], (Frame{404, "Pinging all peer servers..."}));
  EXPECT_TRUE(pinged[1].payload.starts_with("Pong from server south.example [")) << pinged[1];
}

TEST_F(LinkedCommandPathsEndToEnd, OperatorsSteerTheLinkFromTheirClientsAndChannels) {
  sqlite_exec(north_->database(), sealed_registered_account_sql(*north_, "B0570000000000000000000000000006",
                                                                "modn", 2));
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client boss = logged_in(*north_, "boss");
  Client modn = logged_in(*north_, "modn");
  (void)boss.until_quiet();
  join_channel(boss, "#ops");
  (void)modn.until_quiet();

  // Disconnect and link need an Admin, kill and remove an Elite; the host is looked up
  // among the stored links.
  struct ControlCase {
    Client* sender;
    std::uint16_t type;
    std::string payload;
    std::vector<Frame> reply;
  };
  const Frame denied{404, "permission denied"};
  const std::vector<ControlCase> cases{
      {&modn, 10101, "south.example", {denied}},
      {&boss, 10101, "", {{404, "wrong number of arguments"}}},
      {&boss, 10101, "nowhere.example", {{404, "No such server."}}},
      {&boss, 10100, "nowhere.example", {{404, "No such server."}}},
      {&boss, 10110, "south.example", {denied}},
      {&boss, 10111, "south.example", {denied}},
  };
  for (const ControlCase& row : cases) {
    SCOPED_TRACE(std::to_string(row.type) + " '" + row.payload + "'");
    row.sender->send(frame_bytes(row.type, row.payload));
    EXPECT_EQ(answer(*row.sender), row.reply);
  }

  // Typed in a channel: the pings of every linked server and of a pattern that takes in
  // this server too, each answered by its pong.
  boss.send(frame_bytes(402, "#ops >s pingall"));
  std::vector<Frame> pinged = frames_until_holding_then_quiet(boss, 403, "Pong from south", 20s);
  ASSERT_FALSE(pinged.empty());
  EXPECT_EQ(pinged[0], (Frame{403, "#ops Server Sending ping to south.example"}));
  EXPECT_EQ(count_holding(pinged, 403, "#ops Server Pong from south.example: "), 1U)
      << ::testing::PrintToString(pinged);
  boss.send(frame_bytes(402, "#ops >s ping *"));
  pinged = frames_until_holding_then_quiet(boss, 403, "Pong from south", 20s);
  EXPECT_TRUE(holds_frame(pinged, Frame{403, "#ops Server Sending ping to north.example"}));
  EXPECT_TRUE(holds_frame(pinged, Frame{403, "#ops Server Sending ping to south.example"}));
  EXPECT_EQ(count_holding(pinged, 403, "#ops Server Pong from north.example: "), 1U);
  EXPECT_EQ(count_holding(pinged, 403, "#ops Server Pong from south.example: "), 1U);

  // A disconnect is told to the operators and the link comes back by itself.
  boss.send(frame_bytes(10101, "south.example"));
  const std::vector<Frame> seen =
      frames_until_holding(modn, 404, "Linked to south.example.", 30s);
  EXPECT_EQ(count_holding(seen, 404,
                          "Disconnected from south.example - disconnect requested by boss."),
            1U)
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(holds_frame(seen, Frame{404, "Linked to south.example."})) << north_->err();
}

// A Moderator on north cannot unregister an Admin, wherever the Admin is online or holds
// the account: the refusal comes back by the route the command came by.
TEST_F(LinkedCommandPathsEndToEnd, AModeratorsUnregisterOfAnAdminIsRefusedOnEveryRoute) {
  sqlite_exec(north_->database(),
              sealed_registered_account_sql(*north_, "B0570000000000000000000000000006", "modn", 2) +
                  sealed_registered_account_sql(*north_, "B0570000000000000000000000000007",
                                                "aldo", 3));
  sqlite_exec(south_->database(),
              sealed_registered_account_sql(*south_, "B0570000000000000000000000000008", "chief", 3) +
                  sealed_registered_account_sql(*south_, "B0570000000000000000000000000009",
                                                "sage", 3));
  ASSERT_NO_FATAL_FAILURE(start_both());
  Client boss = logged_in(*north_, "boss");
  Client chief = logged_in(*south_, "chief");
  Client modn = logged_in(*north_, "modn");
  ASSERT_TRUE(wait_until_online(modn, "chief"));
  (void)modn.until_quiet();
  join_channel(modn, "#g");
  (void)modn.until_quiet();

  const std::string online_refusal = "[north.example] unregister failed: permission denied";
  struct Target {
    std::string nick;
    std::string refusal;
  };
  // boss is online here, chief on south; aldo's account is north's, sage's south's.
  const std::vector<Target> targets{{"boss", online_refusal},
                                    {"chief", online_refusal},
                                    {"aldo", "permission denied"},
                                    {"sage", "permission denied"}};
  for (const Target& target : targets) {
    SCOPED_TRACE(target.nick);
    modn.send(frame_bytes(8124, target.nick + " enough"));
    EXPECT_EQ(answer(modn), (std::vector<Frame>{{404, target.refusal}})) << north_->err();
    for (const std::string& line :
         {">admin unregister " + target.nick, ">admin unreg " + target.nick + " enough",
          ">raw 8124 " + target.nick}) {
      SCOPED_TRACE(line);
      modn.send(frame_bytes(402, "#g " + line));
      EXPECT_EQ(answer(modn), (std::vector<Frame>{{403, "#g Server " + target.refusal}}))
          << north_->err();
    }
  }
  // A whois of sage, whose account south holds, finds it here too.
  modn.send(frame_bytes(603, "sage"));
  EXPECT_EQ(answer(modn), (std::vector<Frame>{{605, "sage \"Admin\" 0"},
                                             {404, "User is not currently online."}}));
  // With error notices off the channel is still told; a plain message then gets nothing.
  modn.send(frame_bytes(10203, "-ERROR"));
  (void)modn.until_quiet();
  modn.send(frame_bytes(402, "#g >admin unregister chief"));
  EXPECT_EQ(answer(modn), (std::vector<Frame>{{403, "#g Server " + online_refusal}}));
  modn.send(frame_bytes(8124, "chief") + frame_bytes(10203, ""));
  const std::vector<Frame> quiet = without_server_pushes(frames_until(modn, 10203));
  EXPECT_EQ(quiet.size(), 1U) << ::testing::PrintToString(quiet);
}

} // namespace
} // namespace kestrum::e2e
