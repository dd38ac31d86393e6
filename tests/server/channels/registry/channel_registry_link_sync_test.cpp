/*
 * Checks how the registry takes over the complete channel state of a linked server. This runs in
 * two steps: prepare validates a snapshot and can fail, and install puts the prepared state in as
 * one change and returns who joined, who departed and which channels were resettled. Entries of
 * other links sit in the same channels, to show that an install replaces only what its own link
 * contributed. One test reads records while a second thread installs, and the last covers the
 * function that builds the membership lists by nick.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/records/linked_channel_state.hpp"
#include "channels/registry/channel_registry.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"

namespace kestrum::testing {
namespace {

using SyncChannels = std::vector<std::pair<std::uint64_t, std::string>>;

// Link and terminal default to 1, the link most tests install for. Together with the nick they
// identify one entry.
LinkedUserChannels sync_member(std::string nick, std::vector<std::string> channels,
                               std::int64_t link = 1, std::int32_t terminal = 1) {
  return LinkedUserChannels{std::move(nick), link, terminal, std::move(channels)};
}

// Runs both steps for a snapshot that should be valid. A failed prepare fails the test and gives
// empty changes, so the error is not dereferenced. The snapshot is taken by value, so callers can
// install the same one again.
LinkedMembershipChanges sync_install(ChannelRegistry& registry, std::int64_t link,
                                     LinkedChannelSnapshot snapshot) {
  auto prepared = registry.prepare_linked_channel_state(link, std::move(snapshot));
  EXPECT_TRUE(prepared.has_value());
  return prepared ? registry.install_linked_channel_state(std::move(*prepared)) : LinkedMembershipChanges{};
}

// Each snapshot has its bad name in another part: definitions, memberships, operator grants and
// voice grants. One bad name refuses the whole snapshot.
TEST(ChannelLinkSync, ABadChannelNameAnywhereFailsThePrepare) {
  ChannelRegistryHarness h;
  // 33 characters with the "#", one more than a channel name may have.
  const std::string too_long = "#" + std::string(32, 'x');
  const LinkedChannelSnapshot bad[] = {
      {.definitions = {{.name = too_long}}},
      {.memberships = {sync_member("ann", {"#ok", ""})}},
      {.operator_grants = {{"a\nb", "ann"}}},
      {.voice_grants = {{"a\rb", "ann"}}},
  };
  for (const LinkedChannelSnapshot& snapshot : bad) {
    const auto prepared = h.registry->prepare_linked_channel_state(1, snapshot);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), ChannelError::Encoding);
  }
  // Even the valid #ok from the second snapshot was not created, so a failed prepare leaves the
  // registry as it was.
  EXPECT_EQ(h.registry->channel_count(), 0U);
}

TEST(ChannelLinkSync, InstallsReplaceWhatTheLinkContributed) {
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  ASSERT_TRUE(r.set_linked_presence("#a", "other", 2, 1, true).has_value()); // another link's

  // Case varies between the parts: "#A" has to meet the existing #a, and the grants for "ann" and
  // "ANN" have to meet the member Ann. Grants count only for members of the channel, and voices
  // only where it is moderated.
  LinkedChannelSnapshot first{
      .definitions = {{.name = "#Announced", .topic = "t", .min_level = 1, .modes = ChannelModes::kModerated}},
      .memberships = {sync_member("Ann", {"#A", "#b", "#Announced"}), sync_member("bob", {"#a"})},
      .operator_grants = {{"#a", "ann"}, {"#b", "bob"} /* bob is not in #b */, {"#none", "ann"}},
      .voice_grants = {{"#a", "ANN"} /* #a is not moderated */, {"#announced", "ann"}, {"#announced", "Ann"}},
  };
  const std::uint64_t revision = r.current_revision();
  const LinkedMembershipChanges joined = sync_install(r, 1, first);
  // Ids in creation order: #a before the install, then the definitions, then the
  // channels memberships name.
  const std::uint64_t a = 0;
  const std::uint64_t announced = 1;
  const std::uint64_t b = 2;
  ASSERT_EQ(joined.joined.size(), 2U);
  // Channels are listed as #a, #Announced, #b, not in the order of the membership, and with the
  // registry's spelling: #a, although the snapshot says "#A".
  EXPECT_EQ(joined.joined[0], (LinkedMembershipChange{"Ann", SyncChannels{{a, "#a"}, {announced, "#Announced"}, {b, "#b"}}}));
  EXPECT_EQ(joined.joined[1], (LinkedMembershipChange{"bob", SyncChannels{{a, "#a"}}}));
  EXPECT_TRUE(joined.departed.empty());
  // The install counts as one step of the revision, however many channels and members it adds.
  EXPECT_EQ(r.current_revision(), revision + 1);
  EXPECT_EQ(r.channel_snapshot("#a").value()->operators, (std::vector<std::string>{"Ann"}));
  EXPECT_TRUE(r.channel_snapshot("#b").value()->operators.empty());
  EXPECT_TRUE(r.channel_snapshot("#a").value()->voices.empty());
  // Two grants for the same nick in different case give one voice.
  EXPECT_EQ(r.channel_snapshot("#announced").value()->voices, (std::vector<std::string>{"Ann"}));
  // A channel a membership names comes into being as a dynamic one.
  EXPECT_EQ(r.channel_snapshot("#b").value()->member_limit, 100U);
  EXPECT_EQ(r.channel_snapshot("#b").value()->min_level, 1U);

  // The same state again changes no membership but still counts as a change.
  const LinkedMembershipChanges again = sync_install(r, 1, first);
  EXPECT_TRUE(again.joined.empty() && again.departed.empty());
  EXPECT_EQ(r.current_revision(), revision + 2);

  // bob is gone and Ann left #b: #b goes (unannounced, unused), #Announced stays empty
  // while it is announced, and the other link's member stays.
  LinkedChannelSnapshot second{
      .definitions = first.definitions,
      .memberships = {sync_member("ann", {"#a"})},
  };
  const LinkedMembershipChanges changed = sync_install(r, 1, second);
  EXPECT_TRUE(changed.joined.empty());
  // The departure names Ann as the first snapshot spelled her, although the second says "ann".
  EXPECT_EQ(changed.departed,
            (std::vector<LinkedMembershipChange>{{"Ann", SyncChannels{{announced, "#Announced"}, {b, "#b"}}},
                                                 {"bob", SyncChannels{{a, "#a"}}}}));
  EXPECT_EQ(r.channel_snapshot("#b").value(), std::nullopt);
  EXPECT_NE(r.channel_snapshot("#announced").value(), std::nullopt);
  // The member list, in contrast, has taken the new spelling. The entry of link 2 is untouched.
  EXPECT_EQ(r.linked_member_list("#a"), (std::vector<LinkedChannelMember>{{"other", 2, 1}, {"ann", 1, 1}}));

  // Once no longer announced, the empty channel goes too.
  sync_install(r, 1, LinkedChannelSnapshot{.memberships = {sync_member("ann", {"#a"})}});
  EXPECT_EQ(r.channel_snapshot("#announced").value(), std::nullopt);
}

