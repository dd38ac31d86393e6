/*
 * Runs frames that came in over one server link through the immediate delivery and the coroutine
 * that may wait, against a fake directory and a recording link egress. The fixture's deliver tries
 * deliver_link_private_message_now first and hands the same frame to deliver_link_relayed_frame
 * when that gives no outcome. Tests connect local terminals, send a payload whose first word is
 * the sender, and compare the outcome, the frames taken and what left over other links. The
 * outcome alone proves little: a text dropped by a mode, an ignore list or the limit still returns
 * Local.
 */
#include "delivery/messages/link_relayed_frame.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/return_routes.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::link_relayed_frame_test {

using testing::DecodedFrame;

// These two name the link that relayed() gives as the source: the server's handle, then the link's
// generation. remote_entry takes them the other way round, generation first.
constexpr std::int32_t kSourceId = 22;
constexpr std::uint64_t kSource = 7;

class LinkRelayedFrameTest : public ::testing::Test, public DeliveryHarness {
protected:
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> link_egress = std::make_shared<RecordingLinkEgress>();
  UserEgress egress{registry, directory, 4096};
  // Longest text in bytes, not counting the sender's nick; 0 sets no limit. relayed() reads it for
  // each frame, so a test may change it between deliveries.
  std::uint64_t limit = 0;
  std::size_t waited = 0; // private messages that went through the path that waits

  // alice and mod sit behind the source link, faraway behind link 9 on server 33, the one server
  // given a route here.
  void SetUp() override {
    egress.install_link_egress(link_egress);
    directory->add(remote_entry("alice", kSource, kSourceId));
    directory->add(remote_entry("mod", kSource, kSourceId, UserLevel::Moderator));
    directory->add(remote_entry("faraway", 9, 33));
    directory->routes[33] = link_route(33, 9, 1);
  }

  LinkRelayedFrame relayed(std::string recipient, std::uint16_t type, std::string payload) {
    return LinkRelayedFrame{LinkSource{LegacyServerHandle{kSourceId}, LinkGeneration{kSource}},
                            std::move(recipient),
                            egress,
                            protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))},
                            true,
                            limit,
                            nullptr};
  }

  // As the link's arrival delivers: a private message at once, unless that answers none.
  EgressOutcome deliver(std::string recipient, std::uint16_t type, std::string payload) {
    const LinkRelayedFrame frame = relayed(std::move(recipient), type, std::move(payload));
    if (const std::optional<EgressOutcome> now = deliver_link_private_message_now(frame)) {
      return *now;
    }
    // A 626 gets no immediate outcome either, though it is no private message, so only 205 is
    // counted.
    if (type == 205) {
      ++waited;
    }
    return testing::run_coro(io, [&] { return deliver_link_relayed_frame(frame); });
  }
};

// The sender must be a user behind the link the frame came over. faraway is known but belongs to
// link 9, not 7, and nobody is unknown; both give Unavailable and reach no terminal.
TEST_F(LinkRelayedFrameTest, APrivateMessageNeedsASenderOfTheSourceLink) {
  TestTerminal bob = connect(TestLogin{"bob"});
  EXPECT_EQ(deliver("bob", 205, "faraway hi"), EgressOutcome::Unavailable);
  EXPECT_EQ(deliver("bob", 205, "nobody hi"), EgressOutcome::Unavailable);
  EXPECT_TRUE(bob.take_frames().empty());
  EXPECT_EQ(deliver("bob", 205, "alice hi"), EgressOutcome::Local);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{205, "alice hi"}}));
  // A server's notice needs no sender.
  EXPECT_EQ(deliver("bob", 205, "Server restart soon"), EgressOutcome::Local);
  EXPECT_EQ(bob.take_frames(), (std::vector<DecodedFrame>{{205, "Server restart soon"}}));
}

