// Frames typed into channel text against the real `serve` on loopback: any member of a
// channel may type one, in each of its forms, and it is handled as the same frame sent
// directly would be, with the sender's own rights: a User's privileged frame is refused
// in the channel with the words the direct frame gets.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class ChannelRawFramesEndToEnd : public TwoLineMotdServerTest {
protected:
  void SetUp() override {
    start_two_line_motd_server(
        "channel-raw-frames",
        "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" + no_chat_flood_sql() +
            registered_account_sql("5A000000000000000000000000000021", "Boss", 3));
  }
};

TEST_F(ChannelRawFramesEndToEnd, AnyMemberTypesAFrameIntoChannelText) {
  Client alice = greeted("alice");
  Client bob = greeted("bob");
  Client carl = greeted("carl");
  ASSERT_NO_FATAL_FAILURE(join_channel(alice, "#lobby"));
  ASSERT_NO_FATAL_FAILURE(join_channel(carl, "#lobby"));
  (void)alice.until_quiet();

  // alice is a User: each form reaches bob as her own private message.
  struct Form {
    std::string line;
    std::string delivered;
  };
  const Form forms[] = {
      {">raw 205 bob one", "alice one"},
      {">raw \"205\" bob two", "alice two"},
      {">RAW 205 bob three", "alice three"},
      {">205 bob four", "alice four"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.line);
    alice.send(frame_bytes(402, "#lobby " + form.line));
    EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, form.delivered}}))
        << server_->err_so_far();
  }
  // None of the lines was shown in the channel.
  EXPECT_EQ(count_holding(carl.until_quiet(), 403, "#lobby alice"), 0U);
  EXPECT_EQ(count_holding(alice.until_quiet(), 403, "#lobby alice"), 0U);

  // From outside the channel the line is dropped without a word.
  bob.send(frame_bytes(402, "#lobby >raw 205 alice hi"));
  EXPECT_EQ(bob.until_quiet(), std::vector<Frame>{});
  EXPECT_EQ(alice.until_quiet(), std::vector<Frame>{});
}

TEST_F(ChannelRawFramesEndToEnd, AUsersRawFrameHasOnlyTheUsersRights) {
  Client boss(port_);
  ASSERT_EQ(login_answer(boss, "Boss", "e2e-secret"), 3);
  Client alice = greeted("alice");
  Client vic = greeted("vic");
  ASSERT_NO_FATAL_FAILURE(join_channel(alice, "#lobby"));
  ASSERT_NO_FATAL_FAILURE(join_channel(vic, "#lobby"));
  (void)alice.until_quiet();
  (void)boss.until_quiet();

  // Each privileged frame, sent directly and then typed into the channel: the same refusal.
  // The typed one is answered in the channel by "Server", except where the operation's
  // answer is always an error message (the wallop).
  struct Privileged {
    std::uint16_t type;
    std::string payload;
    std::string refusal;
    bool in_channel = true;
  };
  const Privileged frames[] = {
      {610, "vic bye", "permission denied"},
      {611, "vic", "[e2e.example] nuke failed: permission denied"},
      {8124, "vic", "[e2e.example] unregister failed: permission denied"},
      {606, "vic admin", "permission denied"},
      {622, "vic hush", "permission denied"},
      {627, "hello everyone", "permission denied", false},
      {10207, "#lobby", "permission denied"},
  };
  for (const Privileged& frame : frames) {
    SCOPED_TRACE(frame.type);
    alice.send(frame_bytes(frame.type, frame.payload));
    EXPECT_EQ(alice.drain(), (std::vector<Frame>{{404, frame.refusal}})) << server_->err_so_far();
    alice.send(frame_bytes(402, "#lobby >" + std::to_string(frame.type) + " " + frame.payload));
    const Frame typed =
        frame.in_channel ? Frame{403, "#lobby Server " + frame.refusal} : Frame{404, frame.refusal};
    EXPECT_EQ(alice.drain(), std::vector<Frame>{typed});
  }

  // Nothing happened: vic is on, a User, heard in the channel; no wallop went out.
  EXPECT_TRUE(whois_becomes(boss, "vic", "vic \"User\" "));
  vic.send(frame_bytes(402, "#lobby still here"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{403, "#lobby vic still here"}));
  EXPECT_EQ(count_holding(boss.until_quiet(), 627, "hello everyone"), 0U);
}

} // namespace
} // namespace kestrum::e2e