// The peer was dialled: its #home wins over the one registered here, which stays
// registered and takes the peer's anonymity too; a peer that dialled changes nothing.
TEST(ChannelLinkSync, ClaimedUsersMoveToTheLinkAndTheDialledSidesDefinitionWins) {
  // Covers a channel known on both sides: registered here, with a local member, and defined by the
  // peer as well.
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  ASSERT_TRUE(r.apply_registered_channels(*registered_set({registered_definition("#home")}, 1)));
  testing::ChannelTerminal& local = h.terminal("local");
  h.joined(local, "#home");
  // Links 2 and 3 both hold a cid on terminal 4, so only the link number tells which of the two
  // entries is claimed.
  ASSERT_TRUE(r.set_linked_presence("#home", "Cid", 2, 4, true).has_value());
  ASSERT_TRUE(r.set_linked_presence("#home", "cid", 3, 4, true).has_value()); // not claimed

  // A claimed entry is taken from its former link. It is found by nick without case, link and
  // terminal, so {"CID", 2, 4} meets Cid of link 2 and leaves link 3 alone.
  LinkedChannelSnapshot snapshot{
      .definitions = {{.name = "#HOME",
                       .min_level = 0,
                       .modes = ChannelModes::kTopic,
                       .member_limit = 5,
                       .anonymous = LinkedChannelDefinition::Anonymity::On,
                       .anonymous_label = "x",
                       .apply_settings = false}},
      .memberships = {sync_member("cid", {"#home"}, 1, 4)},
      .claimed = {{"CID", 2, 4}},
  };
  // With apply_settings false the definition of the channel registered here stands: nothing is
  // resettled and no label is taken.
  EXPECT_TRUE(sync_install(r, 1, snapshot).resettled.empty());
  EXPECT_EQ(r.channel_records().value().at(0).anonymous_label, std::nullopt);
  snapshot.definitions[0].apply_settings = true;
  const LinkedMembershipChanges changes = sync_install(r, 1, snapshot);
  // Lists the channel in its registered spelling, not as the "#HOME" of the snapshot.
  EXPECT_EQ(changes.resettled, std::vector<std::string>{"#home"});
  // cid stays in #home throughout: nobody joined or left.
  EXPECT_TRUE(changes.joined.empty() && changes.departed.empty());
  // The entry of link 2 is gone and one for link 1 stands in its place, so the user is not counted
  // on both.
  EXPECT_EQ(r.linked_member_list("#home"), (std::vector<LinkedChannelMember>{{"cid", 3, 4}, {"cid", 1, 4}}));
  const ChannelSnapshot home = r.channel_snapshot("#home").value().value();
  // The peer sent kTopic alone; kRegistered is kept from the local registration.
  EXPECT_EQ(home.modes, ChannelModes::kTopic | ChannelModes::kRegistered);
  EXPECT_EQ(home.min_level, 0U);
  EXPECT_EQ(home.member_limit, 5U);
  EXPECT_TRUE(home.locally_defined);
  const auto records = r.channel_records().value();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].anonymous_label, "x");
}

