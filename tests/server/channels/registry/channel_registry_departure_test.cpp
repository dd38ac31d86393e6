#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

constexpr std::uint16_t kLeft = 407;
constexpr std::uint16_t kPartAck = 401;

std::expected<ChannelMembershipChange, ChannelError>
part_terminal(ChannelRegistryHarness& h, const ChannelTerminal& terminal, std::string channel,
     std::shared_ptr<const RegisteredChannelSnapshot> registered = nullptr) {
  auto change = h.registry->leave_channel(ChannelPartRequest{
      .session = terminal.member.handle,
      .channel = std::move(channel),
      .job = ChannelJobData{.policy = testing::open_channel_policy(), .registered = registered},
  });
  if (change) {
    (void)h.registry->deliver_channel_notification_batch(change->notifications);
  }
  return change;
}

// The members of `channel` that watch a departure: alice, a Moderator, bob on two terminals
// (the first sharing files with `bob_link_type`, the second named `second_bob`, the same
// name in other letter case) and a cloaked Admin.
struct ChannelMembers {
  ChannelTerminal& alice;
  ChannelTerminal& mod;
  ChannelTerminal& bob;
  ChannelTerminal& bob2;
  ChannelTerminal& ghost;
};

ChannelMembers members_in(ChannelRegistryHarness& h, const std::string& channel,
                          std::uint8_t bob_link_type, const std::string& second_bob) {
  ChannelMembers members{
      h.terminal("alice"),
      h.terminal("mod", TerminalSpec{.level = 2}),
      h.terminal("bob", TerminalSpec{.shared_files = 3, .link_type = bob_link_type}),
      h.terminal(second_bob),
      h.terminal("ghost", TerminalSpec{.level = 3, .cloaked = true}),
  };
  for (ChannelTerminal* t :
       {&members.alice, &members.mod, &members.bob, &members.bob2, &members.ghost}) {
    h.joined(*t, channel);
  }
  return members;
}

TEST(ChannelPart, TheTerminalIsAcknowledgedAndMembersToldOnceTheUserIsGone) {
  ChannelRegistryHarness h;
  auto [alice, mod, bob, bob2, ghost] = members_in(h, "#Lobby", 2, "Bob");
  for (ChannelTerminal* t : {&alice, &mod, &bob, &bob2, &ghost}) {
    (void)h.received(*t);
  }

  // One of bob's two terminals leaves: acknowledged, nobody told, not relayed.
  auto first = part_terminal(h, bob, "#lobby");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::decode_frames(first->frames), (std::vector<DecodedFrame>{{kPartAck, "#Lobby"}}));
  EXPECT_TRUE(first->member_changed);
  EXPECT_FALSE(first->link_relay);
  EXPECT_EQ(first->canonical_name, "#Lobby");
  EXPECT_TRUE(h.received(alice).empty());
  // The last one: everybody else hears it, shown as the terminal that remained.
  auto last = part_terminal(h, bob2, "#LOBBY");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->link_relay);
  EXPECT_EQ(h.received(alice), (std::vector<DecodedFrame>{{kLeft, "#Lobby Bob 0 0"}}));
  EXPECT_EQ(h.received(ghost), (std::vector<DecodedFrame>{{kLeft, "#Lobby Bob 0 0"}}));
  EXPECT_TRUE(h.received(bob).empty());
  // A cloaked user's part is told to Moderators and above only.
  ASSERT_TRUE(part_terminal(h, ghost, "#lobby").has_value());
  EXPECT_TRUE(h.received(alice).empty());
  EXPECT_EQ(h.received(mod).size(), 2U);
  EXPECT_EQ(h.registry->channels_of_session(bob.member.handle), std::vector<std::string>{});
  EXPECT_EQ(h.registry->local_member_handles("#lobby")->size(), 2U);

  // Not a member, no such channel, a name that is no key: nothing changes.
  const std::uint64_t revision = h.registry->current_revision();
  for (const std::string& name : {std::string("#lobby"), std::string("#none"), std::string()}) {
    auto none = part_terminal(h, bob, name);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_FALSE(none->member_changed);
    EXPECT_TRUE(none->frames.empty());
  }
  EXPECT_EQ(h.registry->current_revision(), revision);
}

