/*
 * Tests how channel state received over a link reaches the live channels, the stored rows and the
 * people who see them. A local terminal sits in #room, so a delivered notice shows up as a decoded
 * frame there, while a recording guild service collects what is relayed outwards. Live state is
 * changed first, the persist calls then bring the database rows in step, and the tests reload
 * those rows to compare. Functions that hand back notices send nothing themselves: the frames
 * appear once deliver_channel_notices has run. The last test joins a session registry and a
 * channel registry through one shared session handle.
 */
#include "links/sync/inbound_channel_state.hpp"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channels/registered_channel_store.hpp"
#include "server/channels/registry/channel_registry_fixture.hpp"
#include "server/links/stored_live_channel.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "texts/login_welcome.hpp"

namespace kestrum::testing {
namespace {

// Records relayed topics and presence announcements in one list, in call order, so a single
// comparison proves both the content and the absence of further calls.
class TopicGuild final : public GuildService {
public:
  void relay_channel_topic(std::string_view channel, std::string_view topic) override {
    relayed.push_back(fmt::format("{} {}", channel, topic));
  }
  void announce_presence(const PresenceProfile& profile) override {
    relayed.push_back(fmt::format("presence {} {}", profile.name, profile.shared_files));
  }
  std::vector<std::string> relayed;
};

// Joins the local terminal to #room and drains the frames of that join, so that a test's first
// received() holds what the test itself caused.
struct InboundChannelFixture {
  InboundChannelFixture() : local(h.terminal("local")) {
    h.joined(local, "#room");
    (void)h.received(local);
  }

  // Registers `name` in the store and installs the stored set on the live channels.
  void store_channel(const std::string& name, std::string topic) {
    store_live_channel(db.database(), *h.registry, name, std::move(topic));
  }

  // Reloads the whole stored set on each call and returns a pointer into stored_set, or null when
  // the key has no row. The next call replaces the set, so a pointer from an earlier call must not
  // be used after it. The key is given in lower case, as in "#stored" for the channel registered
  // as "#Stored".
  const ChannelDefinition* stored(std::string_view key) {
    stored_set = load_registered_channels(db.database()).value();
    return find_definition_by_key(stored_set.definitions, key);
  }

  // Passes the same mutex, database and live registry each time, so a test varies nothing but the
  // definitions the link carried.
  std::expected<void, LinkSinkError> persist(std::vector<LinkedChannelDefinition> definitions) {
    return persist_linked_channel_state(persistence, db.database(), *h.registry, definitions,
                                        ProtocolLanguage::English);
  }

  // Must stay declared before `local`: members are initialised in declaration order, and `local`
  // is a reference obtained from this harness.
  ChannelRegistryHarness h;
  ChannelTerminal& local;
  testing::AccountDatabase db;
  std::mutex persistence;
  // Owns the definitions that stored() points into, which is why it is a member and not a local of
  // that method.
  RegisteredChannelSnapshot stored_set;
};

TEST(InboundChannelState, TopicsApplyWhenCarriedAndAllowed) {
  InboundChannelFixture f;
  TopicGuild guild;
  // The cases run in order against one registry, and the last depends on the one before it: the
  // topic is already "{\RTF1 plain}", so no second frame is sent. Rich text is recognised by its
  // lower-case opening, which is why the upper-case form applies even with rich text refused.
  const struct {
    const char* what;
    std::string topic;
    bool rich_text_allowed;
    bool applied;
  } cases[] = {
      {"no topic carried", "", false, false},
      {"rich text refused", "{\\rtf1 bold}", false, false},
      {"rich text allowed", "{\\rtf1 bold}", true, true},
      {"the letters in upper case are plain text", "{\\RTF1 plain}", false, true},
      {"the same topic again", "{\\RTF1 plain}", false, false},
  };
  for (const auto& c : cases) {
    // The definition says "#ROOM" while the expected frame says "#room": the channel is found
    // regardless of case and keeps the name it was joined under.
    const std::vector<LinkedChannelDefinition> definitions{{.name = "#ROOM", .topic = c.topic}};
    deliver_channel_notices(apply_linked_channel_topics(*f.h.registry, &guild, definitions,
                                                        c.rich_text_allowed));
    // A refused or unchanged topic must produce no frame at all, so the expectation is then an
    // empty list.
    const std::vector<DecodedFrame> expected =
        c.applied ? std::vector<DecodedFrame>{{410, "#room " + c.topic}} : std::vector<DecodedFrame>{};
    EXPECT_EQ(f.h.received(f.local), expected) << c.what;
  }
  // Two of the five cases applied, so the guild hears of two topics, with the rich text relayed
  // unaltered.
  EXPECT_EQ(guild.relayed, (std::vector<std::string>{"#room {\\rtf1 bold}", "#room {\\RTF1 plain}"}));

  // A bad name is logged and the definitions after it still apply; an unknown channel
  // does nothing.
  testing::CapturedLines lines;
  const std::vector<LinkedChannelDefinition> mixed{
      {.name = "bad\nname", .topic = "x"}, {.name = "#none", .topic = "x"}, {.name = "#room", .topic = "last"}};
  // The guild service may be null: the local terminal is still told of the new topic. The one log
  // line expected below belongs to the bad name, so the unknown channel must not add another.
  deliver_channel_notices(apply_linked_channel_topics(*f.h.registry, nullptr, mixed, false));
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{410, "#room last"}}));
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"KESTRUM_SERVER_LINK_DEGRADED channel-topic\n"}));
}