// One thread swaps two complete states while this one reads records. A read must show one state or
// the other, over all channels together.
TEST(ChannelLinkSync, ReadersNeverSeeHalfASnapshot) {
  ChannelRegistryHarness h;
  auto& r = *h.registry;
  constexpr int kUsers = 40;
  constexpr int kChannels = 8;
  // Both snapshots have the same shape, 40 users in each of 8 channels, and differ only in the
  // first letter of the nicks. That letter tells the reader which install an entry came from.
  const auto snapshot_of = [&](char prefix) {
    LinkedChannelSnapshot snapshot;
    for (int u = 0; u < kUsers; ++u) {
      std::vector<std::string> channels;
      for (int c = 0; c < kChannels; ++c) {
        channels.push_back("#c" + std::to_string(c));
      }
      snapshot.memberships.push_back(sync_member(std::string(1, prefix) + std::to_string(u), channels, 1, u));
    }
    return snapshot;
  };
  const LinkedChannelSnapshot first = snapshot_of('a');
  const LinkedChannelSnapshot second = snapshot_of('b');
  // Installed before the thread starts, so the first read already finds full channels.
  sync_install(r, 1, first);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 60; ++round) {
      // Round 0 installs second, as first is already in place, so each round replaces all the
      // members.
      sync_install(r, 1, round % 2 == 0 ? second : first);
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    const auto records = r.channel_records();
    ASSERT_TRUE(records.has_value());
    // Reset for each read but shared by its records, so a mix between two channels counts as torn,
    // not only a mix within one.
    char seen = 0;
    for (const ChannelRecord& record : *records) {
      // A record with fewer or more than 40 members was caught in the middle of an install.
      torn += record.linked_members.size() == kUsers ? 0 : 1;
      for (const LinkedChannelMember& member : record.linked_members) {
        seen = seen == 0 ? member.nick[0] : seen;
        torn += member.nick[0] == seen ? 0 : 1;
      }
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

// The result has one entry for each user, sorted by nick without case: Ann, bob, zed. Spelling,
// link and slot come from the user list.
TEST(ChannelLinkSync, UserChannelListsMergeMembershipsPerNick) {
  std::vector<NetworkUserView> users(3);
  users[0].name = "zed";
  users[1].name = "Ann";
  users[1].link_id = 9;
  users[1].link_slot = 2;
  users[2].name = "bob";
  // "ann" and "ANN" are the same user, so their lists are merged and #A and #a become one channel.
  // zed has no membership at all and still gets an entry with an empty list.
  const std::vector<LinkedChannelMembership> memberships{
      {"ann", {"#A", "#b"}}, {"ANN", {"#a", "#c"}}, {"bob", {}}};
  EXPECT_EQ(build_linked_user_channels(users, memberships).value(),
            (std::vector<LinkedUserChannels>{{"Ann", 9, 2, {"#a", "#b", "#c"}},
                                             {"bob", 0, 0, {}},
                                             {"zed", 0, 0, {}}}));
  // A name of 33 characters refuses the whole call, as it does in prepare.
  const std::vector<LinkedChannelMembership> bad{{"ann", {"#" + std::string(32, 'x')}}};
  const auto refused = build_linked_user_channels(users, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ChannelError::Encoding);
}

} // namespace
} // namespace kestrum::testing
