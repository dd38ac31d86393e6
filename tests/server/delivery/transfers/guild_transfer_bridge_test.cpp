// Transfer requests and answers of guild users: what a peer's request delivers to an
// uploader here or behind a link, and what an uploader's answer tells the downloader.

#include "delivery/transfers/guild_transfer_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/return_routes.hpp"
#include "login/transfers/transfer_request_limiter.hpp"
#include "server/delivery/transfer_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_event_capture.hpp"

namespace kestrum::guild_transfer_bridge_test {
namespace {

using namespace std::chrono_literals;
using testing::DecodedFrame;

// Refuses the names it holds.
class NamedConsentGate final : public TransferConsentGate {
public:
  // Compared byte for byte, so a name must be entered in the same case in which the relay asks for
  // it.
  std::vector<std::string> blocked;
  bool blocks_transfer(std::string_view nick) const override {
    return std::find(blocked.begin(), blocked.end(), nick) != blocked.end();
  }
};

// The bridge runs on a TransferWorld whose context also has a request limiter, a consent gate and
// an event recorder. The limiter reads its time from `now` at each call, so a test moves the clock
// by changing that member and never has to wait.
struct GuildTransferBridgeTest : ::testing::Test {
  TransferWorld world;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // The limiter works from this cell, so settings stored after it was built still apply.
  LockedCell<TransferRequestLimit> limit{TransferRequestLimit{}};
  std::shared_ptr<NamedConsentGate> consent = std::make_shared<NamedConsentGate>();
  testing::OperationEventCapture events;

  GuildTransferBridgeTest() {
    world.context->flood = std::make_shared<TransferRequestLimiter>(limit, [this] { return now; });
    world.context->consent = consent;
    world.context->operation_events = events.recorder();
  }