TEST(InboundChannelState, StoredChannelsKeepTheirRowInStep) {
  InboundChannelFixture f;
  f.store_channel("#Stored", "old topic");
  // This changes the live channel alone. The row still holds "old topic", and that gap lets the
  // following steps tell a written row from an untouched one.
  ASSERT_TRUE(f.h.registry->replace_topic("#stored", "new topic", false).has_value());

  // Without a topic the stored row is not written.
  ASSERT_TRUE(f.persist({{.name = "#stored"}}).has_value());
  EXPECT_EQ(f.stored("#stored")->topic, "old topic");
  // "#none" is neither live nor stored; it must neither fail the call nor keep "#stored" from
  // being written.
  ASSERT_TRUE(f.persist({{.name = "#none", .topic = "x"}, {.name = "#stored", .topic = "new topic"}}).has_value());
  EXPECT_EQ(f.stored("#stored")->topic, "new topic");
  // A name no channel can bear names none: it holds back none of the definitions after it.
  ASSERT_TRUE(f.h.registry->replace_topic("#stored", "third topic", false).has_value());
  ASSERT_TRUE(f.persist({{.name = "a\nb", .topic = "x"}, {.name = "#stored", .topic = "third topic"}})
                  .has_value());
  EXPECT_EQ(f.stored("#stored")->topic, "third topic");
}