// The message mode stops a user's text but not a server's notice. An ignore list stops alice but
// not mod, who is a Moderator, and a cloaked Moderator is reached by mod but not by alice.
TEST_F(LinkRelayedFrameTest, TheRecipientsModesAndIgnoreListDecide) {
  TestLogin hidden{"hid"};
  hidden.mode_mask = protocol::kUserModeMsg;
  TestTerminal hid = connect(hidden);
  TestLogin partly{"part"};
  partly.account = test_account(2);
  TestTerminal part_open = connect(partly);
  // The first connect has already used partly without the mode, so only the second terminal of the
  // account hides messages.
  partly.mode_mask = protocol::kUserModeMsg;
  TestTerminal part_hidden = connect(partly);
  TestTerminal ign = connect(TestLogin{"ign"}, TerminalOptions{.ignored = {"alice", "mod"}});
  TestLogin cloaked{"boss", UserLevel::Moderator};
  TestTerminal boss = connect(cloaked);
  SessionRegistryTestAccess::edit(reg(), boss.handle,
                                  [](SessionEntry& entry) { entry.record->identity.cloaked = true; });

  struct Case {
    std::string recipient;
    std::string payload;
    const TestTerminal* terminal;
    bool delivered;
  };
  const Case cases[] = {
      {"hid", "alice hi", &hid, false},
      {"hid", "Server notice", &hid, true},
      {"part", "alice hi", &part_open, true},
      {"ign", "alice hi", &ign, false},
      {"ign", "mod hi", &ign, true},
      {"boss", "alice hi", &boss, false},
      {"boss", "mod hi", &boss, true},
      {"boss", "Server notice", &boss, true},
  };
  for (const Case& c : cases) {
    // Local comes back for a drop too, so only take_frames tells the two apart. It also empties
    // the terminal for the next row.
    EXPECT_EQ(deliver(c.recipient, 205, c.payload), EgressOutcome::Local) << c.recipient << " " << c.payload;
    EXPECT_EQ(!c.terminal->take_frames().empty(), c.delivered) << c.recipient << " " << c.payload;
  }
  EXPECT_TRUE(part_hidden.take_frames().empty());
}

// The limit is inclusive and leaves out the nick: with 5, the five bytes of 12345 pass although
// the payload has 11, and the six of 123456 are dropped.
TEST_F(LinkRelayedFrameTest, ATextOverTheLimitIsDropped) {
  TestTerminal bob = connect(TestLogin{"bob"});
  limit = 5;
  EXPECT_EQ(deliver("bob", 205, "alice 12345"), EgressOutcome::Local);
  EXPECT_EQ(bob.take_frames().size(), 1u);
  EXPECT_EQ(deliver("bob", 205, "alice 123456"), EgressOutcome::Local);
  EXPECT_TRUE(bob.take_frames().empty());
}

// "あい" is six bytes in UTF-8 and four in CP932: the limit counts the bytes written to
// the recipient's preferred terminal.
TEST_F(LinkRelayedFrameTest, TheLimitCountsTheTextAsTheRecipientsEncodingWritesIt) {
  TestTerminal sjis = connect(TestLogin{"sjis"}, TerminalOptions{.text_encoding = 0});
  TestTerminal utf8 = connect(TestLogin{"utf"});
  // At 4 the CP932 form just fits, while the UTF-8 form is two bytes too long and is dropped; at 6
  // that one fits as well.
  limit = 4;
  const std::string text = "alice \xE3\x81\x82\xE3\x81\x84";
  EXPECT_EQ(deliver("sjis", 205, text), EgressOutcome::Local);
  EXPECT_EQ(sjis.take_frames().size(), 1u);
  EXPECT_EQ(deliver("utf", 205, text), EgressOutcome::Local);
  EXPECT_TRUE(utf8.take_frames().empty());
  limit = 6;
  EXPECT_EQ(deliver("utf", 205, text), EgressOutcome::Local);
  EXPECT_EQ(utf8.take_frames(), (std::vector<DecodedFrame>{{205, text}}));
  EXPECT_EQ(waited, 0u);
}

// Only a recipient behind another link makes a private message wait, and nothing of it
// has gone anywhere when the delivery at once gives it up.
TEST_F(LinkRelayedFrameTest, APrivateMessageWaitsOnlyToBePassedOnToAnotherLink) {
  TestTerminal bob = connect(TestLogin{"bob"});
  EXPECT_EQ(deliver_link_private_message_now(relayed("bob", 205, "alice hi")), EgressOutcome::Local);
  EXPECT_EQ(bob.take_frames().size(), 1u);
  // mod is known only behind the source link, so there is nowhere to pass the text on: a final
  // Offline, not a wait.
  EXPECT_EQ(deliver_link_private_message_now(relayed("mod", 205, "alice hi")), EgressOutcome::Offline);
  EXPECT_EQ(deliver_link_private_message_now(relayed("faraway", 205, "alice hi")), std::nullopt);
  // bob is local, yet a 626 is left to the coroutine. His empty queue below shows that nothing was
  // delivered on the way.
  EXPECT_EQ(deliver_link_private_message_now(relayed("bob", 626, "alice hi")), std::nullopt);
  EXPECT_TRUE(link_egress->sent.empty());
  EXPECT_TRUE(bob.take_frames().empty());
}

