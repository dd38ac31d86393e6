/*
 * Tests how a remote user's join or part changes the live channels, who is told, and which link
 * owns a channel definition. A presence record takes effect when the directory holds the nick
 * behind the same link and server that the record names. The fixture fills the directory and
 * routes one of its two servers, so a test can reach both the announced path and the path without
 * an alias. The outcome carries a status and the grants that the user's own server has to be told
 * of.
 */
#include "links/sync/remote_channel_presence.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum::testing {
namespace {

// Gives each user 12 shared files and link speed 4, the two numbers that end the expected join and
// part frames.
NetworkUserView presence_user(std::string nick, std::int64_t link_id, std::int32_t server,
                              UserLevel level = UserLevel::User) {
  NetworkUserView user = remote_entry(std::move(nick), link_id, server, level);
  user.shared_files = 12;
  user.link_speed = 4;
  return user;
}

struct RemotePresenceFixture {
  RemotePresenceFixture() : local(h.terminal("local")) {
    h.joined(local, "#room");
    (void)h.received(local);
    // Three users sit on server 9 and one on server 8, all behind link 3. The Inserted check makes
    // sure that no two entries fall on the same user.
    for (const NetworkUserView& user :
         {presence_user("Ann", 3, 9), presence_user("Bea", 3, 9),
          presence_user("Max", 3, 9, UserLevel::Moderator), presence_user("Noroute", 3, 8)}) {
      EXPECT_EQ(directory.upsert_remote_user(user, nullptr).outcome, RemoteUpsert::Outcome::Inserted);
    }
    // Server 9 alone gets a route; Noroute on server 8 is left without one on purpose.
    directory.set_link_route(LinkRoute{.link_slot = 9, .first_text = "far.example", .second_text = "far", .link_id = 3});
  }

  std::expected<ChannelPresenceOutcome, LinkSinkError>
  outcome(std::int32_t server, std::int64_t link, std::string_view nick, std::string_view channel,
          bool join) {
    return apply_channel_presence(ownership, directory, *h.registry, server, link, nick, channel,
                                  join, false);
  }
  // Reduces an outcome to its status for tests that do not look at the grants, and passes an error
  // through unchanged.
  std::expected<ChannelPresenceStatus, LinkSinkError>
  presence(std::int32_t server, std::int64_t link, std::string_view nick, std::string_view channel, bool join) {
    const auto got = outcome(server, link, nick, channel, join);
    if (!got) {
      return std::unexpected(got.error());
    }
    return got->status;
  }

  // A channel defined by link 3 with `modes`, its operator and voice lists as given.
  void define(const std::string& channel, std::uint64_t modes, std::vector<std::string> operators,
              std::vector<std::string> voices) {
    // The channel has to exist before its lists are edited. A fatal assertion here leaves define()
    // but not the calling test, which then goes on and reports its own failures.
    ASSERT_EQ(apply_channel_definition(*h.registry, 3, {.name = channel, .modes = modes}), true);
    std::vector<OperatorEditTarget> targets;
    for (std::string& name : operators) {
      // The name is moved out, so `operators` holds spent strings after the loop and must not be
      // read again.
      targets.push_back({.name = std::move(name), .skip_name_check = true, .keep = false});
    }
    ASSERT_TRUE(h.registry->edit_operators(5, channel, targets, false, true).has_value());
    ASSERT_TRUE(h.registry->replace_voices(channel, std::move(voices)).has_value());
  }