  // A new bridge serves each call. Whatever must last from one request to the next, such as
  // counts, blocks and return routes, therefore has to live in the world or the limiter.
  GuildTransferResult request(GuildTransferRequest request) {
    GuildTransferBridge bridge(world.relay());
    return testing::run_coro(world.io, [&] { return bridge.deliver_guild_transfer_request(request); });
  }
  // An answer has no result to return; its effect shows at the terminals, on the link and in
  // `events`.
  void answer(GuildTransferAnswer answer) {
    GuildTransferBridge bridge(world.relay());
    testing::run_coro(world.io, [&] { return bridge.deliver_guild_transfer_answer(answer); });
  }
};

// Bob of south.example asks for `file` of `uploader`.
GuildTransferRequest bob_asks(std::string uploader, std::string file = "a.mp3") {
  GuildTransferRequest request;
  request.presentation = {"south.example", "south.example", "Bob", "Bob(S)"};
  request.requester_nick = "Bob";
  // Two forms of the same user: a terminal here is told "Bob", while a message over a link names
  // "Bob(S)".
  request.requester_link_nick = "Bob(S)";
  request.requester_speed = 7;
  request.uploader_nick = std::move(uploader);
  request.filename = std::move(file);
  return request;
}

GuildTransferRequest pushed(GuildTransferRequest request, std::uint16_t port) {
  request.push = GuildTransferAddress{"abc123", 16909060, port, 4};
  return request;
}

// In a result the first number is 0 when the uploader was told, 1 when the request could not be
// delivered and 2 when it was refused; a refusal has its reason in the second number.
TEST_F(GuildTransferBridgeTest, ARequestReachesTheUploaderOrIsRefused) {
  const Ipv4Octets address{8, 8, 8, 8};
  TestTerminal alice = world.connect({.name = "alice"});
  // The port of 0 makes this uploader firewalled. A push is refused with 16 only if the
  // downloader's port is 0 too; with 6699 it goes through.
  TestTerminal wall = world.connect({.name = "wall", .data_port = 0, .advertised = address});
  // The ignore entry is in lower case and still has to match "Bob".
  TestTerminal ivy = world.connect({.name = "ivy"}, {.ignored = {"bob"}});
  TestTerminal pending = world.connect({.name = "pat"});
  TestTerminal kumi = world.connect({.name = "kumi"}, {.text_encoding = 0});
  consent->blocked = {"pat"};
  GuildTransferRequest nameless = bob_asks("alice");
  nameless.requester_nick.reset();

  struct Case {
    const char* what;
    GuildTransferRequest request;
    GuildTransferResult result;
    const TestTerminal* uploader;
    std::vector<DecodedFrame> received;
  };
  // "ALICE" reaches alice, as nicks are found without regard to case. The file name for kumi is an
  // emoji with no CP932 form, and the request is refused with 7 rather than delivered with a
  // changed name.
  const std::vector<Case> cases = {
      {"a download request", bob_asks("alice", "dir/a b.mp3"), {0, 0}, &alice, {{607, "Bob \"dir/a b.mp3\" 7"}}},
      {"a push request", pushed(bob_asks("ALICE"), 0), {0, 0}, &alice, {{501, "Bob 16909060 0 \"a.mp3\" abc123 4"}}},
      {"a push between two firewalled users", pushed(bob_asks("wall"), 0), {2, 16}, &wall, {}},
      {"a push from a downloader with a port", pushed(bob_asks("wall"), 6699), {0, 0}, &wall,
       {{501, "Bob 16909060 6699 \"a.mp3\" abc123 4"}}},
      {"an uploader who ignores the downloader", bob_asks("ivy"), {2, 2}, &ivy, {}},
      {"an uploader whose consent is pending", bob_asks("pat"), {2, 3}, &pending, {}},
      {"a request without the downloader's name", nameless, {2, 11}, &alice, {}},
      {"a name the uploader's encoding cannot write", bob_asks("kumi", "\xF0\x9F\x98\x80.mp3"), {2, 7}, &kumi, {}},
      {"nobody of that name", bob_asks("nobody"), {1, 0}, &alice, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.request), c.result) << c.what;
    // Reading the frames also empties the outbox, so a later case with the same uploader starts
    // from nothing. Where no uploader is found, alice's outbox shows that the request did not
    // stray to her.
    EXPECT_EQ(c.uploader->take_frames(), c.received) << c.what;
  }
}

// The limit is three requests in ten minutes, and going over it blocks the downloader for one
// hour.
TEST_F(GuildTransferBridgeTest, TheLimitCountsEachPeersUserApartAndSparesTheHotlist) {
  TestTerminal alice = world.connect({.name = "alice"});
  TestTerminal hana = world.connect({.name = "hana"});
  // Written straight into the session's entry, with the folded name beside the displayed one.
  SessionRegistryTestAccess::edit(world.reg(), hana.handle,
                                  [](SessionEntry& entry) { entry.hotlist.push_back({"bob", "Bob"}); });
  TransferRequestLimit settings;
  settings.enabled = true;
  settings.count = 3;
  settings.window_minutes = 10;
  settings.block_duration = 1;
  settings.block_unit = TransferRequestBlockUnit::Hours;
  limit.store(settings);

  // On the uploader's hotlist: never counted.
  for (int i = 0; i < 5; ++i) {
    // Five is more than the limit of three, so a counted request would have been refused here.
    // Alice's three below still fit, which shows that these left no trace in the count.
    EXPECT_EQ(request(bob_asks("hana")), (GuildTransferResult{0, 0}));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(request(bob_asks("alice")), (GuildTransferResult{0, 0}));
  }
  EXPECT_EQ(request(bob_asks("alice")), (GuildTransferResult{2, 15})) << "the fourth in the window";
  // The block is looked at before the hotlist, so being listed spares a user the counting but not
  // a block already in force.
  EXPECT_EQ(request(bob_asks("hana")), (GuildTransferResult{2, 15})) << "the block holds for the hotlist too";
  GuildTransferRequest other_peer = bob_asks("alice");
  // Only the first part of the presentation changes and the nick stays "Bob", so the count must be
  // kept by peer and name together.
  other_peer.presentation[0] = "east.example";
  EXPECT_EQ(request(other_peer), (GuildTransferResult{0, 0})) << "another peer's Bob is another downloader";
  // At 59 minutes the block of one hour still holds. Two more make 61, which is past the block and
  // also past the window of ten minutes, so counting starts afresh.
  now += 59min;
  EXPECT_EQ(request(bob_asks("alice")), (GuildTransferResult{2, 15}));
  now += 2min;
  EXPECT_EQ(request(bob_asks("alice")), (GuildTransferResult{0, 0}));
  // Three before the block, one from the other peer and one after the block make five; the refused
  // requests delivered nothing.
  EXPECT_EQ(alice.take_frames().size(), 5u);
}

TEST_F(GuildTransferBridgeTest, ARequestForAUserBehindALinkGoesOverTheLink) {
  world.add_remote("dave", 30, 3, kLinkRouteUtf8);
  NetworkUserView walled = remote_entry("wes", 30, 3);
  // This is 8.8.8.8. With an address of his own wes is recognised as firewalled, so a push from
  // port 0 is refused with 16.
  walled.ipv4_address = 134744072;
  (void)world.directory->upsert_remote_user(walled, nullptr);
  // Over a link the downloader goes by the link nick. Without one the refusal is 11, the reason
  // given here for a missing plain nick, even though "Bob" is still set.
  GuildTransferRequest unlinked = bob_asks("dave");
  unlinked.requester_link_nick.reset();
  testing::CapturedLines lines;

  EXPECT_EQ(request(bob_asks("dave", "x y.mp3")), (GuildTransferResult{0, 0}));
  ASSERT_EQ(world.link->sent.size(), 1u);
  EXPECT_EQ(world.link->sent[0].type, 203);
  EXPECT_EQ(world.link->sent[0].payload, "Bob(S) dave \"x y.mp3\"");
  EXPECT_EQ(request(unlinked), (GuildTransferResult{2, 11}));
  EXPECT_EQ(request(pushed(bob_asks("wes"), 0)), (GuildTransferResult{2, 16}));
  // No address is set for dave, so the firewall check lets this push pass. It then fails as
  // undeliverable, and this is the request that writes the one diagnostic line.
  EXPECT_EQ(request(pushed(bob_asks("dave"), 0)), (GuildTransferResult{1, 0}));
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{"KESTRUM_P2P_DELIVERY_DEGRADED error_id=guild-push-presentation\n"}));
  world.link->accepting = false;
  EXPECT_EQ(request(bob_asks("dave")), (GuildTransferResult{1, 0}));
  // The first request and the one the link turned down; the recorder keeps both, and the requests
  // between them never reached the link.
  EXPECT_EQ(world.link->sent.size(), 2u);
}

