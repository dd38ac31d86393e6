/*
 * Drives a channel registry through a test harness and checks what topic, mode and share-count
 * updates leave behind. Results are read back through snapshots and member lists, and for topics
 * also through the frames a terminal receives once the returned notification batch is delivered.
 * The registry's revision number is compared before and after, to tell updates that advance it
 * from those that do not.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

TEST(ChannelUpdates, ANewTopicIsStoredAndToldToTheMembers) {
  ChannelRegistryHarness h;
  const JoinSpec join_options{.registered = registered_set({registered_definition("#\xC3\x84")}, 1)};
  ChannelTerminal& utf = h.terminal("utf");
  h.joined(utf, "#\xC3\x84", join_options);
  // This terminal sits in another channel, so the changed channel has one member and the batch
  // below should hold one notification.
  ChannelTerminal& other = h.terminal("other", TerminalSpec{.utf8 = false});
  h.joined(other, "#plain");
  (void)h.received(utf);

  auto change = h.registry->replace_topic("#\xC3\x84", "new topic", false);
  // The result has two layers: the outer one carries an error, the inner one is empty when nothing
  // changed. Both must hold a value before the dereferences below.
  ASSERT_TRUE(change.has_value() && change->has_value());
  EXPECT_EQ((*change)->name, "#\xC3\x84");
  ASSERT_EQ((*change)->notifications.notifications.size(), 1U);
  (void)h.registry->deliver_channel_notification_batch(std::move((*change)->notifications));
  EXPECT_EQ(h.received(utf), (std::vector<DecodedFrame>{{410, "#\xC3\x84 new topic"}}));
  EXPECT_EQ(h.registry->channel_snapshot("#\xC3\x84").value()->topic, "new topic");

  const std::uint64_t revision = h.registry->current_revision();
  const struct {
    std::string_view channel;
    std::string_view topic;
    bool rich_text;
  } unchanged[] = {
      {"#\xC3\x84", "new topic", false},     // the same topic
      {"#\xC3\x84", "", false},              // empty
      {"#\xC3\x84", "x{\\rtf1 y}", false},   // rich text while not allowed
      {"a\rb", "x{\\rtf1 y}", false},        // refused before the name is checked
      {"#none", "topic", false},
  };
  // Calling value() requires success, so these rows are quiet no-ops rather than errors, even for
  // the unknown channel.
  for (const auto& c : unchanged) {
    EXPECT_EQ(h.registry->replace_topic(c.channel, c.topic, c.rich_text).value(), std::nullopt)
        << c.channel << " " << c.topic;
  }
  EXPECT_EQ(h.registry->current_revision(), revision);
  // The same bad name with a plain topic gets past the rich text check and fails on the name,
  // which pins the order of the two checks.
  EXPECT_EQ(h.registry->replace_topic("a\rb", "topic", false), std::unexpected(ChannelError::InvalidChannel));
  // Once allowed, rich text is stored.
  EXPECT_TRUE(h.registry->replace_topic("#plain", "{\\rtf1 y}", true).value().has_value());
  EXPECT_EQ(h.registry->channel_snapshot("#plain").value()->topic, "{\\rtf1 y}");
}

TEST(ChannelUpdates, ModesSetTheirFlags) {
  ChannelRegistryHarness h;
  ASSERT_TRUE(h.registry->apply_registered_channels(*registered_set({registered_definition("#Reg")}, 1)));
  const std::uint64_t revision = h.registry->current_revision();
  // PRIVATE and MODERATED, with a stray high bit: registration is dropped.
  EXPECT_EQ(h.registry->apply_channel_modes("#reg", 6 | 64, false), "#Reg");
  const ChannelSnapshot snapshot = h.registry->channel_snapshot("#reg").value().value();
  // 6 | 64 is 70; only bits 2 and 4 survive, giving 6.
  EXPECT_EQ(snapshot.modes, 6U);
  EXPECT_FALSE(snapshot.locally_defined);
  EXPECT_TRUE(h.registry->public_channels().empty()); // private now
  EXPECT_GT(h.registry->current_revision(), revision);
  // An unknown but valid name yields an empty success, while the empty name below is an error.
  EXPECT_EQ(h.registry->apply_channel_modes("#none", 1, true).value(), std::nullopt);
  EXPECT_EQ(h.registry->apply_channel_modes("", 1, true), std::unexpected(ChannelError::InvalidChannel));
}

TEST(ChannelUpdates, AShareCountReachesEveryChannelOfTheSession) {
  ChannelRegistryHarness h;
  ChannelTerminal& bob = h.terminal("bob", TerminalSpec{.shared_files = 1});
  ChannelTerminal& bob2 = h.terminal("bob", TerminalSpec{.shared_files = 1});
  for (const char* channel : {"#a", "#b"}) {
    h.joined(bob, channel);
  }
  h.joined(bob2, "#a");
  const std::uint64_t revision = h.registry->current_revision();
  h.registry->set_member_share_count(bob.member.handle, 42);
  h.registry->set_member_share_count(h.terminal("nobody").member.handle, 7); // in no channel
  // Share counts change without advancing the revision, so it cannot be used to notice them.
  EXPECT_EQ(h.registry->current_revision(), revision);
  // The console lists a nick once, from its first terminal.
  EXPECT_EQ(h.registry->console_member_list("#a", 1),
            (std::vector<MemberLine>{{"bob", 42, false, 0}}));
  EXPECT_EQ(h.registry->console_member_list("#b", 1),
            (std::vector<MemberLine>{{"bob", 42, false, 0}}));
  // The second terminal's 5 stays hidden: the list still shows 42 from the terminal that joined #a
  // first.
  h.registry->set_member_share_count(bob2.member.handle, 5);
  EXPECT_EQ(h.registry->guild_channel_snapshot("#a").value()->members,
            (std::vector<MemberLine>{{"bob", 42, false, 0}}));
}

} // namespace
} // namespace kestrum::testing
