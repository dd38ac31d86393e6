// Channels against the real `serve` on loopback: clients join a dynamic channel, every
// line reaches every member (the sender too), the member and channel lists answer, a part
// and a disconnect are seen by the others, an emptied dynamic channel leaves the list,
// a new channel's name gets its "#" and lines must name it so, a burst of lines keeps its
// order around the replies and the end it brings, and a registered channel is there again
// after a restart.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapChannelEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-channels", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;"
             "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
             "VALUES ('#kept', 'kept topic', 0, 1, 0);";
    });
  }

  // Logs `nick` in and reads the greeting.
  void log_in(Client& client, const std::string& nick) {
    log_in_for_greeting(client, nick, "anything", 4);
  }
};

TEST_F(OpenNapChannelEndToEnd, MembersTalkListPartAndLeave) {
  Client alice(port_);
  log_in(alice, "alice");
  std::optional<Client> bob(std::in_place, port_);
  log_in(*bob, "bob");
  Client carol(port_);
  log_in(carol, "carol");

  join_channel(alice, "#e2e");
  join_channel(*bob, "#e2e");
  join_channel(carol, "#e2e");
  EXPECT_EQ(payloads_of(alice.drain(), 406), (std::vector<std::string>{"#e2e bob 0 3", "#e2e carol 0 3"}));
  EXPECT_EQ(payloads_of(bob->drain(), 406), (std::vector<std::string>{"#e2e carol 0 3"}));

  // Each line reaches every member, the sender included.
  bob->send(frame_bytes(402, "#e2e hello all"));
  for (Client* member : {&alice, &*bob, &carol}) {
    EXPECT_EQ(member->frames(1, 10s), (std::vector<Frame>{{403, "#e2e bob hello all"}}));
  }
  carol.send(frame_bytes(824, "#e2e \"waves\""));
  for (Client* member : {&alice, &*bob, &carol}) {
    EXPECT_EQ(member->frames(1, 10s), (std::vector<Frame>{{824, "#e2e carol \"waves\""}}));
  }

  // The member list and the channel list.
  carol.send(frame_bytes(830, "#e2e"));
  EXPECT_EQ(carol.frames(4, 10s), (std::vector<Frame>{{825, "#e2e alice 0 3"},
                                                      {825, "#e2e bob 0 3"},
                                                      {825, "#e2e carol 0 3"},
                                                      {830, ""}}));
  carol.send(frame_bytes(617, ""));
  EXPECT_EQ(carol.frames(3, 10s), (std::vector<Frame>{{618, "#kept 0 kept topic"},
                                                      {618, "#e2e 3 Welcome to the #e2e channel."},
                                                      {617, ""}}));

  // A part is acknowledged and seen; so is a disconnect.
  carol.send(frame_bytes(401, "#e2e"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{401, "#e2e"}}));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{407, "#e2e carol 0 3"}}));
  EXPECT_EQ(bob->frames(1, 10s), (std::vector<Frame>{{407, "#e2e carol 0 3"}}));
  bob.reset();
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{407, "#e2e bob 0 3"}}));

  // The last member's part takes the dynamic channel away; the registered one stays.
  alice.send(frame_bytes(401, "#e2e"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{401, "#e2e"}}));
  alice.send(frame_bytes(827, ""));
  EXPECT_EQ(alice.frames(2, 10s),
            (std::vector<Frame>{{828, "#kept 0 0 1 100 \"kept topic\""}, {827, ""}}));
  EXPECT_FALSE(alice.closed_within(100ms));
  EXPECT_FALSE(carol.closed_within(100ms));
}

