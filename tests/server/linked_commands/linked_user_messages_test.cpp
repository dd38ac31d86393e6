#include "linked_commands/linked_user_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/linked_commands/linked_command_fixture.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::linked_user_messages_test {

using linked_command_test::kGeneration;
using linked_command_test::kPeerId;
using testing::DecodedFrame;

class LinkedPrivateMessageTest : public linked_command_test::LinkedCommandFixture {
protected:
  TestTerminal bob = connect(TestLogin{"bob"});

  void SetUp() override { add_remote("alice"); }
};

TEST_F(LinkedPrivateMessageTest, ReachesTheTargetInTheClientForm) {
  struct Case {
    std::string payload;
    std::vector<DecodedFrame> bob_gets;
  };
  const Case cases[] = {
      {"alice bob hello there", {{205, "alice hello there"}}},
      {"alice bob", {{205, "alice "}}},
      {"alice BOB hi", {{205, "alice hi"}}},
      // A sender the link does not report is refused by the delivery.
      {"mallory bob hi", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(205, c.payload), LinkCommandOutcome::Answered) << c.payload;
    EXPECT_EQ(bob.take_frames(), c.bob_gets) << c.payload;
  }
}

TEST_F(LinkedPrivateMessageTest, UnreadableFieldsAreDroppedWithTheirLine) {
  struct Case {
    std::string payload;
    LinkCommandOrigin origin;
    std::string line;
  };
  const Case cases[] = {
      {"alice", addressed(), "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields\n"},
      {"alice \xff\xfe hi", addressed(), "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED error_id=target-encoding\n"},
      {"alice bob hi", addressed(kLinkRouteBroadcast),
       "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED error_id=broadcast-route\n"},
  };
  for (const Case& c : cases) {
    testing::CapturedLines captured;
    EXPECT_EQ(run(205, c.payload, c.origin), LinkCommandOutcome::Dropped) << c.payload;
    EXPECT_EQ(captured.lines, std::vector<std::string>{c.line});
    EXPECT_TRUE(bob.take_frames().empty());
  }
}

TEST_F(LinkedPrivateMessageTest, AServersNoticeSkipsTheUsersChecksButIsNeverPassedOn) {
  // bob hides users' private messages; carol is behind another link.
  TestLogin hidden{"dave"};
  hidden.mode_mask = protocol::kUserModeMsg;
  TestTerminal dave = connect(hidden);
  directory->add(remote_entry("carol", 9, 33));
  directory->routes[33] = link_route(33, 9, 1);

  EXPECT_EQ(run(205, "Server dave maintenance at noon"), LinkCommandOutcome::Answered);
  EXPECT_EQ(dave.take_frames(), (std::vector<DecodedFrame>{{205, "Server maintenance at noon"}}));
  EXPECT_EQ(run(205, "alice dave hi"), LinkCommandOutcome::Answered);
  EXPECT_TRUE(dave.take_frames().empty());

  EXPECT_EQ(run(205, "Server carol hi"), LinkCommandOutcome::Answered);
  EXPECT_TRUE(link_egress->sent.empty());
  EXPECT_EQ(run(205, "alice carol hi"), LinkCommandOutcome::Answered);
  ASSERT_EQ(link_egress->sent.size(), 1u);
  EXPECT_EQ(link_egress->sent[0].link_id, 9);
  EXPECT_EQ(link_egress->sent[0].payload, "alice hi");
}

TEST_F(LinkedPrivateMessageTest, AUserOfTheLinkNamedServerIsCheckedLikeAnyUser) {
  add_remote("Server");
  TestLogin hidden{"dave"};
  hidden.mode_mask = protocol::kUserModeMsg;
  TestTerminal dave = connect(hidden);
  EXPECT_EQ(run(205, "Server dave hello"), LinkCommandOutcome::Answered);
  EXPECT_TRUE(dave.take_frames().empty());
}

class LinkedUserMessageTest : public linked_command_test::LinkedCommandFixture {};

TEST_F(LinkedUserMessageTest, TheWordChoosesAServerMessageOrAWordedOne) {
  TestTerminal bob = connect({.name = "bob", .account = test_account(1)});
  TestTerminal bob_cp932 =
      connect({.name = "bob", .account = test_account(1)}, TerminalOptions{.text_encoding = 0});
  EXPECT_EQ(run(8034, "bob 1 Hello"), LinkCommandOutcome::Answered);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{404, "Hello"}}));
  EXPECT_EQ(bob_cp932.take_frames(), (std::vector<DecodedFrame>{{404, "Hello"}}));

  EXPECT_EQ(run(8034, "bob #lobby Hello"), LinkCommandOutcome::Answered);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{403, "#lobby Hello"}}));
  EXPECT_EQ(bob_cp932.take_frames(), (std::vector<DecodedFrame>{{403, "#lobby Hello"}}));

  // CP932 has no emoji: that terminal is skipped.
  EXPECT_EQ(run(8034, "bob 1 hi \xF0\x9F\x98\x80"), LinkCommandOutcome::Answered);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{404, "hi \xF0\x9F\x98\x80"}}));
  EXPECT_TRUE(bob_cp932.take_frames().empty());

  EXPECT_EQ(run(8034, "bob 1 Hello", addressed(kLinkRouteBroadcast)), LinkCommandOutcome::Answered);
  EXPECT_EQ(run(8034, "bob 1"), LinkCommandOutcome::Answered);
  EXPECT_TRUE(bob.take_frames().empty());
}

class LinkedServerPingTest : public linked_command_test::LinkedCommandFixture {};

TEST_F(LinkedServerPingTest, TheRestGoesBackToTheSenderSpeltAsTheDirectorySpellsIt) {
  add_remote("alice");
  EXPECT_EQ(run(750, "alice 12345"), LinkCommandOutcome::Answered);
  EXPECT_EQ(run(750, "alice "), LinkCommandOutcome::Answered);
  EXPECT_EQ(run(750, "Alice 1"), LinkCommandOutcome::Answered);
  EXPECT_EQ(run(750, "alice 1", addressed(kLinkRouteBroadcast)), LinkCommandOutcome::Answered);
  ASSERT_EQ(link_egress->sent.size(), 2u);
  EXPECT_EQ(link_egress->sent[0].nick, "alice");
  EXPECT_EQ(link_egress->sent[0].link_id, static_cast<std::int64_t>(kGeneration));
  EXPECT_EQ(link_egress->sent[0].link_slot, kPeerId);
  EXPECT_EQ(link_egress->sent[0].type, 750);
  EXPECT_EQ(link_egress->sent[0].payload, "12345");
  EXPECT_EQ(link_egress->sent[1].payload, "");
}

} // namespace kestrum::linked_user_messages_test
