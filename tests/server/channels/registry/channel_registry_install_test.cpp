#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

std::string topic_of(const ChannelRegistry& registry, std::string_view channel) {
  const auto snapshot = registry.channel_snapshot(channel);
  EXPECT_TRUE(snapshot.has_value() && snapshot->has_value()) << channel;
  return snapshot && *snapshot ? (*snapshot)->topic : std::string();
}

ChannelDefinition definition_with_topic(std::string_view name, std::string topic) {
  ChannelDefinition definition = registered_definition(name);
  definition.topic = std::move(topic);
  return definition;
}

TEST(ChannelInstallation, RevisionsDecideWhatIsInstalled) {
  ChannelRegistryHarness h;
  ChannelRegistry& registry = *h.registry;
  ASSERT_TRUE(registry.apply_registered_channels(
      *registered_set({definition_with_topic("#a", "two"), registered_definition("#b")}, 2)));
  EXPECT_EQ(registry.channel_count(), 2U);
  EXPECT_EQ(topic_of(registry, "#A"), "two");
  const auto snapshot = registry.channel_snapshot("#a").value().value();
  EXPECT_TRUE(snapshot.locally_defined);
  EXPECT_EQ(snapshot.modes & ChannelModes::kRegistered, ChannelModes::kRegistered);

  // Neither an older set nor the installed revision changes anything; a newer one does.
  ASSERT_TRUE(registry.apply_registered_channels(
      *registered_set({definition_with_topic("#a", "one")}, 1)));
  EXPECT_EQ(topic_of(registry, "#a"), "two");
  EXPECT_EQ(registry.channel_count(), 2U);
  ASSERT_TRUE(registry.apply_registered_channels(
      *registered_set({definition_with_topic("#a", "again")}, 2)));
  EXPECT_EQ(topic_of(registry, "#a"), "two");
  EXPECT_EQ(registry.channel_count(), 2U);
  EXPECT_EQ(registry.installed_registered_revision(), 2U);
  ASSERT_TRUE(registry.apply_registered_channels(
      *registered_set({definition_with_topic("#a", "three"), registered_definition("#b")}, 3)));
  EXPECT_EQ(topic_of(registry, "#a"), "three");
  EXPECT_EQ(registry.installed_registered_revision(), 3U);

  // A set read without its definitions is never installed, not even into a fresh registry.
  ChannelRegistryHarness fresh;
  RegisteredChannelSnapshot incomplete{{}, 5, false};
  ASSERT_TRUE(fresh.registry->apply_registered_channels(incomplete));
  EXPECT_EQ(fresh.registry->installed_registered_revision(), std::nullopt);
  ASSERT_TRUE(registry.apply_registered_channels(incomplete));
  EXPECT_EQ(registry.channel_count(), 2U);
  EXPECT_EQ(registry.installed_registered_revision(), 3U);
}

TEST(ChannelInstallation, LiveChangesSurviveJoinsCarryingTheInstalledSet) {
  ChannelRegistryHarness h;
  ChannelRegistry& registry = *h.registry;
  const auto installed = registered_set({registered_definition("#room")}, 4);
  ASSERT_TRUE(registry.apply_registered_channels(*installed));

  // Changed live first; the store has not caught up yet, so joins still carry revision 4.
  ASSERT_TRUE(registry.replace_topic("#room", "live topic", false).has_value());
  ASSERT_TRUE(registry.set_member_limit("#room", 7).has_value());
  ASSERT_TRUE(registry.set_min_level("#room", 0).has_value());
  ChannelTerminal& alice = h.terminal("alice");
  const std::vector<DecodedFrame> frames =
      h.joined(alice, "#room", JoinSpec{.registered = installed});
  EXPECT_NE(std::find(frames.begin(), frames.end(), DecodedFrame{410, "#room live topic"}),
            frames.end());
  ChannelTerminal& bob = h.terminal("bob");
  h.joined(bob, "#room", JoinSpec{.registered = installed});
  ChannelSnapshot live = registry.channel_snapshot("#room").value().value();
  EXPECT_EQ(live.topic, "live topic");
  EXPECT_EQ(live.member_limit, 7U);
  EXPECT_EQ(live.min_level, 0U);

  // The stored change arrives under a newer revision and is installed.
  ChannelDefinition stored = definition_with_topic("#room", "stored later");
  ChannelTerminal& carol = h.terminal("carol");
  h.joined(carol, "#room", JoinSpec{.registered = registered_set({stored}, 5)});
  live = registry.channel_snapshot("#room").value().value();
  EXPECT_EQ(live.topic, "stored later");
  EXPECT_EQ(live.member_limit, 100U);
}

