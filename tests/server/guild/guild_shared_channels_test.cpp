// Channels shared with guild peers: what local joins, parts, lines, topics and invites
// send to the peers that agreed on chat, and what a peer's users' joins, parts and lines
// do to the local channels (over a fake channel registry).

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "guild/guild_link_relay_task.hpp"
#include "guild/guild_service.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_fake_channels.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/remote_entry.hpp"

namespace kestrum::guild_shared_channels_test {
namespace {

using protocol::CapabilityCode;
using protocol::GuildMessage;

using testing::FakeChannels;

// What a sender holds, decoded.
std::vector<GuildMessage> sent(const GuildPeerSender& sender) {
  // Reading leaves the frames on the queue, so a second call returns the same messages again,
  // followed by newer ones. Tests that check several steps apart give the session a new sender
  // instead.
  std::vector<GuildMessage> messages;
  const std::lock_guard lock(sender.queue()->mutex);
  for (const protocol::SharedBytes& frame : sender.queue()->frames) {
    const std::string_view bytes = frame.view();
    // The message type sits in bytes 2 and 3, low byte first, and the payload starts at byte 4.
    // The casts to unsigned char matter where char is signed: type 430 arrives as 0xAE 0x01 and
    // gives 174 + 256, but a negative 0xAE would set all the higher bits as well.
    const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2]) |
                                                 (static_cast<unsigned char>(bytes[3]) << 8));
    auto outcome = protocol::decode_guild_frame(type, bytes.substr(4));
    // A frame that does not decode to a message is skipped, so the result can be shorter than the
    // queue.
    if (auto* message = std::get_if<GuildMessage>(&outcome)) {
      messages.push_back(std::move(*message));
    }
  }
  return messages;
}

// A guild service for north.example with two configured peers and a fake channel registry. Members
// are built in the order they are declared: `clock` has to exist before `guild` takes it, and `io`
// comes first so that it outlives the wake-up bells that the peer entries make on its executor.
struct GuildSharedChannelsTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));
  std::shared_ptr<FakeChannels> channels = std::make_shared<FakeChannels>();
  GuildPeerSender chat = GuildPeerSender::create();    // south.example, agreed on chat
  GuildPeerSender no_chat = GuildPeerSender::create(); // east.example, did not

  // The peers go into the table before their sessions, because a session is placed on a configured
  // peer. Only south.example gets a presence table, so only its users can be announced.
  GuildSharedChannelsTest() {
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    testing::add_guild_test_peer(*guild, io, "east.example", testing::guild_test_key());
    place("south.example", chat, {CapabilityCode::Chat, CapabilityCode::Im});
    place("east.example", no_chat, {CapabilityCode::Im});
    // Generation 1 has to match the one `announce` passes, or its users would be refused as coming
    // from an unknown peer. Without an abbreviation the host name becomes the suffix, which makes
    // bob's qualified name "bob(south.example)".
    guild->presence().attach_peer("south.example", "south.example", std::nullopt, 1);
    // The capital M lets the tests tell the registry's spelling from the one a caller passed.
    channels->add("#Music", true, "tunes");
    channels->add("#secret", false);
    EXPECT_TRUE(guild->install_channel_services(channels));
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here ends
  // only this helper, not the constructor that called it.
  void place(const std::string& key, const GuildPeerSender& sender, std::vector<CapabilityCode> capabilities) {
    GuildPeerSession session;
    session.generation = 1;
    session.capabilities = std::move(capabilities);
    session.sender = sender;
    session.close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);
    ASSERT_TRUE(guild->place_peer_session(key, std::move(session)));
  }
  // Announces a user of south.example with 7 files and link speed 3, and returns a copy of its
  // record. The copy keeps its values after the user has left the directory, so a test can still
  // act in the name of a departed user. The name test reports nothing as taken, so the nick stays
  // plain.
  GuildUser announce(const std::string& nick, std::uint32_t flags = 0) {
    const auto outcome = guild->presence().upsert_peer_user(
        "south.example", 1,
        protocol::GuildUserAnnounce{"south.example", nick, 1, protocol::GuildUserLevel::User, 7, 3, "c", flags}, false,
        [](std::string_view) { return false; });
    return *outcome.user;
  }
};