TEST_F(LinkRelayedFrameTest, AnAbsentRecipientIsPassedOnButNeverBackOverTheSource) {
  EXPECT_EQ(deliver("faraway", 205, "alice hi"), EgressOutcome::Linked);
  ASSERT_EQ(link_egress->sent.size(), 1u);
  EXPECT_EQ(link_egress->sent[0].link_id, 9);
  EXPECT_EQ(link_egress->sent[0].payload, "alice hi");
  link_egress->sent.clear();
  // A text for mod would have to return over link 7, and a server's notice is not passed on to
  // another link. Both end as Offline without waiting, so waited stays at 1.
  EXPECT_EQ(deliver("mod", 205, "alice hi"), EgressOutcome::Offline);
  EXPECT_EQ(deliver("faraway", 205, "Server hi"), EgressOutcome::Offline);
  EXPECT_TRUE(link_egress->sent.empty());
  EXPECT_EQ(waited, 1u);
}

// A character CP932 lacks is treated by type. In a 626 it becomes a question mark and the frame
// arrives; in a 204, where it is part of a file name, the CP932 terminal gets nothing and one line
// is logged. The outcome is Local both times.
TEST_F(LinkRelayedFrameTest, EachTerminalGetsTheTextInItsEncoding) {
  TestTerminal utf8 = connect({.name = "bob", .account = test_account(1)});
  TestTerminal cp932 =
      connect({.name = "bob", .account = test_account(1)}, TerminalOptions{.text_encoding = 0});
  EXPECT_EQ(deliver("bob", 626, "alice \xF0\x9F\x98\x80"), EgressOutcome::Local);
  EXPECT_EQ(utf8.take_frames(), (std::vector<DecodedFrame>{{626, "alice \xF0\x9F\x98\x80"}}));
  EXPECT_EQ(cp932.take_frames(), (std::vector<DecodedFrame>{{626, "alice ?"}}));

  testing::CapturedLines captured;
  EXPECT_EQ(deliver("bob", 204, "alice 1 2 \"\xF0\x9F\x98\x80.mp3\""), EgressOutcome::Local);
  EXPECT_EQ(utf8.take_frames().size(), 1u);
  EXPECT_TRUE(cp932.take_frames().empty());
  EXPECT_EQ(captured.lines,
            std::vector<std::string>{"KESTRUM_P2P_DELIVERY_DEGRADED error_id=linked-response-encoding-failed "
                                     "type=204 source_handle=LegacyServerHandle(22) "
                                     "source_generation=LinkGeneration(7)\n"});
}