TEST(ChannelPart, TheLastMemberTakesADynamicChannelAwayButARegisteredOneStays) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  const auto kept = registered_set({registered_definition("#kept")}, 1);
  h.joined(alice, "#dynamic");
  h.joined(alice, "#kept", JoinSpec{.registered = kept});
  ASSERT_TRUE(part_terminal(h, alice, "#dynamic").has_value());
  ASSERT_TRUE(part_terminal(h, alice, "#kept", kept).has_value());
  EXPECT_EQ(h.registry->channel_count(), 1U);
  EXPECT_TRUE(h.registry->channel_snapshot("#kept").value().has_value());
  EXPECT_FALSE(h.registry->channel_snapshot("#dynamic").value().has_value());
}

TEST(ChannelPart, AMemberWhoseNoticeCannotBeBuiltIsSkippedAndThePartStillHappens) {
  // Six kanji are 18 bytes in UTF-8 and 12 in CP932. Once the leaver's sharing figure
  // has grown, its 407 no longer fits a UTF-8 member's 35-byte frame, while the CP932
  // member's still does.
  ChannelRegistryHarness h(35);
  ChannelTerminal& leaver = h.terminal("日本語日本語");
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob", TerminalSpec{.utf8 = false});
  for (ChannelTerminal* t : {&leaver, &alice, &bob}) {
    h.joined(*t, "#c");
  }
  for (ChannelTerminal* t : {&leaver, &alice, &bob}) {
    (void)h.received(*t);
  }
  h.registry->set_member_share_count(leaver.member.handle, 1234567890123);
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  auto change = part_terminal(h, leaver, "#c");
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->member_changed);
  EXPECT_TRUE(h.received(alice).empty());
  EXPECT_EQ(h.received(bob).size(), 1U);
  EXPECT_EQ(h.registry->local_member_handles("#c")->size(), 2U);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED part-notice")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("recipients=1\n")) << lines[0];
}

TEST(ChannelDeparture, MembersAreToldOnceTheUsersLastTerminalIsGone) {
  ChannelRegistryHarness h;
  auto [alice, mod, bob, bob2, ghost] = members_in(h, "#c", 1, "BOB");
  (void)h.received(alice);
  (void)h.received(mod);

  const auto leave = [&](ChannelTerminal& t) {
    auto departure = h.registry->remove_session_from_channels(t.member.handle);
    EXPECT_TRUE(departure.has_value());
    if (!departure) {
      return ChannelDeparture{};
    }
    EXPECT_FALSE(departure->incomplete);
    EXPECT_EQ(h.registry->deliver_channel_notification_batch(departure->notifications).failed, 0U);
    return std::move(*departure);
  };
  // Another terminal of bob stays: nobody is told and bob is still in the channel.
  EXPECT_TRUE(leave(bob).channel_names.empty());
  EXPECT_TRUE(h.received(alice).empty());
  // Its last terminal goes: shown as the first terminal that remained.
  EXPECT_EQ(leave(bob2).channel_names, std::vector<std::string>{"#c"});
  EXPECT_EQ(h.received(alice), (std::vector<DecodedFrame>{{kLeft, "#c BOB 0 0"}}));
  EXPECT_EQ(h.received(mod), (std::vector<DecodedFrame>{{kLeft, "#c BOB 0 0"}}));
  // A cloaked user's departure is told to Moderators and above only.
  (void)leave(ghost);
  EXPECT_TRUE(h.received(alice).empty());
  EXPECT_EQ(h.received(mod), (std::vector<DecodedFrame>{{kLeft, "#c ghost 0 0"}}));

  EXPECT_EQ(h.registry->channels_of_session(bob.member.handle),
            std::unexpected(ChannelError::StaleSession));
  EXPECT_EQ(h.registry->local_member_handles("#c")->size(), 2U);
  // A session that is unknown (or gone already) departs with nothing to do.
  EXPECT_TRUE(leave(bob).channel_names.empty());
}

TEST(ChannelDeparture, TheDeparturePortDeliversTheNoticesWhenAsked) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  h.joined(alice, "#c");
  h.joined(bob, "#c");
  (void)h.received(alice);

  SessionDeparture& port = *h.registry;
  std::optional<SessionDepartureResult> result = port.take_session_out(bob.member.handle);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->channel_names, std::vector<std::string>{"#c"});
  EXPECT_TRUE(h.received(alice).empty()); // nothing is sent before the port is asked
  ASSERT_TRUE(result->deliver_notices);
  result->deliver_notices();
  EXPECT_EQ(h.received(alice), (std::vector<DecodedFrame>{{kLeft, "#c bob 0 0"}}));
}

