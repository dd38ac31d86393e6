#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::ChannelRegistryHarness;
using testing::ChannelTerminal;
using testing::DecodedFrame;
using testing::JoinSpec;
using testing::registered_definition;
using testing::registered_set;
using testing::TerminalSpec;

constexpr std::uint16_t kLeft = 407;

TEST(ChannelDeparture, MembersAreToldOnceTheUsersLastTerminalIsGone) {
  ChannelRegistryHarness h;
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& mod = h.terminal("mod", TerminalSpec{.level = 2});
  ChannelTerminal& bob = h.terminal("bob", TerminalSpec{.shared_files = 3, .link_type = 1});
  ChannelTerminal& bob2 = h.terminal("BOB");
  ChannelTerminal& ghost = h.terminal("ghost", TerminalSpec{.level = 3, .cloaked = true});
  for (ChannelTerminal* t : {&alice, &mod, &bob, &bob2, &ghost}) {
    h.joined(*t, "#c");
  }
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
} // namespace kestrum
