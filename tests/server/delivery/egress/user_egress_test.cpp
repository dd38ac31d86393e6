/*
 * Exercises delivery to a user wherever the user is. A name is resolved to locations, local
 * terminals before remote entries; a local location leads to that terminal's outbox under its byte
 * budget, a remote one to the installed link egress. Each attempt gives an outcome, and the
 * outcomes for several terminals or links are merged into one. The last tests work on the outbox
 * itself, where reserved slots and budget charges must balance even with several threads at work.
 */
#include "delivery/egress/user_egress.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/egress/user_egress_delivery.hpp"
#include "protocol/frames/frame.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using protocol::Frame;
using protocol::SharedBytes;
using testing::DecodedFrame;

// Inclusive: a payload of exactly this length is sent, one byte more is too large.
constexpr std::size_t kMaxPayload = 2048;

Frame frame_of(std::uint16_t type, std::size_t payload_length) {
  return Frame{type, SharedBytes::copy_of(std::string(payload_length, 'p'))};
}

// An item of one tiny frame.
OutboxMessage filler() {
  // The frame goes in already encoded, 4 bytes of header and one of payload, so this item costs
  // cost_of(1) = 101.
  OutboxMessage message;
  message.frames.push_back(SharedBytes::copy_of(testing::frame_bytes(404, "x")));
  return message;
}

// The cost of one item carrying one frame of `payload_length` bytes.
constexpr std::uint64_t cost_of(std::uint64_t payload_length) {
  // 64 for the item, then the payload, 4 for the frame header and 32 for the frame: 50 bytes cost
  // 150, 100 bytes cost 200.
  return 64 + payload_length + 4 + 32;
}

// Why a slot could not be reserved; Sent when one was.
OutboxSendStatus reserve_error(const BudgetedSender& sender) {
  // The permit dies on return and gives its slot back, so asking does not use up the queue.
  auto permit = sender.reserve_slot();
  return permit ? OutboxSendStatus::Sent : permit.error();
}

// Sessions come from the harness, remote users from a directory the test fills. Both can change
// after `egress` is built, since it shares them with the test.
class UserEgressTest : public ::testing::Test, public DeliveryHarness {
protected:
  std::shared_ptr<FakeRemoteDirectory> directory = std::make_shared<FakeRemoteDirectory>();
  UserEgress egress{registry, directory, kMaxPayload};

  // Freezes the session as it is now; a location taken before a logout goes stale, which one test
  // uses. A missing snapshot is reported with EXPECT because ASSERT needs a function returning
  // void, and the empty fallback keeps the helper from reading an empty optional.
  UserLocation location_of(const TestTerminal& terminal, std::string_view name) {
    std::optional<SessionSnapshot> snapshot = this->snapshot(terminal);
    EXPECT_TRUE(snapshot.has_value());
    return local_location_of(std::move(snapshot).value_or(SessionSnapshot{}), nick_key(name));
  }

  template <class MakeCoro>
  auto run(MakeCoro make) {
    return testing::run_coro(io, std::move(make));
  }
};

TEST(EgressOutcomeMerge, LocalWinsThenLinkedThenTheFirstDecision) {
  using enum EgressOutcome;
  struct Case {
    EgressOutcome running, next, merged;
  };
  // Local beats everything and Linked beats the failures. Between two failures the first stays,
  // whichever it is, except that Offline yields to any other: it says that nothing was tried. So
  // Unavailable followed by PayloadTooLarge remains Unavailable.
  const Case cases[] = {
      {Offline, Unavailable, Unavailable},
      {Unavailable, Offline, Unavailable},
      {Unavailable, Local, Local},
      {Local, Unavailable, Local},
      {Linked, Unavailable, Linked},
      {PayloadTooLarge, Linked, Linked},
      {Linked, Local, Local},
      {Unavailable, PayloadTooLarge, Unavailable},
      {Offline, Offline, Offline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_egress_outcomes(c.running, c.next), c.merged)
        << static_cast<int>(c.running) << " + " << static_cast<int>(c.next);
  }
}