// A transfer reply goes back to the terminal that made the matching request: the one the
// return route names, or the one that shares the file; every terminal without either.
TEST_F(LinkRelayedFrameTest, ATransferReplyGoesToTheTerminalThatAsked) {
  using namespace std::chrono_literals;
  egress.return_routes().install_lifetime(60s);
  TestTerminal open = connect({.name = "ann", .account = test_account(1)});
  TestTerminal firewalled = connect({.name = "ann", .account = test_account(1), .data_port = 0});
  struct Case {
    const char* what;
    std::uint16_t type;
    std::string payload;
    bool to_open;
    bool to_firewalled;
  };
  // Both routes recorded below name the firewalled terminal, so rows that follow a route reach
  // only it. g.mp3 has no route, and there the data port decides: the 501 goes to the terminal
  // with port 0, the 607 to the other. When neither a route nor a file singles out a terminal,
  // both get the reply.
  const Case cases[] = {
      {"a 204 follows the download's route", 204, "sam 1 2 \"f.mp3\" 0 0", false, true},
      {"a 206 follows the download's route", 206, "sam \"f.mp3\"", false, true},
      {"a 609 follows the download's route", 609, "sam \"f.mp3\"", false, true},
      {"a 642 follows the browse's route", 642, "sam \"no\"", false, true},
      {"a 501 goes to a firewalled sharer", 501, "sam 1 2 \"g.mp3\"", false, true},
      {"a 607 goes to a sharer with a data port", 607, "sam \"g.mp3\"", true, false},
      {"a 501 with too few fields goes to every terminal", 501, "sam 1 2", true, true},
      {"a 204 without a route goes to every terminal", 204, "kim 1 2 \"f.mp3\" 0 0", true, true},
      {"a 204 of another file goes to every terminal", 204, "sam 1 2 \"h.mp3\" 0 0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Recorded anew for each row, because the 204 of an earlier row may have used up the
    // download's route. A file name marks a download's route, nullopt a browse's.
    record_return_route(egress, "ann", LocalReturnRoute{firewalled.handle}, "sam", "f.mp3");
    record_return_route(egress, "ann", LocalReturnRoute{firewalled.handle}, "sam", std::nullopt);
    EXPECT_EQ(deliver("ann", c.type, c.payload), EgressOutcome::Local);
    EXPECT_EQ(!open.take_frames().empty(), c.to_open);
    EXPECT_EQ(!firewalled.take_frames().empty(), c.to_firewalled);
  }

  // The download's route is taken by its answer; the browse's stays for its lifetime.
  record_return_route(egress, "ann", LocalReturnRoute{firewalled.handle}, "sam", "f.mp3");
  // The first 204 takes the route and goes to the firewalled terminal alone; the second finds none
  // and goes to both, hence one frame at open and two at firewalled.
  EXPECT_EQ(deliver("ann", 204, "sam 1 2 \"f.mp3\" 0 0"), EgressOutcome::Local);
  EXPECT_EQ(deliver("ann", 204, "sam 1 2 \"f.mp3\" 0 0"), EgressOutcome::Local);
  EXPECT_EQ(open.take_frames().size(), 1u);
  EXPECT_EQ(firewalled.take_frames().size(), 2u);
  // This follows the browse's route recorded in the loop's last round.
  EXPECT_EQ(deliver("ann", 642, "sam \"no\""), EgressOutcome::Local);
  EXPECT_TRUE(open.take_frames().empty());
  EXPECT_EQ(firewalled.take_frames().size(), 1u);
}

// A ping dropped by the ignore list still returns Local. The sender check covers pongs too:
// faraway is not behind the source link.
TEST_F(LinkRelayedFrameTest, APingFromAnIgnoredUserIsDropped) {
  TestTerminal ign = connect(TestLogin{"ign"}, TerminalOptions{.ignored = {"alice"}});
  EXPECT_EQ(deliver("ign", 751, "alice 1"), EgressOutcome::Local);
  EXPECT_TRUE(ign.take_frames().empty());
  EXPECT_EQ(deliver("ign", 751, "mod 1"), EgressOutcome::Local);
  EXPECT_EQ(ign.take_frames(), (std::vector<DecodedFrame>{{751, "mod 1"}}));
  EXPECT_EQ(deliver("ign", 752, "faraway 1"), EgressOutcome::Unavailable);
}

// A pong that answers a ping of every linked server reaches the requester as the
// announcement, in the requester's encoding; any other pong goes as it came.
TEST_F(LinkRelayedFrameTest, APingAllPongBecomesItsAnnouncement) {
  // The fake looks a pong up by its whole payload, and one without an entry stays a 752. The
  // second announcement leaves out ".example", which shows that the looked-up text is sent and not
  // one built from the payload.
  link_egress->pongs["alice pingall peer.example 100"] = "#ops Server Pong from peer.example: 5 Ms.";
  link_egress->pongs["alice pingall \xe6\x9d\xb1.example 100"] = "#ops Server Pong from \xe6\x9d\xb1: 5 Ms.";
  TestTerminal op = connect(TestLogin{"op"});
  TestTerminal cp932 = connect(TestLogin{"cp932"}, TerminalOptions{.text_encoding = 0});
  EXPECT_EQ(deliver("op", 752, "alice pingall peer.example 100"), EgressOutcome::Local);
  EXPECT_EQ(deliver("op", 752, "alice 12345"), EgressOutcome::Local);
  EXPECT_EQ(op.take_frames(),
            (std::vector<DecodedFrame>{{403, "#ops Server Pong from peer.example: 5 Ms."},
                                       {752, "alice 12345"}}));
  EXPECT_EQ(deliver("cp932", 752, "alice pingall \xe6\x9d\xb1.example 100"), EgressOutcome::Local);
  EXPECT_EQ(cp932.take_frames(),
            (std::vector<DecodedFrame>{{403, "#ops Server Pong from \x93\x8c: 5 Ms."}}));
}

} // namespace kestrum::link_relayed_frame_test