TEST(InboundChannelState, AChannelTheLinkRegistersGetsARowHere) {
  InboundChannelFixture f;
  // Keep leaves the new channel not anonymous with an empty label, while On makes it anonymous and
  // carries the label "guest" into the row.
  const struct {
    std::string name;
    LinkedChannelDefinition::Anonymity anonymity;
    bool anonymous;
    std::string label;
  } cases[] = {
      {"#plain", LinkedChannelDefinition::Anonymity::Keep, false, ""},
      {"#masked", LinkedChannelDefinition::Anonymity::On, true, "guest"},
  };
  for (const auto& c : cases) {
    const LinkedChannelDefinition definition{.name = c.name,
                                             .modes = ChannelModes::kRegistered,
                                             .anonymous = c.anonymity,
                                             .anonymous_label = c.label};
    // The definition has to be live before it is persisted, since persist works against this
    // registry. The optional-like result is compared with true, so both an error and an unchanged
    // channel stop the test.
    ASSERT_EQ(f.h.registry->apply_linked_channel_definition(4, definition), true);
    ASSERT_TRUE(f.persist({definition}).has_value());
    const ChannelDefinition* row = f.stored(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    // The link's definition carries no message of the day, so the new row gets the default one,
    // rendered in the language passed to persist and with the channel's own name.
    EXPECT_EQ(row->motd, render_default_channel_motd(ProtocolLanguage::English, c.name));
    EXPECT_EQ(row->is_anonymous, c.anonymous) << c.name;
    EXPECT_EQ(row->anonymous_label, c.label) << c.name;
    // Once it has a row the channel counts as defined here as well, although it came from link 4.
    EXPECT_TRUE(f.h.registry->channel_snapshot(c.name).value()->locally_defined) << c.name;
  }
  // A linked channel the link does not mark registered stays without a row.
  ASSERT_EQ(f.h.registry->apply_linked_channel_definition(4, {.name = "#passing"}), true);
  ASSERT_TRUE(f.persist({{.name = "#passing"}}).has_value());
  EXPECT_EQ(f.stored("#passing"), nullptr);
}

TEST(InboundChannelState, VoicesAreStoredOnlyForStoredChannels) {
  InboundChannelFixture f;
  f.store_channel("#stored", "");
  ASSERT_TRUE(f.h.registry->replace_voices("#stored", {"Ann"}).has_value());
  ASSERT_TRUE(f.h.registry->replace_voices("#room", {"Bob"}).has_value());
  // The revision tells whether the store was written: an equal value after the call for "#room"
  // shows that a channel without a row causes no write, not even an empty one.
  const std::uint64_t before = load_registered_channels(f.db.database())->revision;

  ASSERT_TRUE(persist_linked_channel_voices(f.persistence, f.db.database(), *f.h.registry, {"#room"}).has_value());
  EXPECT_EQ(load_registered_channels(f.db.database())->revision, before);
  // Naming "#room" beside "#stored" must not hold back the stored channel. The voices come from
  // the live registry, as the call passes nothing but channel names.
  ASSERT_TRUE(persist_linked_channel_voices(f.persistence, f.db.database(), *f.h.registry,
                                            {"#room", "#stored"})
                  .has_value());
  EXPECT_EQ(f.stored("#stored")->voices(), (std::vector<std::string>{"Ann"}));
}

TEST(InboundChannelState, SnapshotMembershipsAreShownWithTheServersAlias) {
  InboundChannelFixture f;
  NetworkUserDirectory directory;
  NetworkUserView ann;
  ann.name = "Ann";
  ann.link_id = 3;
  ann.link_slot = 9;
  ann.shared_files = 12;
  ann.link_speed = 4;
  const LinkedMembershipChanges joined{.joined = {{.nick = "Ann", .channels = {{1, "#room"}}}}};

  // Slot 9 has no route yet, so no alias can be found and the call fails. The identical call
  // succeeds once the route is set and still yields the join notice, so the failed attempt must
  // not use that notice up.
  EXPECT_EQ(project_snapshot_memberships(*f.h.registry, directory, joined, std::span(&ann, 1), false),
            std::unexpected(LinkSinkError::InboundServerAlias));
  directory.set_link_route(LinkRoute{.link_slot = 9, .first_text = "far.example", .link_id = 3});
  auto notices = project_snapshot_memberships(*f.h.registry, directory, joined, std::span(&ann, 1), false);
  ASSERT_TRUE(notices.has_value());
  deliver_channel_notices(std::move(*notices));
  // The 12 and 4 are the user's shared_files and link_speed, taken from the view passed in the
  // span.
  EXPECT_EQ(f.h.received(f.local), (std::vector<DecodedFrame>{{406, "#room Ann 12 4"}}));

  // A user the list does not hold is passed over.
  const LinkedMembershipChanges left{.departed = {{.nick = "Zed", .channels = {{1, "#room"}}}}};
  // Here the result is a value holding no notices, not an error; Zed is in the departures but not
  // in the span of users.
  EXPECT_EQ(project_snapshot_memberships(*f.h.registry, directory, left, std::span(&ann, 1), false)->size(), 0u);
}

// Two registries describe the same user with different figures: the session records 42 and the
// channel member starts with 5. A result of 42 in the channel can therefore come from nothing but
// the refresh.
TEST(InboundChannelState, ALocalHolderShowsItsRecordedSharingFigure) {
  RegistryHarness sessions;
  ChannelRegistryHarness channels;
  auto guild = std::make_shared<TopicGuild>();

  // Nothing for a nick no local session holds.
  refresh_local_share_display(*sessions.registry, *channels.registry, guild, "ann");
  EXPECT_TRUE(guild->relayed.empty());

  const SessionHandle handle = *sessions.registry->reserve(nick_key("Ann"), test_session_id(90), 0);
  CommitRequest request = sessions.commit_request(handle, TestLogin{.name = "Ann"});
  request.identity.shared_files = 42;
  ASSERT_TRUE(sessions.registry->commit(std::move(request)).has_value());
  ChannelTerminal& terminal = channels.terminal("Ann", {.shared_files = 5, .registered = false});
  // The member takes the committed session's handle before the index is activated and the channel
  // joined; this handle is what links the two registries.
  terminal.member.handle = handle;
  ASSERT_TRUE(channels.registry->activate_session_index(handle));
  channels.joined(terminal, "#room");
  ChannelTerminal& watcher = channels.terminal("watcher");
  channels.joined(watcher, "#room");

  // The nick is matched without regard to case, and the announcement uses the session's own
  // spelling, "Ann".
  refresh_local_share_display(*sessions.registry, *channels.registry, guild, "ANN");
  EXPECT_EQ(guild->relayed, (std::vector<std::string>{"presence Ann 42"}));
  EXPECT_EQ(channels.registry->console_member_list("#room", 5).value().front().shared_files, 42u);
}

} // namespace
} // namespace kestrum::testing