// One item into an outbox whose budget already holds `prefill` (a queued item of that
// payload length, or nothing for 0).
TEST_F(UserEgressTest, LocalDeliveryFollowsTheByteBudgetAndEndsTheSessionOnARefusal) {
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::size_t prefill; // payload length of an item already queued; 0: empty outbox
    std::size_t payload;
    EgressOutcome outcome;
    bool closed;
    std::uint64_t used_after;
  };
  // The full budget is cost_of(100) + cost_of(50) = 350. With 200 in use a 50-byte payload lands
  // exactly on it, while 51 bytes make 351 and are refused. The 1000-byte item costs 1,100 against
  // a limit of 200 and passes only because nothing else is queued; otherwise such an item could
  // never be sent.
  const Case cases[] = {
      {"an empty budget admits one item larger than the limit", 200, 0, 1000, EgressOutcome::Local,
       false, cost_of(1000)},
      {"a charge reaching the limit exactly is admitted", cost_of(100) + cost_of(50), 100, 50,
       EgressOutcome::Local, false, cost_of(100) + cost_of(50)},
      {"one byte over the limit is refused and closes the session", cost_of(100) + cost_of(50), 100,
       51, EgressOutcome::Unavailable, true, cost_of(100)},
      {"a payload over the maximum leaves outbox and session alone", 100000, 0, kMaxPayload + 1,
       EgressOutcome::PayloadTooLarge, false, 0},
      {"a payload of exactly the maximum is sent", 100000, 0, kMaxPayload, EgressOutcome::Local,
       false, cost_of(kMaxPayload)},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name per case, as the earlier sessions stay connected.
    const std::string name = "user" + std::to_string(n++);
    const TestTerminal terminal = connect({.name = name}, {.byte_limit = c.limit});
    if (c.prefill != 0) {
      const Frame first = frame_of(404, c.prefill);
      ASSERT_EQ(deliver_to_local_terminal(egress, location_of(terminal, name), {&first, 1}),
                EgressOutcome::Local);
    }
    const Frame frame = frame_of(404, c.payload);
    EXPECT_EQ(deliver_to_local_terminal(egress, location_of(terminal, name), {&frame, 1}),
              c.outcome);
    EXPECT_EQ(close_raised(terminal), c.closed);
    // The outbox is not read, so the charge of whatever was queued is still there; a refused item
    // must leave no charge behind.
    EXPECT_EQ(terminal.sender.budget()->used(), c.used_after);
  }
}

TEST_F(UserEgressTest, ARefusedItemEndsTheSessionEvenThoughASmallerOneWouldFit) {
  // The limit is 110 + 120 = 230. After the first item the 500-byte one would bring the use to
  // 710; the 20-byte one fits exactly.
  const TestTerminal terminal =
      connect({.name = "carol"}, {.byte_limit = cost_of(10) + cost_of(20)});
  const Frame small = frame_of(404, 10);
  const Frame big = frame_of(404, 500);
  const Frame fits = frame_of(404, 20);
  ASSERT_EQ(deliver_to_local_terminal(egress, location_of(terminal, "carol"), {&small, 1}),
            EgressOutcome::Local);
  EXPECT_EQ(deliver_to_local_terminal(egress, location_of(terminal, "carol"), {&big, 1}),
            EgressOutcome::Unavailable);
  EXPECT_TRUE(close_raised(terminal));
  // The smaller item still fits the budget, but the session is already told to end.
  EXPECT_EQ(deliver_to_local_terminal(egress, location_of(terminal, "carol"), {&fits, 1}),
            EgressOutcome::Local);
  EXPECT_TRUE(close_raised(terminal));
}

// A location names one session and not a user: after dave logs in again, the old location must not
// lead to the new session.
TEST_F(UserEgressTest, AStaleOrRemoteLocationQueuesNothing) {
  const TestTerminal first = connect({.name = "dave"});
  UserLocation old_location = location_of(first, "dave");
  ASSERT_TRUE(reg().end_session(first.handle, false).has_value());
  const TestTerminal again = connect({.name = "dave"});
  const Frame frame = frame_of(205, 5);
  EXPECT_EQ(deliver_to_local_terminal(egress, std::move(old_location), {&frame, 1}),
            EgressOutcome::Offline);
  // The local call does not pass a remote location on to a link; it answers Unavailable, whereas a
  // session that has ended is Offline.
  EXPECT_EQ(deliver_to_local_terminal(egress, RemoteUserLocation{"dave", 1, 2}, {&frame, 1}),
            EgressOutcome::Unavailable);
  EXPECT_TRUE(again.take_frames().empty());
  UserLocation current = location_of(again, "dave");
  EXPECT_EQ(run([&] { return try_deliver_frame_to_location(egress, std::move(current), frame); }),
            EgressOutcome::Local);
  EXPECT_EQ(again.take_frames().size(), 1U);
}

