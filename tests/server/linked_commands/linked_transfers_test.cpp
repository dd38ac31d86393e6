#include "linked_commands/linked_transfers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/linked_commands/linked_command_fixture.hpp"

namespace kestrum::linked_transfers_test {

using testing::DecodedFrame;

class LinkedTransfersTest : public linked_command_test::LinkedCommandFixture {
protected:
  TestTerminal bob = connect(TestLogin{"bob"});

  void SetUp() override {
    add_remote("alice");
    add_remote("lee", UserLevel::Leech);
    // The same nick seen through another running link, and through an ended one.
    directory->add(remote_entry("other", 8, 33));
    links->running[8] = 33;
    directory->add(remote_entry("stale", 5, 22));
  }

  // The frame types the link egress was given for users behind links, then forgotten.
  std::vector<std::uint16_t> sent_types() {
    std::vector<std::uint16_t> types;
    for (const auto& sent : link_egress->sent) {
      types.push_back(sent.type);
    }
    link_egress->sent.clear();
    return types;
  }
};

TEST_F(LinkedTransfersTest, TheSenderIsVerifiedBeforeAnything) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    LinkCommandOrigin origin;
    LinkCommandOutcome outcome;
  };
  const Case cases[] = {
      {203, "alice bob \"song.mp3\"", addressed(kLinkRouteBroadcast), LinkCommandOutcome::NotExecuted},
      {619, "alice bob \"song.mp3\" 3", addressed(kLinkRouteBroadcast), LinkCommandOutcome::NotExecuted},
      {640, "alice bob", addressed(kLinkRouteBroadcast), LinkCommandOutcome::NotExecuted},
      {203, "alice", addressed(), LinkCommandOutcome::Dropped},
      {203, "nobody bob \"song.mp3\"", addressed(), LinkCommandOutcome::Dropped},
      {203, "Alice bob \"song.mp3\"", addressed(), LinkCommandOutcome::NotExecuted},
      {203, "other bob \"song.mp3\"", addressed(), LinkCommandOutcome::NotExecuted},
      {203, "stale bob \"song.mp3\"", addressed(), LinkCommandOutcome::Dropped},
      {608, "alice bob \"\xff.mp3\"", addressed(), LinkCommandOutcome::Dropped},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.type, c.payload, c.origin), c.outcome) << c.type << " " << c.payload;
  }
  EXPECT_TRUE(bob.take_frames().empty());
  EXPECT_TRUE(link_egress->sent.empty());
}

TEST_F(LinkedTransfersTest, ADownloadRequestReachesTheSharerWithoutCompanionFrames) {
  EXPECT_EQ(run(203, "alice bob \"song.mp3\""), LinkCommandOutcome::Executed);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{607, "alice \"song.mp3\" 0"}}));
  EXPECT_TRUE(link_egress->sent.empty());
}

TEST_F(LinkedTransfersTest, ALeechsRequestWithAnUnreadableNameIsStillAnsweredAsTheLeechIs) {
  EXPECT_EQ(run(203, "lee bob \"\xff.mp3\""), LinkCommandOutcome::Executed);
  EXPECT_TRUE(bob.take_frames().empty());
  const std::vector<std::uint16_t> answered = sent_types();
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.front(), 609);
}

TEST_F(LinkedTransfersTest, DirectBrowseFromBehindTheLink) {
  EXPECT_EQ(run(640, "alice bob"), LinkCommandOutcome::Executed);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{640, "alice"}}));

  // A Leech is refused with reason 5; nobody of that name ends silently for a 641 to
  // "server"; an unreadable target ends without a word.
  EXPECT_EQ(run(640, "lee bob"), LinkCommandOutcome::Executed);
  EXPECT_EQ(sent_types(), std::vector<std::uint16_t>{642});
  EXPECT_EQ(run(641, "alice SERVER 1 2"), LinkCommandOutcome::Executed);
  EXPECT_EQ(run(640, "alice \xff\xfe"), LinkCommandOutcome::Executed);
  EXPECT_TRUE(sent_types().empty());
  EXPECT_TRUE(bob.take_frames().empty());
}

TEST_F(LinkedTransfersTest, TwoFirewalledUsersAreNotIntroduced) {
  TestLogin hidden{"fw"};
  hidden.data_port = 0;
  hidden.advertised = Ipv4Octets{203, 0, 113, 9};
  TestTerminal fw = connect(hidden);
  NetworkUserView& alice = directory->entries.at("alice").front();
  alice.data_port = 0;
  alice.ipv4_address = 0x0100007f;
  EXPECT_EQ(run(640, "alice fw"), LinkCommandOutcome::Executed);
  EXPECT_TRUE(fw.take_frames().empty());
  ASSERT_EQ(link_egress->sent.size(), 1u);
  EXPECT_EQ(link_egress->sent[0].type, 642);
  EXPECT_NE(link_egress->sent[0].payload.find("firewalled"), std::string::npos);
}

TEST_F(LinkedTransfersTest, AQueueLimitReportReachesTheRequester) {
  EXPECT_EQ(run(619, "alice bob \"song.mp3\" 3"), LinkCommandOutcome::Executed);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{620, "alice \"song.mp3\" 0 3"}}));
  EXPECT_EQ(run(619, "alice bob \"\xff.mp3\" 3"), LinkCommandOutcome::Executed);
  EXPECT_EQ(run(619, "alice nobody \"song.mp3\" 3"), LinkCommandOutcome::Executed);
  EXPECT_TRUE(bob.take_frames().empty());
  EXPECT_TRUE(link_egress->sent.empty());
}

} // namespace kestrum::linked_transfers_test