TEST(ChannelInstallation, ARemovedDefinitionsChannelGoesOnceEmpty) {
  ChannelRegistryHarness h;
  ChannelRegistry& registry = *h.registry;
  const auto first = registered_set({registered_definition("#kept"), registered_definition("#gone")}, 1);
  ChannelTerminal& alice = h.terminal("alice");
  h.joined(alice, "#kept", JoinSpec{.registered = first});
  ASSERT_EQ(registry.channel_count(), 2U);

  // Neither is defined any more: the empty one goes, the populated one stays.
  const auto second = registered_set({}, 2);
  ASSERT_TRUE(registry.apply_registered_channels(*second));
  EXPECT_EQ(registry.channel_snapshot("#gone").value(), std::nullopt);
  ASSERT_EQ(registry.channel_count(), 1U);
  EXPECT_EQ(topic_of(registry, "#kept"), "stored topic");

  // Once its last member is gone, the next installation removes it.
  ASSERT_TRUE(registry.remove_session_from_channels(alice.member.handle).has_value());
  ASSERT_TRUE(registry.apply_registered_channels(*second));
  EXPECT_EQ(registry.channel_count(), 0U);

  // A channel created on request is no registered channel: installations leave it alone
  // while it has members.
  ChannelTerminal& bob = h.terminal("bob");
  h.joined(bob, "#dynamic");
  ASSERT_TRUE(registry.apply_registered_channels(*registered_set({}, 3)));
  EXPECT_EQ(registry.channel_count(), 1U);
}

TEST(ChannelInstallation, AnonymityFollowsTheDefinition) {
  ChannelRegistryHarness h;
  h.registry->set_anonymous_number_draw([] { return std::uint16_t{6}; });
  ChannelTerminal& alice = h.terminal("alice");
  ChannelTerminal& bob = h.terminal("bob");
  h.joined(alice, "#room", JoinSpec{.registered = registered_set({registered_definition("#room")}, 1)});
  // Switched on: the members present are numbered, under the default label when the
  // definition has a blank one.
  const auto anonymous = registered_set({registered_definition("#room", true, " ")}, 2);
  EXPECT_EQ(h.joined(bob, "#room", JoinSpec{.registered = anonymous}),
            (std::vector<DecodedFrame>{{405, "#room"},
                                       {408, "#room [7]Anonymous 0 0"},
                                       {408, "#room [8]Anonymous 0 0"},
                                       {409, "#room"},
                                       {410, "#room stored topic"},
                                       {824, "#room Server \"stored motd\""}}));
  // Switched off: nicks again.
  const auto plain = registered_set({registered_definition("#room")}, 3);
  ChannelTerminal& carol = h.terminal("carol");
  const std::vector<DecodedFrame> frames = h.joined(carol, "#room", JoinSpec{.registered = plain});
  ASSERT_GE(frames.size(), 3U);
  EXPECT_EQ(frames[1], (DecodedFrame{408, "#room alice 0 0"}));
  EXPECT_EQ(frames[2], (DecodedFrame{408, "#room bob 0 0"}));
}

TEST(ChannelInstallation, APreparedChannelAppearsOnlyWhenCommitted) {
  ChannelRegistryHarness h;
  ChannelRegistry& registry = *h.registry;
  const auto set = registered_set({registered_definition("#old")}, 4);
  ASSERT_TRUE(registry.apply_registered_channels(*set));
  const std::uint64_t revision = registry.current_revision();
  const ChannelRuntimePolicy policy = testing::open_channel_policy();

  {
    auto prepared = registry.prepare_registered_channel(*set, policy, "new", true, true);
    ASSERT_TRUE(prepared.has_value());
    ASSERT_TRUE(std::holds_alternative<PreparedChannelCreation>(*prepared));
    EXPECT_EQ(std::get<PreparedChannelCreation>(*prepared).display_name(), "#new");
  } // dropped
  EXPECT_EQ(registry.channel_count(), 1U);
  EXPECT_EQ(registry.current_revision(), revision);

  auto prepared = registry.prepare_registered_channel(*set, policy, "#new", false, true);
  ASSERT_TRUE(prepared.has_value());
  std::move(std::get<PreparedChannelCreation>(*prepared)).commit();
  EXPECT_EQ(registry.channel_count(), 2U);
  const ChannelSnapshot created = registry.channel_snapshot("#NEW").value().value();
  EXPECT_TRUE(created.locally_defined);
  EXPECT_EQ(created.modes, ChannelModes::kRegistered);
  EXPECT_EQ(created.topic, "Welcome to the #new channel.");
  EXPECT_GT(registry.current_revision(), revision);

  // An existing channel, under the name given or the one completed with "#".
  auto existing = registry.prepare_registered_channel(*set, policy, "OLD", true, true);
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(std::get<ExistingChannel>(*existing).name, "#old");

  ChannelRuntimePolicy tight = policy;
  tight.max_channels_total = 2;
  EXPECT_EQ(registry.prepare_registered_channel(*set, tight, "#third", false, true).error(),
            ChannelError::TooManyChannels);
  EXPECT_TRUE(registry.prepare_registered_channel(*set, tight, "#third", false, false).has_value());
  EXPECT_EQ(registry.prepare_registered_channel(*set, policy, "#\xF0\x9F\x98\x80", false, true).error(),
            ChannelError::InvalidChannel);
  EXPECT_EQ(registry.prepare_registered_channel(*set, policy, "a\rb", false, false).error(),
            ChannelError::InvalidChannel);
}

} // namespace
} // namespace kestrum::testing