TEST_F(UserEgressTest, TryDeliveryLeavesAFullSessionOpenWherePlainDeliveryEndsIt) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "try");
    const std::string name = plain ? "erin" : "fred";
    // The limit equals the cost of the first item, so the second is bound to be refused.
    const TestTerminal terminal = connect({.name = name}, {.byte_limit = cost_of(10)});
    const Frame frame = frame_of(205, 10);
    ASSERT_EQ(deliver_to_local_terminal(egress, location_of(terminal, name), {&frame, 1}),
              EgressOutcome::Local);
    UserLocation location = location_of(terminal, name);
    // The outcome is the same for both calls; the difference is the close signal, which plain
    // delivery raises and the try form leaves alone.
    const EgressOutcome outcome = run([&] {
      return plain ? deliver_frames_to_location(egress, std::move(location), frame)
                   : try_deliver_frame_to_location(egress, std::move(location), frame);
    });
    EXPECT_EQ(outcome, EgressOutcome::Unavailable);
    EXPECT_EQ(close_raised(terminal), plain);
  }
}

TEST_F(UserEgressTest, TryDeliveryToATerminalMarkedGoneIsOffline) {
  const TestTerminal terminal = connect({.name = "gina"});
  UserLocation location = location_of(terminal, "gina");
  // Clears only the liveness flag the snapshot points to. The session is still registered with
  // room in its outbox, so the Offline has to come from this flag.
  std::get<LocalUserLocation>(location).snapshot.alive->store(false);
  const Frame frame = frame_of(205, 3);
  EXPECT_EQ(run([&] { return try_deliver_frame_to_location(egress, std::move(location), frame); }),
            EgressOutcome::Offline);
  EXPECT_TRUE(terminal.take_frames().empty());
}