// A session with nobody to tell (in no channel, or the last member of its channel)
// gets no delivery to run; the channels it left are still named.
TEST(ChannelDeparture, TheDeparturePortHasNothingToDeliverWhenNobodyIsTold) {
  ChannelRegistryHarness h;
  ChannelTerminal& idle = h.terminal("idle");
  ChannelTerminal& alone = h.terminal("alone");
  h.joined(alone, "#solo");

  SessionDeparture& port = *h.registry;
  std::optional<SessionDepartureResult> none = port.take_session_out(idle.member.handle);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->channel_names.empty());
  EXPECT_FALSE(none->incomplete);
  EXPECT_FALSE(none->deliver_notices);

  std::optional<SessionDepartureResult> last = port.take_session_out(alone.member.handle);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->channel_names, std::vector<std::string>{"#solo"});
  EXPECT_FALSE(last->deliver_notices);
}

// A crowd leaving together: members whose sessions have ended already are not told,
// and each of the others gets the line in its own encoding, however many share one.
TEST(ChannelDeparture, EndedMembersAreNotToldAndEachEncodingGetsItsOwnLine) {
  ChannelRegistryHarness h;
  const std::string name = "\xe3\x81\x95\xe3\x81\x8f\xe3\x82\x89"; // "sakura" in hiragana
  ChannelTerminal& leaver = h.terminal(name);
  ChannelTerminal& cp932_a = h.terminal("a", TerminalSpec{.utf8 = false});
  ChannelTerminal& cp932_b = h.terminal("b", TerminalSpec{.utf8 = false});
  ChannelTerminal& utf8_a = h.terminal("c");
  ChannelTerminal& utf8_b = h.terminal("d");
  ChannelTerminal& ended = h.terminal("e");
  for (ChannelTerminal* t : {&leaver, &cp932_a, &cp932_b, &utf8_a, &utf8_b, &ended}) {
    t->member.alive = std::make_shared<std::atomic<bool>>(true);
    h.joined(*t, "#c");
  }
  for (ChannelTerminal* t : {&cp932_a, &cp932_b, &utf8_a, &utf8_b, &ended}) {
    (void)h.received(*t);
  }
  ended.member.alive->store(false);

  auto departure = h.registry->remove_session_from_channels(leaver.member.handle);
  ASSERT_TRUE(departure.has_value());
  EXPECT_FALSE(departure->incomplete);
  EXPECT_EQ(departure->notifications.notifications.size(), 4U);
  EXPECT_EQ(h.registry->deliver_channel_notification_batch(departure->notifications).failed, 0U);

  const DecodedFrame in_cp932{kLeft, "#c \x82\xb3\x82\xad\x82\xe7 0 0"};
  const DecodedFrame in_utf8{kLeft, "#c " + name + " 0 0"};
  for (ChannelTerminal* t : {&cp932_a, &cp932_b}) {
    EXPECT_EQ(h.received(*t), std::vector<DecodedFrame>{in_cp932}) << t->member.nick;
  }
  for (ChannelTerminal* t : {&utf8_a, &utf8_b}) {
    EXPECT_EQ(h.received(*t), std::vector<DecodedFrame>{in_utf8}) << t->member.nick;
  }
  EXPECT_TRUE(h.received(ended).empty());
}

TEST(ChannelDeparture, EmptiedChannelsGoUnlessRegistered) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  h.joined(alice, "#dynamic");
  h.joined(alice, "#kept", JoinSpec{.registered = registered_set({registered_definition("#kept")}, 1)});
  ASSERT_EQ(h.registry->channel_count(), 2U);
  const std::uint64_t revision = h.registry->current_revision();
  ASSERT_TRUE(h.registry->remove_session_from_channels(alice.member.handle).has_value());
  EXPECT_EQ(h.registry->channel_count(), 1U);
  EXPECT_TRUE(h.registry->channel_snapshot("#kept").value().has_value());
  EXPECT_GT(h.registry->current_revision(), revision);
  // The session may not join again without a new registration.
  EXPECT_EQ(h.join(alice, "#kept"), std::unexpected(ChannelError::StaleSession));
}

} // namespace
} // namespace kestrum::testing