// An acceptance uses the address, port, checksum and speed, while the other kinds use only the
// nick and file name. A refusal sends the 609 first and then a 404 whose text depends on the
// reason.
TEST_F(GuildTransferBridgeTest, AnAnswerTellsTheDownloaderInItsKind) {
  TestTerminal alice = world.connect({.name = "alice"});
  TestTerminal quiet = world.connect({.name = "quinn", .mode_mask = protocol::kUserModeError});
  // Fills in every field whatever the kind, so a field that does not belong in a kind's frame
  // would show up in the comparison.
  const auto from_bob = [](std::string downloader, GuildTransferAnswerKind kind, std::uint8_t refusal = 0) {
    GuildTransferAnswer answer;
    answer.downloader_nick = std::move(downloader);
    answer.uploader_nick = "Bob";
    answer.uploader_link_nick = "Bob(S)";
    answer.filename = "dir\\a.mp3";
    answer.kind = kind;
    answer.checksum = "abc123";
    answer.ip = 16909060;
    answer.port = 6699;
    answer.speed = 3;
    answer.refusal = refusal;
    return answer;
  };
  using Kind = GuildTransferAnswerKind;
  struct Case {
    const char* what;
    GuildTransferAnswer answer;
    const TestTerminal* downloader;
    std::vector<DecodedFrame> received;
  };
  // Reason 2 reads "not online", so the downloader does not learn of being ignored. Reason 15, the
  // request limit above, has no text of its own and falls to the general one. With notices off the
  // 404 is dropped, but the 609 still arrives.
  const std::vector<Case> cases = {
      {"an acceptance", from_bob("alice", Kind::Accepted), &alice,
       {{204, "Bob 16909060 6699 \"dir\\a.mp3\" abc123 3"}}},
      {"a failed acceptance", from_bob("alice", Kind::AcceptFailed), &alice, {{609, "Bob \"dir\\a.mp3\""}}},
      {"a get error", from_bob("alice", Kind::GetError), &alice, {{206, "Bob \"dir\\a.mp3\""}}},
      {"an ignoring uploader", from_bob("alice", Kind::Refused, 2), &alice,
       {{609, "Bob \"dir\\a.mp3\""}, {404, "user Bob is not online"}}},
      {"two firewalled users", from_bob("alice", Kind::Refused, 16), &alice,
       {{609, "Bob \"dir\\a.mp3\""}, {404, "Both users are behind a firewall"}}},
      {"another refusal", from_bob("alice", Kind::Refused, 15), &alice,
       {{609, "Bob \"dir\\a.mp3\""}, {404, "The other server's restrictions do not allow this download."}}},
      {"a downloader whose notices are off", from_bob("quinn", Kind::Refused, 16), &quiet,
       {{609, "Bob \"dir\\a.mp3\""}}},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    EXPECT_EQ(c.downloader->take_frames(), c.received) << c.what;
  }
  // Of the seven answers only the acceptance is recorded. Its label is the last part of the path,
  // "a.mp3" from "dir\a.mp3", and its username is the uploader.
  EXPECT_EQ(events.events, (std::vector<testing::CapturedOperationEvent>{
                               {"transfer.accepted", "{\"fileLabel\":\"a.mp3\",\"targetUsername\":\"alice\","
                                                     "\"topology\":\"guild_local\",\"username\":\"Bob\"}"}}));

  // Nobody to tell: no event.
  answer(from_bob("nobody", Kind::Accepted));
  EXPECT_EQ(events.events.size(), 1u);
}