TEST_F(UserEgressTest, TextToEveryTerminalOfAUser) {
  const AccountRef account = test_account(7);
  struct Case {
    const char* what;
    // Together with the two vectors below this describes the terminals by index, so the three must
    // have the same length.
    std::vector<std::uint64_t> limits;   // one terminal per limit; 0: already full
    std::vector<std::uint64_t> modes;    // mode mask per terminal
    std::vector<std::uint8_t> encodings; // text encoding per terminal
    std::string sender;
    bool skip;
    EgressOutcome outcome;
    std::vector<std::size_t> frames; // frames each terminal got
  };
  const std::uint64_t roomy = 100000;
  // A skipped terminal counts as Local although it got nothing, so a user whose terminals are all
  // skipped is not reported as unreachable. It does not hide a real refusal, though: one full and
  // one skipped terminal give Unavailable. A sender name that CP932 lacks stops the delivery to
  // that terminal, since a replaced character would show another name.
  const Case cases[] = {
      {"no terminals", {}, {}, {}, "alice", false, EgressOutcome::Offline, {}},
      {"a refusing terminal, then an accepting one",
       {0, roomy},
       {0, 0},
       {1, 1},
       "alice",
       false,
       EgressOutcome::Local,
       {0, 1}},
      {"an accepting terminal, then a refusing one",
       {roomy, 0},
       {0, 0},
       {1, 1},
       "alice",
       false,
       EgressOutcome::Local,
       {1, 0}},
      {"every terminal refuses",
       {0, 0},
       {0, 0},
       {1, 1},
       "alice",
       false,
       EgressOutcome::Unavailable,
       {0, 0}},
      {"skipping terminals that refuse messages",
       {roomy, roomy},
       {0x20000, 0x20000},
       {1, 1},
       "alice",
       true,
       EgressOutcome::Local,
       {0, 0}},
      {"the MSG bit without the skip flag",
       {roomy},
       {0x20000},
       {1},
       "alice",
       false,
       EgressOutcome::Local,
       {1}},
      {"a CP932 terminal cannot show the sender",
       {roomy},
       {0},
       {0},
       "al\xF0\x9F\x98\x80",
       false,
       EgressOutcome::Unavailable,
       {0}},
      {"a skipped terminal does not undo a refusal",
       {0, roomy},
       {0, 0x20000},
       {1, 1},
       "alice",
       true,
       EgressOutcome::Unavailable,
       {0, 0}},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "target" + std::to_string(n++);
    std::vector<TestTerminal> terminals;
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      // The terminals of one user share the name and the account. A limit of 0 in the table
      // becomes cost_of(1), which the filler uses up.
      TestTerminal terminal = connect({.name = name, .account = account, .mode_mask = c.modes[i]},
                                      {.byte_limit = c.limits[i] == 0 ? cost_of(1) : c.limits[i],
                                       .text_encoding = c.encodings[i]});
      if (c.limits[i] == 0) {
        // One queued item fills this budget: the next one is refused.
        ASSERT_EQ(try_send_within_byte_budget(terminal.sender, filler()).status,
                  OutboxSendStatus::Sent);
      }
      terminals.push_back(std::move(terminal));
    }
    EXPECT_EQ(deliver_text_to_user(egress, nick_key(name), c.sender, "hi there", c.skip),
              c.outcome);
    for (std::size_t i = 0; i < terminals.size(); ++i) {
      const std::vector<DecodedFrame> got = terminals[i].take_frames();
      // A terminal that started out full still holds the filler in front, which does not count as
      // delivered.
      const std::size_t delivered = c.limits[i] == 0 ? got.size() - 1 : got.size();
      EXPECT_EQ(delivered, c.frames[i]) << "terminal " << i;
      if (c.frames[i] == 1) {
        EXPECT_EQ(got.back(), (DecodedFrame{205, c.sender + " hi there"}));
      }
    }
  }
}

// Characters missing from CP932 are replaced in the text, while the case above shows that the same
// in the sender's name stops the delivery.
TEST_F(UserEgressTest, TextIsWrittenInEachTerminalsEncoding) {
  const TestTerminal utf8 = connect({.name = "hana", .account = test_account(1)});
  const TestTerminal cp932 =
      connect({.name = "hana", .account = test_account(1)}, {.text_encoding = 0});
  EXPECT_EQ(
      deliver_text_to_user(egress, nick_key("hana"), "ken", "\xE6\x97\xA5 \xF0\x9F\x98\x80", false),
      EgressOutcome::Local);
  EXPECT_EQ(utf8.take_frames(),
            (std::vector<DecodedFrame>{{205, "ken \xE6\x97\xA5 \xF0\x9F\x98\x80"}}));
  // CP932 holds the ideograph (0x93FA) but not the emoji, which becomes "?".
  EXPECT_EQ(cp932.take_frames(), (std::vector<DecodedFrame>{{205, "ken \x93\xFA ?"}}));
}

// Finding a user and being able to address one are separate steps: locate_user reports a remote
// user without a route, the two resolve calls need the route for its encoding.
TEST_F(UserEgressTest, ResolutionsPreferLocalUsersAndNeedARouteForRemoteOnes) {
  connect({.name = "Local", .level = UserLevel::Moderator});
  // The same name as the local user in another letter case; the local session has to win.
  directory->add(remote_entry("LOCAL", 9, 3));
  directory->add(remote_entry("Far", 9, 3, UserLevel::Admin));
  directory->add(remote_entry("Hidden", 9, 3));
  directory->entries[nick_key("Hidden")].front().suppressed = true;

  const auto local = locate_user(egress, "lOcAl");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(std::holds_alternative<LocalUserLocation>(local->location));
  EXPECT_EQ(local->nick, "Local");
  EXPECT_EQ(local->level, UserLevel::Moderator);

  const auto far = locate_user(egress, "far");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(std::get<RemoteUserLocation>(far->location), (RemoteUserLocation{"Far", 9, 3}));
  EXPECT_EQ(far->level, UserLevel::Admin);
  // Without a route for slot 3 the user cannot be addressed in any encoding.
  EXPECT_FALSE(resolve_user_location(egress, "far").has_value());
  EXPECT_FALSE(resolve_private_message_route(egress, "far").has_value());
  // Routes are looked up by slot. Mind the argument order: link_route takes the slot before the
  // link id, remote_entry the id before the slot.
  directory->routes[3] = link_route(3, 9, kLinkRouteCp932);
  const auto resolved = resolve_user_location(egress, "far");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->text_encoding, kLinkRouteCp932);

  // A suppressed entry is in the directory but the lookup treats the user as not online.
  EXPECT_FALSE(find_online_user(egress, "hidden").has_value());
  EXPECT_FALSE(locate_user(egress, "nobody").has_value());
}