TEST_F(GuildSharedChannelsTest, JoinsAndPartsGoOutOnlyForSharedChannelsWhoseJoinWasSent) {
  guild->relay_channel_membership(true, "alice", 5'000'000'000, 12, "#music");
  guild->relay_channel_membership(true, "alice", 1, 1, "#secret");
  guild->relay_channel_membership(false, "alice", 1, 1, "#secret");  // its join never went out
  guild->relay_channel_membership(false, "carol", 1, 1, "#music");   // nor did this one
  guild->relay_channel_membership(false, "ALICE", 2, 2, "#MUSIC");   // capitals match the join
  guild->relay_channel_membership(false, "alice", 2, 2, "#music");   // already parted

  // The join carries the registry's spelling of the channel and limits its numbers: 5,000,000,000
  // files become 4,294,967,295, the largest 32-bit value, and speed 12 becomes 10. The part
  // repeats channel and nick as the caller spelled them.
  const std::vector<GuildMessage> expected{
      protocol::GuildChannelJoin{"north.example", "#Music", "alice", 4'294'967'295U, 10},
      protocol::GuildChannelPart{"north.example", "#MUSIC", "ALICE", 2, 2},
  };
  EXPECT_EQ(sent(chat), expected);
  EXPECT_TRUE(sent(no_chat).empty());
}

TEST_F(GuildSharedChannelsTest, ADepartedLocalUserPartsNothingAfterwards) {
  guild->relay_channel_membership(true, "alice", 0, 0, "#music");
  // Checked before the departure so that the later EXPECT_FALSE shows a record being dropped, not
  // one that never existed. Join, lookup and removal each use other capitals, as the record is
  // matched without regard to case.
  EXPECT_TRUE(guild->has_announced_membership("Alice", "#MUSIC"));
  guild->forget_announced_memberships("ALICE");
  EXPECT_FALSE(guild->has_announced_membership("alice", "#music"));
}

TEST_F(GuildSharedChannelsTest, LinesAndTopicsOfSharedChannels) {
  struct Case {
    bool emote;
    std::string payload;
    std::optional<GuildMessage> expected;
  };
  // The payload is the channel, a space and the text. An emote's text must stand between two
  // quotes, which are taken off before it is sent: "waves" in quotes goes out as waves. A lone
  // quote cannot be both the opening and the closing one, so nothing is sent for it.
  const std::vector<Case> cases{
      {false, "#music hello there", protocol::GuildChannelText{"north.example", "#Music", "alice", "hello there"}},
      {true, "#music \"waves\"", protocol::GuildChannelEmote{"north.example", "#Music", "alice", "waves"}},
      {true, "#music \"hi\"", protocol::GuildChannelEmote{"north.example", "#Music", "alice", "hi"}},
      {true, "#music waves", std::nullopt},
      {true, "#music \"", std::nullopt},
      {false, "#music", std::nullopt},
      {false, "#secret hello", std::nullopt},
      {false, "#nowhere hello", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    GuildPeerSender fresh = GuildPeerSender::create();
    // Swapping the sender inside the live session keeps each case's frames apart. From the first
    // swap on, `chat` receives nothing more.
    guild->peer_table().entries.at("south.example").session->sender = fresh;
    guild->relay_channel_text(c.emote, "alice", c.payload);
    const std::vector<GuildMessage> got = sent(fresh);
    if (c.expected) {
      const std::vector<GuildMessage> wanted{*c.expected};
      EXPECT_EQ(got, wanted);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  GuildPeerSender fresh = GuildPeerSender::create();
  guild->peer_table().entries.at("south.example").session->sender = fresh;
  guild->relay_channel_topic("#music", "new tunes");
  guild->relay_channel_topic("#secret", "hidden");
  const std::vector<GuildMessage> topics{protocol::GuildChannelTopic{"north.example", "#Music", "new tunes"}};
  EXPECT_EQ(sent(fresh), topics);
  // east.example kept its sender through all the cases above, so this one check covers every line
  // and topic.
  EXPECT_TRUE(sent(no_chat).empty());
}

TEST_F(GuildSharedChannelsTest, InvitesReachTheTargetsServerUnlessItSitsInTheChannel) {
  const GuildUser bob = announce("bob");
  // The results seen here: 255 for a nick no peer has announced, 2 for a channel that is not
  // shared, 0 when the invite was sent and 1 when the target is already in the channel.
  EXPECT_EQ(guild->relay_channel_invite("alice", "nobody", "#music"), 255);
  EXPECT_EQ(guild->relay_channel_invite("alice", "bob", "#secret"), 2);
  EXPECT_EQ(guild->relay_channel_invite("alice", "bob", "#music"), 0);
  guild->apply_guild_channel_membership(bob, "#music", true);
  EXPECT_EQ(guild->relay_channel_invite("alice", "bob", "#music"), 1);
  // Just one of the four calls puts a message on the queue. Its text names the target first and
  // then the channel in the registry's spelling.
  const std::vector<GuildMessage> invites{protocol::GuildRelayedMessage{"north.example", 430, "alice", 0, 0, "bob #Music"}};
  EXPECT_EQ(sent(chat), invites);
}

TEST_F(GuildSharedChannelsTest, APeersUsersJoinSpeakAndLeaveTheLocalChannel) {
  const GuildUser bob = announce("bob");
  const GuildUser ghost = announce("ghost", 1); // cloaked
  guild->deliver_guild_channel_line(bob, "#music", "before joining", false);
  guild->apply_guild_channel_membership(bob, "#MUSIC", true);
  guild->apply_guild_channel_membership(bob, "#music", true);   // no change: told once
  guild->apply_guild_channel_membership(bob, "#secret", true);  // not shared
  guild->apply_guild_channel_membership(bob, "#absent", true);  // never created for a guest
  guild->apply_guild_channel_membership(ghost, "#music", true); // a member, but shown to nobody
  guild->deliver_guild_channel_line(bob, "#music", "hello", false);
  guild->deliver_guild_channel_line(bob, "#music", "waves", true);
  guild->deliver_guild_channel_line(ghost, "#music", "boo", false);
  // The departure itself takes bob out of the channel, which is where the "part" entry in the log
  // comes from; no membership call is made for it.
  guild->apply_peer_departure("south.example", 1, "bob");
  guild->deliver_guild_channel_line(bob, "#music", "after leaving", false);

  // The order counts, since the whole log is compared. Ghost's line is passed on although its join
  // was not shown, and bob's lines before joining and after leaving are missing.
  const std::vector<std::string> expected{
      "join #Music bob 7 3", "text #Music bob hello", "emote #Music bob waves", "text #Music ghost boo",
      "part #Music bob 7 3",
  };
  EXPECT_EQ(channels->log, expected);
  // Bob's departure leaves the other users of the same peer in their channels.
  EXPECT_TRUE(guild->channel_services()->is_guild_member("south.example", "ghost", "#music"));
  EXPECT_FALSE(guild->channel_services()->is_guild_member("south.example", "bob", "#music"));
  EXPECT_TRUE(sent(chat).empty()); // a peer's channel activity never goes back to the guild
}

TEST_F(GuildSharedChannelsTest, APeersUsersLinesAreQueuedForTheLinksOnlyFromMembersTheLinksKnow) {
  auto queue = make_reply_queue<LinkRelayEvent>(io.get_executor(), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(guild->install_link_relay_queue(link_relay_push(std::move(queue.first))));
  const GuildUser bob = announce("bob");
  const GuildUser carol = announce("carol"); // never joins
  // A changed copy, so that bob himself keeps his qualified name for the other cases.
  GuildUser unqualified = bob;
  unqualified.qualified_name.reset();
  guild->apply_guild_channel_membership(bob, "#music", true);
  // The join queues an event of its own. It has to be taken off first, or the first case below
  // would read it in place of its text.
  ASSERT_EQ(queue.second.try_next()->kind, LinkRelayEvent::Kind::Membership);
  struct Case {
    const char* what;
    const GuildUser* user;
    std::string channel;
    std::string text;
    bool emote;
    std::optional<std::pair<std::uint16_t, std::string>> queued;
  };
  using Queued = std::pair<std::uint16_t, std::string>;
  // An emote gets its quotes back on the way to the links, the reverse of what happens when a
  // local emote goes out to the guild: waves becomes "waves" after the channel name.
  const std::vector<Case> cases{
      {"a member's text", &bob, "#MUSIC", "hello there", false, Queued{402, "#Music hello there"}},
      {"a member's emote", &bob, "#music", "waves", true, Queued{824, "#Music \"waves\""}},
      {"not a member", &carol, "#music", "hi", false, std::nullopt},
      {"no qualified name", &unqualified, "#music", "hi", false, std::nullopt},
      {"a channel that is not shared", &bob, "#secret", "hi", false, std::nullopt},
      {"no such channel", &bob, "#nowhere", "hi", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    guild->queue_link_channel_text(*c.user, c.channel, c.text, c.emote);
    // `io` is never run in this test, so an event has to be on the queue by the time the call
    // above returns.
    const std::optional<LinkRelayEvent> event = queue.second.try_next();
    ASSERT_EQ(event.has_value(), c.queued.has_value());
    if (event) {
      EXPECT_EQ(event->kind, LinkRelayEvent::Kind::ChannelText);
      EXPECT_EQ(event->user.qualified_name, "bob(south.example)");
      EXPECT_EQ(event->channel, "#Music");
      EXPECT_EQ(event->message_type, c.queued->first);
      EXPECT_EQ(event->payload, c.queued->second);
    }
  }
}

TEST_F(GuildSharedChannelsTest, AnAttachedPeerWithChatIsToldOfTheSharedChannelsMembers) {
  // The data covers what is left out: a member whose name has a space is skipped alone, while a
  // channel whose name has one is skipped with its members and topic. A channel without members or
  // topic text still gets its topic message.
  channels->shared = {
      {"#Music", "tunes", {{"alice", 5'000'000'000, 12}, {"two words", 1, 1}, {"carol", 2, 2}}},
      {"bad name", "t", {{"dave", 1, 1}}},
      {"#quiet", "", {}},
  };
  // Members joined over classic links follow the local ones; a Console-level user and a
  // guild user that came back over a link are not told of.
  const GuildUser bob = announce("bob");
  const auto linked = [](std::string name, UserLevel level, std::uint64_t files, std::uint8_t speed) {
    NetworkUserView view = remote_entry(std::move(name), 0, 0, level);
    view.shared_files = files;
    view.link_speed = speed;
    return view;
  };
  // Of these four only erin and frank are passed on. The third entry bears bob's qualified name,
  // which marks him as a guild user seen again through a link.
  channels->member_views["#music"] = {linked("erin", UserLevel::User, 9, 4),
                                      linked("console", UserLevel::Console, 0, 0),
                                      linked(*bob.qualified_name, UserLevel::User, 7, 3),
                                      linked("frank", UserLevel::Elite, 1, 12)};
  // Goes through the handshake outcome instead of `place`, because attaching is what sends the
  // members. Each call has its own host and sender, and messages other than joins and topics are
  // dropped from the comparison.
  const auto attach = [&](const std::string& host, std::vector<CapabilityCode> capabilities) {
    testing::add_guild_test_peer(*guild, io, host, testing::guild_test_key());
    GuildHandshakeOutcome outcome;
    outcome.peer_key = outcome.hostname = host;
    outcome.initiator_key = "north.example";
    outcome.capabilities = std::move(capabilities);
    GuildPeerSender sender = GuildPeerSender::create();
    EXPECT_TRUE(guild->attach_peer_session(outcome, sender, std::make_shared<PeerCloseSignal>(std::nullopt)));
    std::vector<GuildMessage> channel_messages;
    for (GuildMessage& message : sent(sender)) {
      if (std::holds_alternative<protocol::GuildChannelJoin>(message) ||
          std::holds_alternative<protocol::GuildChannelTopic>(message)) {
        channel_messages.push_back(std::move(message));
      }
    }
    return channel_messages;
  };
  // For each channel the local members come first, then the linked ones, then the topic. The
  // limits on files and speed hold here too: alice's 12 and frank's 12 both go out as 10.
  const std::vector<GuildMessage> expected{
      protocol::GuildChannelJoin{"north.example", "#Music", "alice", 4'294'967'295U, 10},
      protocol::GuildChannelJoin{"north.example", "#Music", "carol", 2, 2},
      protocol::GuildChannelJoin{"north.example", "#Music", "erin", 9, 4},
      protocol::GuildChannelJoin{"north.example", "#Music", "frank", 1, 10},
      protocol::GuildChannelTopic{"north.example", "#Music", "tunes"},
      protocol::GuildChannelTopic{"north.example", "#quiet", ""},
  };
  EXPECT_EQ(attach("west.example", {CapabilityCode::Chat, CapabilityCode::Im}), expected);
  EXPECT_TRUE(guild->has_announced_membership("carol", "#music")); // its later part is relayed
  EXPECT_TRUE(guild->has_announced_membership("erin", "#music"));
  EXPECT_FALSE(guild->has_announced_membership(*bob.qualified_name, "#music"));
  EXPECT_TRUE(attach("up.example", {CapabilityCode::Im}).empty());
  // A directory that cannot be read leaves the linked members out, not the channels.
  channels->views_readable = false;
  std::vector<GuildMessage> without_links = expected;
  std::erase_if(without_links, [](const GuildMessage& message) {
    const auto* join = std::get_if<protocol::GuildChannelJoin>(&message);
    return join != nullptr && (join->nick == "erin" || join->nick == "frank");
  });
  // Alice and carol were already recorded as announced when west.example attached, yet the new
  // peer is told of them as well: the record does not hold back joins for a peer that attaches
  // later.
  EXPECT_EQ(attach("down.example", {CapabilityCode::Chat}), without_links);
}

// Builds its own service because the fixture's constructor installs channel services.
TEST(GuildSharedChannelsUnset, WithoutChannelServicesNothingIsSent) {
  boost::asio::io_context io;
  auto clock = std::make_shared<testing::GuildTestClock>();
  auto guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));
  testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
  GuildPeerSender sender = GuildPeerSender::create();
  // The peer has agreed on chat, so the silence checked below comes from the absent channel
  // services and not from its capabilities.
  ASSERT_TRUE(
      testing::place_guild_test_session(*guild, "south.example", 1, {CapabilityCode::Chat}, sender));
  guild->relay_channel_membership(true, "alice", 1, 1, "#music");
  guild->relay_channel_text(false, "alice", "#music hello");
  guild->relay_channel_topic("#music", "t");
  EXPECT_EQ(guild->relay_channel_invite("alice", "nobody", "#music"), 255);
  EXPECT_TRUE(sent(sender).empty());
}

} // namespace
} // namespace kestrum::guild_shared_channels_test
