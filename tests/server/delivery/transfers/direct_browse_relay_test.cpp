/*
 * Checks the relay of direct browse messages: a 640 request to another user, the 641 accept that
 * answers it, and the 642 that tells the sender of a refusal. Each test builds its own
 * TransferWorld and sends through `browse`, which returns the frames meant for the sender. What
 * the other side received is read from its terminal, the recording link or the guild fake. A
 * delivered message and a silently dropped one both return no frames, so the receiving side has to
 * be checked too. An accept finds the asking terminal through the request that went before it.
 */
#include "delivery/transfers/direct_browse_relay.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension/xkp_hash.hpp"
#include "server/delivery/transfer_fixture.hpp"
#include "texts/message_replies.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using BrowseFrames = std::vector<DecodedFrame>;

// As one number this is 134744072, the form in which the address appears in payloads.
constexpr Ipv4Octets kBrowserAddress{8, 8, 8, 8};

// A 642 carries its text in double quotes. A text that could not be rendered becomes an empty pair
// of quotes instead of an exception, and the comparison then fails visibly.
std::string quoted(const std::optional<std::string>& text) { return "\"" + text.value_or("") + "\""; }

// A refusal names the target first and then the quoted reason. The Leech check comes before the
// lookup, so a Leech hears the same reason for "nobody" as for "sam". An ignored requester gets
// the wording used for an absent user, which keeps the ignore from showing.
TEST(DirectBrowseRelay, RefusalsAnswerA642) {
  const std::string leech = quoted(render_direct_browse_leech(ProtocolLanguage::English, true));
  const std::string firewalled_sam =
      quoted(render_both_firewalled(ProtocolLanguage::English, "sam", true));
  // A refused accept is expected with "$1" in the place of the nick, where a refused request has
  // "sam". The payload itself starts with "sam" in both.
  const std::string firewalled_any =
      quoted(render_both_firewalled(ProtocolLanguage::English, "$1", true));
  struct Case {
    const char* what;
    TestLogin sender;
    TestLogin other;
    std::vector<std::string> ignored_by_other;
    std::uint16_t type;
    std::string payload;
    BrowseFrames reply;
  };
  const Case cases[] = {
      {"a Leech may not browse", {.name = "dan", .level = UserLevel::Leech}, {.name = "sam"}, {},
       640, "sam", {{642, "sam " + leech}}},
      {"a Leech may not browse even someone absent", {.name = "dan", .level = UserLevel::Leech},
       {.name = "sam"}, {}, 640, "nobody", {{642, "nobody " + leech}}},
      {"two firewalled users are not introduced",
       {.name = "dan", .data_port = 0, .advertised = kBrowserAddress},
       {.name = "sam", .data_port = 0, .advertised = kBrowserAddress}, {}, 640, "sam",
       {{642, "sam " + firewalled_sam}}},
      {"nor answered", {.name = "dan", .data_port = 0, .advertised = kBrowserAddress},
       {.name = "sam", .data_port = 0, .advertised = kBrowserAddress}, {}, 641, "sam",
       {{642, "sam " + firewalled_any}}},
      {"an ignored requester reads not online", {.name = "dan"}, {.name = "sam"}, {"dan"}, 640,
       "sam", {{642, "sam \"user sam is not online\""}}},
      {"a user who is nowhere", {.name = "dan"}, {.name = "sam"}, {}, 640, "ghost",
       {{642, "ghost \"user ghost is not online\""}}},
      {"an accept for \"Server\" ends silently", {.name = "dan"}, {.name = "sam"}, {}, 641,
       "Server", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, because the cases reuse the nicks "dan" and "sam" with different
    // levels, ports and ignore lists.
    TransferWorld world;
    const TestTerminal sender = world.connect(c.sender);
    const TestTerminal other = world.connect(c.other, {.ignored = c.ignored_by_other});
    EXPECT_EQ(world.browse(sender, c.type, c.payload), c.reply);
    // Holds for the silent accept as well: no reply does not mean that something was delivered.
    EXPECT_TRUE(other.take_frames().empty());
  }
}

// A recipient with data port 0 cannot be connected to, so it is given what it needs to connect
// itself: "dan 134744072 5555". A recipient on port 6699 gets only "dan".
TEST(DirectBrowseRelay, ARequestCarriesTheAddressOnlyToAFirewalledRecipient) {
  const std::string address = std::to_string(protocol_ipv4_number(kBrowserAddress));
  for (const std::uint16_t recipient_port : {0, 6699}) {
    SCOPED_TRACE(recipient_port);
    TransferWorld world;
    const TestTerminal dan =
        world.connect({.name = "dan", .data_port = 5555, .advertised = kBrowserAddress});
    const TestTerminal sam = world.connect({.name = "sam", .data_port = recipient_port});
    EXPECT_TRUE(world.browse(dan, 640, "sam").empty());
    const BrowseFrames expected = recipient_port == 0
                                      ? BrowseFrames{{640, "dan " + address + " 5555"}}
                                      : BrowseFrames{{640, "dan"}};
    EXPECT_EQ(sam.take_frames(), expected);
  }
}

TEST(DirectBrowseRelay, TheAcceptGoesBackToTheTerminalThatAsked) {
  using namespace std::chrono_literals;
  TransferWorld world;
  // The lifetime is far longer than the test, so the route left by the request still stands when
  // the accept arrives.
  world.egress.return_routes().install_lifetime(60s);
  const TestTerminal dan_one = world.connect({.name = "dan", .account = test_account(1)});
  const TestTerminal dan_two = world.connect({.name = "dan", .account = test_account(1)});
  const TestTerminal sam =
      world.connect({.name = "sam", .data_port = 4444, .advertised = kBrowserAddress});
  // The second terminal asks, so a relay that simply took the first session of the nick would fail
  // below.
  EXPECT_TRUE(world.browse(dan_two, 640, "sam").empty());
  EXPECT_EQ(sam.take_frames(), (BrowseFrames{{640, "dan"}}));
  EXPECT_TRUE(world.browse(sam, 641, "dan").empty());
  const std::string address = std::to_string(protocol_ipv4_number(kBrowserAddress));
  // The accept names sam with the address and port sam can be reached at, here "sam 134744072
  // 4444". The other terminal of the same account hears nothing.
  EXPECT_EQ(dan_two.take_frames(), (BrowseFrames{{641, "sam " + address + " 4444"}}));
  EXPECT_TRUE(dan_one.take_frames().empty());
}

TEST(DirectBrowseRelay, AUserBehindALinkIsAskedOverIt) {
  TransferWorld world;
  const TestTerminal dan = world.connect({.name = "dan"});
  world.add_remote("remo", 4, 2, kLinkRouteUtf8);
  EXPECT_TRUE(world.browse(dan, 640, "remo").empty());
  ASSERT_EQ(world.link->sent.size(), 1U);
  EXPECT_EQ(world.link->sent[0].type, 640);
  // Over a link the payload names both the sender and the target; a terminal here sees only the
  // sender.
  EXPECT_EQ(world.link->sent[0].payload, "dan remo");

  // A guild peer that relays the nick takes it when no link knows it.
  auto guild = std::make_shared<FakeGuildRoad>();
  guild->routes["gabe"] = GuildUserRoute{"peer", "data"};
  // The relay is made anew for each `browse` and shares this context, so the guild counts from the
  // next message on.
  world.context->guild = guild;
  EXPECT_TRUE(world.browse(dan, 640, "gabe").empty());
  ASSERT_EQ(guild->browses.size(), 1U);
  EXPECT_EQ(guild->browses[0].sender_nick, "dan");
}

TEST(DirectBrowseRelay, ExtensionClientsGetTheCompanionFramesAfterTheRelayedMessage) {
  protocol::XkpHash fingerprint{};
  fingerprint.fill(0x3c);
  TransferWorld world;
  world.egress.return_routes().install_lifetime(std::chrono::seconds(60));
  // Both terminals have a fingerprint cell, but only dan's holds a value. Sam's empty cell is what
  // keeps the 9206 out of the answer.
  const TestTerminal dan = world.connect({.name = "dan"}, {.xkp_hash_state = companion_frames_state(fingerprint)});
  const TestTerminal sam = world.connect({.name = "sam", .data_port = 4444, .advertised = kBrowserAddress},
                                         {.xkp_hash_state = companion_frames_state(std::nullopt)});
  const TestTerminal tom = world.connect({.name = "tom"});

  // The request carries the requester's fingerprint; the answer none, as sam declared none.
  EXPECT_TRUE(world.browse(dan, 640, "sam").empty());
  // The order is part of the check: the plain 640 first, then the 9204, then the 9206.
  EXPECT_EQ(sam.take_frames(), (BrowseFrames{{640, "dan"},
                                             {9204, "dan 9400"},
                                             {9206, "dan " + protocol::xkp_hash_to_hex(fingerprint)}}));
  EXPECT_TRUE(world.browse(sam, 641, "dan").empty());
  const std::string answer = "sam " + std::to_string(protocol_ipv4_number(kBrowserAddress)) + " 4444";
  // The 9204 repeats the payload of the message it follows and adds the capability: "sam 134744072
  // 4444 9400".
  EXPECT_EQ(dan.take_frames(), (BrowseFrames{{641, answer}, {9204, answer + " 9400"}}));

  // A recipient that did not negotiate them gets the message alone.
  EXPECT_TRUE(world.browse(dan, 640, "tom").empty());
  EXPECT_EQ(tom.take_frames(), (BrowseFrames{{640, "dan"}}));
}

} // namespace
} // namespace kestrum