TEST_F(UserEgressTest, APrivateMessageRouteKnowsWhetherEveryLiveTerminalRefusesMessages) {
  const AccountRef account = test_account(4);
  connect({.name = "ivy", .account = account, .mode_mask = protocol::kUserModeMsg});
  // This terminal lacks the message bit, and one willing terminal is enough for the user to accept
  // messages. Once it is gone only the refusing one is left, and a new resolution shows that.
  const TestTerminal second = connect({.name = "ivy", .account = account});
  auto route = resolve_private_message_route(egress, "IVY");
  ASSERT_TRUE(route.has_value());
  EXPECT_FALSE(route->refuses_messages);
  ASSERT_TRUE(reg().end_session(second.handle, false).has_value());
  route = resolve_private_message_route(egress, "ivy");
  ASSERT_TRUE(route.has_value());
  EXPECT_TRUE(route->refuses_messages);
}

TEST_F(UserEgressTest, DeliveryTargetsAreLocalTerminalsThenRemoteEntries) {
  const AccountRef account = test_account(5);
  connect({.name = "jo", .account = account});
  connect({.name = "jo", .account = account});
  directory->add(remote_entry("jo", 1, 10));
  directory->add(remote_entry("jo", 2, 20));
  // Both remote entries are kept although the user is also online here, in the order they were
  // added.
  const std::vector<UserLocation> targets = collect_user_delivery_targets(egress, "JO");
  ASSERT_EQ(targets.size(), 4U);
  EXPECT_TRUE(std::holds_alternative<LocalUserLocation>(targets[0]));
  EXPECT_TRUE(std::holds_alternative<LocalUserLocation>(targets[1]));
  EXPECT_EQ(std::get<RemoteUserLocation>(targets[2]), (RemoteUserLocation{"jo", 1, 10}));
  EXPECT_EQ(std::get<RemoteUserLocation>(targets[3]), (RemoteUserLocation{"jo", 2, 20}));
}

TEST_F(UserEgressTest, RemoteDeliveryGoesThroughTheInstalledLinkEgress) {
  const Frame frame = frame_of(751, 4);
  const RemoteUserLocation remote{"kim", 5, 6};
  auto deliver = [&](bool plain) {
    // Copied for each call, because the delivery takes the location by move and `remote` is used
    // again.
    UserLocation location = remote;
    return run([&] {
      return plain ? deliver_frames_to_location(egress, std::move(location), frame)
                   : try_deliver_frame_to_location(egress, std::move(location), frame);
    });
  };
  // No link egress is installed yet, so a remote location cannot be served.
  EXPECT_EQ(deliver(true), EgressOutcome::Unavailable);

  auto first = std::make_shared<RecordingLinkEgress>();
  egress.install_link_egress(first);
  EXPECT_EQ(deliver(true), EgressOutcome::Linked);
  ASSERT_EQ(first->sent.size(), 1U);
  EXPECT_EQ(first->sent[0].nick, "kim");
  EXPECT_EQ(first->sent[0].link_id, 5);
  EXPECT_EQ(first->sent[0].link_slot, 6);
  EXPECT_EQ(first->sent[0].payload, "pppp");

  // A copy of the service shares the slot: a second installation replaces the first.
  const UserEgress copy = egress;
  auto second = std::make_shared<RecordingLinkEgress>();
  // It refuses but still records the attempt, so the test can see which of the two was asked.
  second->accepting = false;
  copy.install_link_egress(second);
  EXPECT_EQ(deliver(false), EgressOutcome::Unavailable);
  EXPECT_EQ(first->sent.size(), 1U);
  EXPECT_EQ(second->sent.size(), 1U);

  // The slot holds no strong reference: once the link runtime is gone it is Unavailable.
  second.reset();
  // `first` is still alive, yet it is not asked again: the later installation replaced it for
  // good.
  EXPECT_EQ(deliver(true), EgressOutcome::Unavailable);
}