  // Declared before `local`, which refers to a terminal that this harness owns.
  ChannelRegistryHarness h;
  ChannelTerminal& local;
  NetworkUserDirectory directory;
  std::mutex ownership;
};

TEST(RemoteChannelPresence, OnlyAUserBehindTheLinkAndServerJoinsAndIsAnnounced) {
  RemotePresenceFixture f;
  // Each case breaks one condition: the nick is missing, or the server or the link is not the one
  // recorded for Ann. All are ignored without an error, and the member list after the loop must
  // still be empty.
  const struct {
    const char* what;
    std::int32_t server;
    std::int64_t link;
    std::string_view nick;
  } ignored[] = {
      {"unknown nick", 9, 3, "nobody"},
      {"another server", 7, 3, "ann"},
      {"another link", 9, 4, "ann"},
  };
  for (const auto& c : ignored) {
    EXPECT_EQ(f.presence(c.server, c.link, c.nick, "#room", true), ChannelPresenceStatus::Ignored) << c.what;
  }
  EXPECT_TRUE(f.h.registry->linked_member_list("#room").empty());

  EXPECT_EQ(f.presence(9, 3, "ann", "#room", true), ChannelPresenceStatus::Changed);
  // The frame spells the nick "ann", as the presence call gave it, although the directory entry
  // says "Ann".
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{406, "#room ann 12 4"}}));
  // The folded nick is already in the channel, so a repeated join changes nothing and sends
  // nothing.
  EXPECT_EQ(f.presence(9, 3, "ANN", "#room", true), ChannelPresenceStatus::Ignored);
  EXPECT_EQ(f.presence(9, 3, "ann", "#room", false), ChannelPresenceStatus::Changed);
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{407, "#room ann 12 4"}}));

  // A server without a route: the join stands, nobody is told.
  EXPECT_EQ(f.presence(8, 3, "noroute", "#room", true), std::unexpected(LinkSinkError::InboundServerAlias));
  // The error comes after the membership has been recorded, so an empty list here shows that the
  // notice is held back, not that the join was undone.
  EXPECT_TRUE(f.h.received(f.local).empty());
  // A name no channel can bear is an error, unlike an unknown nick, which is merely ignored.
  EXPECT_EQ(f.presence(9, 3, "ann", "a\nb", true), std::unexpected(LinkSinkError::InboundChannelPresence));
}

TEST(RemoteChannelPresence, AJoinTellsWhatTheChannelGivesTheUserForItsOwnServer) {
  RemotePresenceFixture f;
  // Mode 4 makes "#mod" moderated, so its voice list counts there. "#open" has the same voice but
  // no modes, and so the voice is not told.
  f.define("#mod", 4, {"ann", "max"}, {"BEA"});
  f.define("#open", 0, {}, {"bea"});
  constexpr auto kChanged = ChannelPresenceStatus::Changed;
  const ChannelPresenceOutcome opped{kChanged, {.operator_rights = true}};
  const ChannelPresenceOutcome voiced{kChanged, {.voice = true}};
  const ChannelPresenceOutcome plain{kChanged, {}};
  // The cases build on each other: the second join is a repeat because the first one stands, and
  // the final part is a change because Ann is still a member. Max is on the operator list too, but
  // his level already gives him the rights, so no grant is reported.
  const struct {
    const char* what;
    std::string_view nick;
    std::string_view channel;
    bool join;
    ChannelPresenceOutcome expected;
  } cases[] = {
      {"a listed operator", "Ann", "#mod", true, opped},
      {"the same join again changes nothing", "ann", "#mod", true, {}},
      {"a listed voice in a moderated channel", "bea", "#mod", true, voiced},
      {"voice means nothing where everyone speaks", "bea", "#open", true, plain},
      {"a Moderator has its rights by level anywhere", "max", "#mod", true, plain},
      {"a part gives nothing", "ann", "#mod", false, plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.outcome(9, 3, c.nick, c.channel, c.join), c.expected) << c.what;
  }
}

TEST(RemoteChannelPresence, ADefinitionBelongsToTheLinkThatSentIt) {
  RemotePresenceFixture f;
  EXPECT_EQ(apply_channel_definition(*f.h.registry, 3, {.name = "#Linked"}), true);
  // The second link's definition is turned down with false, not with an error, and the lookups
  // that follow show that link 3 remains the owner.
  EXPECT_EQ(apply_channel_definition(*f.h.registry, 4, {.name = "#linked"}), false);
  EXPECT_EQ(channel_defined_by_link(*f.h.registry, 3, "#LINKED"), true);
  EXPECT_EQ(channel_defined_by_link(*f.h.registry, 4, "#linked"), false);
  // A channel made locally and a channel that does not exist both give false, so the answer does
  // not tell them apart.
  EXPECT_EQ(channel_defined_by_link(*f.h.registry, 3, "#room"), false);
  EXPECT_EQ(channel_defined_by_link(*f.h.registry, 3, "#none"), false);
  // The first name is one character plus 32, so 33 bytes and one over the limit; the second
  // contains a line feed. Both give an error, where a valid but unknown name gave false.
  for (const std::string& bad : {"#" + std::string(32, 'x'), std::string("a\nb")}) {
    EXPECT_EQ(channel_defined_by_link(*f.h.registry, 3, bad),
              std::unexpected(LinkSinkError::InboundChannelDefinition));
  }
  EXPECT_EQ(apply_channel_definition(*f.h.registry, 3, {.name = ""}),
            std::unexpected(LinkSinkError::InboundChannelDefinition));
}

} // namespace
} // namespace kestrum::testing