// Lines sent in one burst reach every member in order; the sender's own copies come
// before any reply to what it sent after them, and a frame that ends the session does
// not drop the copies of the lines before it.
TEST_F(OpenNapChannelEndToEnd, ABurstOfLinesKeepsItsOrderAroundRepliesAndAnEnd) {
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  join_channel(alice, "#e2e");
  join_channel(bob, "#e2e");
  (void)alice.drain();

  bob.send(frame_bytes(402, "#e2e one") + frame_bytes(402, "#e2e two") + frame_bytes(830, "#e2e") +
           frame_bytes(402, "#e2e three"));
  EXPECT_EQ(bob.frames(6, 10s), (std::vector<Frame>{{403, "#e2e bob one"},
                                                    {403, "#e2e bob two"},
                                                    {825, "#e2e alice 0 3"},
                                                    {825, "#e2e bob 0 3"},
                                                    {830, ""},
                                                    {403, "#e2e bob three"}}));
  EXPECT_EQ(alice.frames(3, 10s), (std::vector<Frame>{{403, "#e2e bob one"},
                                                      {403, "#e2e bob two"},
                                                      {403, "#e2e bob three"}}));

  // A header announcing more than the payload limit ends the session.
  bob.send(frame_bytes(402, "#e2e four") + frame_bytes(402, "#e2e five") +
           std::string("\xff\xff\x92\x01", 4));
  EXPECT_EQ(bob.frames(3, 10s),
            (std::vector<Frame>{{403, "#e2e bob four"}, {403, "#e2e bob five"}}));
  EXPECT_TRUE(bob.closed_within(10s));
  EXPECT_EQ(alice.frames(3, 10s), (std::vector<Frame>{{403, "#e2e bob four"},
                                                      {403, "#e2e bob five"},
                                                      {407, "#e2e bob 0 3"}}));
}

// A new channel's name gets its "#" (prependChannelHash is on by default); a name that
// already has one is kept.
TEST_F(OpenNapChannelEndToEnd, ANewChannelNameGetsItsHash) {
  Client alice(port_);
  log_in(alice, "alice");
  alice.send(frame_bytes(400, "plain"));
  const std::vector<Frame> joined = alice.drain();
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.front(), (Frame{405, "#plain"})) << server_->err_so_far();
  join_channel(alice, "#hashed");
  alice.send(frame_bytes(617, ""));
  EXPECT_EQ(alice.frames(4, 10s), (std::vector<Frame>{{618, "#kept 0 kept topic"},
                                                      {618, "#plain 1 Welcome to the #plain channel."},
                                                      {618, "#hashed 1 Welcome to the #hashed channel."},
                                                      {617, ""}}));
}

// The "#" a join put in front is part of the channel's name: a later join of the bare
// name finds the channel, but a line must name it as the join answered it (ASCII
// letters in any case). A line to the bare name reaches nobody and is not answered; the
// line after it shows that nothing came before it.
TEST_F(OpenNapChannelEndToEnd, ALineMustNameTheChannelAsJoined) {
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  alice.send(frame_bytes(400, "lobby"));
  ASSERT_EQ(alice.drain().front(), (Frame{405, "#lobby"})) << server_->err_so_far();
  bob.send(frame_bytes(400, "lobby"));
  ASSERT_EQ(bob.drain().front(), (Frame{405, "#lobby"})) << server_->err_so_far();
  (void)alice.drain();

  for (const std::string named : {"#lobby", "#LOBBY"}) {
    alice.send(frame_bytes(402, "lobby lost") + frame_bytes(402, named + " kept"));
    for (Client* member : {&alice, &bob}) {
      EXPECT_EQ(member->frames(1, 10s), (std::vector<Frame>{{403, "#lobby alice kept"}})) << named;
    }
  }
  EXPECT_TRUE(alice.until_quiet().empty());
  EXPECT_TRUE(bob.until_quiet().empty());
}

TEST_F(OpenNapChannelEndToEnd, ARegisteredChannelIsThereAgainAfterARestart) {
  {
    Client alice(port_);
    log_in(alice, "alice");
    join_channel(alice, "#kept");
  }
  restart_server();
  Client bob(port_);
  log_in(bob, "bob");
  bob.send(frame_bytes(617, ""));
  EXPECT_EQ(bob.frames(2, 10s), (std::vector<Frame>{{618, "#kept 0 kept topic"}, {617, ""}}));
}

} // namespace
} // namespace kestrum::e2e