TEST_F(UserEgressTest, PrivateMessageRelayToRemoteEntries) {
  auto link = std::make_shared<RecordingLinkEgress>();
  egress.install_link_egress(link);
  // Slot 1 has a route but no encoding to write the text in, so entries on it are passed over.
  directory->routes[1] = link_route(1, 11, kLinkRouteNoEncoding);
  directory->routes[2] = link_route(2, 22, kLinkRouteCp932);
  directory->routes[3] = link_route(3, 33, kLinkRouteUtf8);

  struct Case {
    const char* what;
    std::vector<std::int32_t> slots; // one entry of the target per slot
    std::string sender;
    bool accepting;
    EgressOutcome outcome;
    std::vector<std::int32_t> sent_slots;
  };
  // No entries at all means Offline; entries that cannot be used, or links that refuse, mean
  // Unavailable. One accepting link is enough for Linked. In the last case slot 2 is skipped
  // before sending, because CP932 cannot hold the sender.
  const Case cases[] = {
      {"no remote entries", {}, "me", true, EgressOutcome::Offline, {}},
      {"a route without encoding and an accepting link",
       {1, 2},
       "me",
       true,
       EgressOutcome::Linked,
       {2}},
      {"a slot without any route", {9}, "me", true, EgressOutcome::Unavailable, {}},
      {"every link refuses", {2, 3}, "me", false, EgressOutcome::Unavailable, {2, 3}},
      {"a sender CP932 cannot hold", {2, 3}, "\xF0\x9F\x98\x80", true, EgressOutcome::Linked, {3}},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory keeps the entries of earlier cases, so each case needs a target name of its
    // own.
    const std::string target = "Remote" + std::to_string(n++);
    for (const std::int32_t slot : c.slots) {
      directory->add(remote_entry(target, slot * 11, slot));
    }
    link->sent.clear();
    link->accepting = c.accepting;
    const RemoteEntryRoutes entries = directory->remote_entry_routes(target);
    EXPECT_EQ(relay_private_message_to_remote_locations(egress, entries, c.sender,
                                                        "hey \xE6\x97\xA5"),
              c.outcome);
    ASSERT_EQ(link->sent.size(), c.sent_slots.size());
    for (std::size_t i = 0; i < link->sent.size(); ++i) {
      // The frame is addressed to the link and not to a nick; the target's name travels in the
      // payload between sender and text.
      EXPECT_FALSE(link->sent[i].nick.has_value());
      EXPECT_EQ(link->sent[i].link_slot, c.sent_slots[i]);
      EXPECT_EQ(link->sent[i].link_id, c.sent_slots[i] * 11);
      EXPECT_EQ(link->sent[i].type, 205);
      // Written in the route's encoding: UTF-8 on slot 3, CP932 on slot 2.
      const std::string expected_text = c.sent_slots[i] == 3 ? "hey \xE6\x97\xA5" : "hey \x93\xFA";
      EXPECT_EQ(link->sent[i].payload, c.sender + " " + target + " " + expected_text);
    }
  }
}