TEST_F(GuildTransferBridgeTest, AnAnswerFollowsTheReturnRouteOrTheLink) {
  TestTerminal first = world.connect({.name = "ann", .account = test_account(2)});
  TestTerminal second = world.connect({.name = "ann", .account = test_account(2)});
  // The route is kept for a downloader, an uploader and a file, so "Bob" and "a.mp3" must match
  // the answer below.
  record_return_route(world.egress, "ann", LocalReturnRoute{second.handle}, "Bob", "a.mp3");
  world.add_remote("dave", 30, 3, kLinkRouteUtf8);
  GuildTransferAnswer answer_for_ann;
  answer_for_ann.downloader_nick = "ann";
  answer_for_ann.uploader_nick = "Bob";
  answer_for_ann.uploader_link_nick = "Bob(S)";
  answer_for_ann.filename = "a.mp3";
  answer_for_ann.kind = GuildTransferAnswerKind::Refused;
  answer_for_ann.refusal = 16;

  answer(answer_for_ann);
  EXPECT_TRUE(first.take_frames().empty());
  // The 609 and its 404 notice take the same route.
  EXPECT_EQ(second.take_frames().size(), 2u);

  // Only the downloader differs from the answer before, so the change in what is sent comes from
  // dave being behind a link.
  GuildTransferAnswer answer_for_dave = answer_for_ann;
  answer_for_dave.downloader_nick = "dave";
  answer(answer_for_dave);
  ASSERT_EQ(world.link->sent.size(), 1u) << "behind a link only the 609";
  EXPECT_EQ(world.link->sent[0].type, 609);
  EXPECT_EQ(world.link->sent[0].payload, "Bob(S) \"a.mp3\"");
}

} // namespace
} // namespace kestrum::guild_transfer_bridge_test