TEST_F(UserEgressTest, ForcedPushUsesAReservedSlotWhateverTheBudget) {
  // A queue of two slots (limit 128) and a budget of 128 bytes.
  TestTerminal terminal = connect({.name = "lou"}, {.byte_limit = 128});
  // Reserved before anything is queued, so later senders cannot take this slot.
  auto permit = terminal.sender.reserve_slot();
  ASSERT_TRUE(permit.has_value());
  // One slot is left for everyone else; the budget is empty, so any item fits it.
  ASSERT_EQ(try_send_within_byte_budget(terminal.sender, filler()).status, OutboxSendStatus::Sent);
  EXPECT_EQ(try_send_within_byte_budget(terminal.sender, OutboxMessage{}).status,
            OutboxSendStatus::Full);
  EXPECT_EQ(reserve_error(terminal.sender), OutboxSendStatus::Full);

  // The forced item is charged past the limit and still queued.
  OutboxMessage notice;
  notice.kind = OutboxMessage::Kind::FinalNotice;
  notice.frames.push_back(SharedBytes::copy_of(std::string(500, 'n')));
  force_push_to_terminal(std::move(*permit), std::move(notice));
  // 101 for the filler and 596 for the notice make 697 against a limit of 128. The charge is real
  // even though the limit did not hold the item back.
  EXPECT_EQ(terminal.sender.budget()->used(), (64u + 5 + 32) + (64 + 500 + 32));
  EXPECT_GT(terminal.sender.budget()->used(), terminal.sender.budget()->limit());

  const std::optional<OutboxMessage> first = terminal.receiver->try_recv();
  // The notice comes second: the order follows the pushes, not the moment the slot was reserved.
  // Taking both out returns both charges.
  const std::optional<OutboxMessage> second = terminal.receiver->try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->kind, OutboxMessage::Kind::FinalNotice);
  EXPECT_EQ(terminal.sender.budget()->used(), 0U);

  // A permit dropped unused gives its slot back; a closed outbox gives none.
  {
    // With two slots in all, permits lost in this block and the next would leave none for `held`.
    auto unused = terminal.sender.reserve_slot();
    ASSERT_TRUE(unused.has_value());
  }
  {
    auto unused = terminal.sender.reserve_slot();
    ASSERT_TRUE(unused.has_value());
  }
  auto held = terminal.sender.reserve_slot();
  ASSERT_TRUE(held.has_value());
  // Destroying the receiver closes the outbox while `held` is still outstanding. The push below
  // has to drop its item and leave no charge, as nobody would take it out.
  terminal.receiver.reset();
  EXPECT_EQ(reserve_error(terminal.sender), OutboxSendStatus::Closed);
  force_push_to_terminal(std::move(*held), filler());
  EXPECT_EQ(terminal.sender.budget()->used(), 0U);
}

// Producers on several threads deliver into one outbox while its session takes items
// out: every charge is given back exactly once and no slot is lost.
TEST_F(UserEgressTest, ConcurrentDeliveriesAndReadsLoseNoBudgetUpdate) {
  const TestTerminal terminal = connect({.name = "max"}, {.byte_limit = 64 * 40});
  // Shared by the four producers, which only read it. Deliveries still go through after a refusal
  // has raised the close signal, so the producers keep working to the end.
  const UserLocation location = location_of(terminal, "max");
  std::atomic<bool> producing{true};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 89 and are shifted per thread, so the charges differ and a mix-up
        // would not cancel out.
        const Frame frame = frame_of(205, static_cast<std::size_t>((t * 7 + i) % 90));
        if (deliver_to_local_terminal(egress, location, {&frame, 1}) == EgressOutcome::Local) {
          ++queued;
        }
        // Every fiftieth round, 40 times per producer, takes the path that ignores the byte limit,
        // so both kinds of charge compete.
        if (i % 50 == 0) {
          auto permit = terminal.sender.reserve_slot();
          if (permit) {
            force_push_to_terminal(std::move(*permit), filler());
            ++queued;
          }
        }
      }
    });
  }
  std::thread reader([&] {
    while (producing.load()) {
      if (terminal.receiver->try_recv()) {
        ++taken;
      }
    }
  });
  // The order matters: the reader runs until the producers are done, and the loop after its join
  // takes what it left behind. With the reader joined, one thread at a time uses the receiver.
  for (std::thread& producer : producers) {
    producer.join();
  }
  producing = false;
  reader.join();
  while (terminal.receiver->try_recv()) {
    ++taken;
  }
  // Guards the equality below, which would also hold if nothing had been queued.
  EXPECT_GT(queued.load(), 0U);
  // Compared only after the joins: an item can be taken before its producer has counted it.
  EXPECT_EQ(taken.load(), queued.load());
  EXPECT_EQ(terminal.sender.budget()->used(), 0U);
  EXPECT_EQ(terminal.sender.reserve_slot().has_value(), true);
}

} // namespace
} // namespace kestrum
