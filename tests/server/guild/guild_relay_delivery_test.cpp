// Private and relayed messages between guild users and the users of this server, both
// ways: what a peer's 9030, 9031, 9080 and 9081 deliver here and answer, and what local
// users' messages to guild users put on the peer's queue.

#include "guild/guild_relay_delivery.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "guild/guild_peer_dispatch.hpp"
#include "protocol/guild_codec.hpp"
#include "registry/session_record.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_relay_test {
namespace {

namespace asio = boost::asio;
using protocol::CapabilityCode;
using testing::DecodedFrame;

protocol::Frame frame_of(const protocol::GuildMessage& message) {
  return protocol::Frame{protocol::message_type(message),
                         protocol::SharedBytes::copy_of(protocol::encode_guild_message(message, 65535)->payload)};
}

struct GuildRelayTest : ::testing::Test {
  DeliveryHarness harness;
  std::shared_ptr<FakeRemoteDirectory> remote = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> links = std::make_shared<RecordingLinkEgress>();
  std::shared_ptr<UserEgress> egress;
  std::shared_ptr<SetOnceWeak<UserEgress>> egress_cell = std::make_shared<SetOnceWeak<UserEgress>>();
  std::shared_ptr<GuildService> guild;
  std::shared_ptr<GuildPeerLink> link;
  std::shared_ptr<PeerCloseSignal> close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);

  explicit GuildRelayTest(std::vector<CapabilityCode> capabilities = {CapabilityCode::Chat, CapabilityCode::Im,
                                                                      CapabilityCode::Browse}) {
    egress = std::make_shared<UserEgress>(harness.registry, remote, 65535);
    egress->install_link_egress(links);
    egress_cell->set(egress);
    GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
    parts.user_offline_texts = {"user ", " is not online"};
    parts.max_payload = 2048;
    parts.sessions = harness.registry;
    parts.directory = remote;
    parts.egress = egress_cell;
    guild = std::make_shared<GuildService>(std::move(parts));
    testing::add_guild_test_peer(*guild, harness.io, "south.example", testing::guild_test_key());
    GuildHandshakeOutcome outcome;
    outcome.peer_key = outcome.hostname = outcome.initiator_key = "south.example";
    outcome.abbreviation = "S";
    outcome.capabilities = capabilities;
    const GuildPeerSender sender = GuildPeerSender::create();
    const std::uint64_t generation = guild->attach_peer_session(outcome, sender, close_signal).value();
    guild->presence().attach_peer("south.example", "south.example", std::string("S"), generation);
    link = std::make_shared<GuildPeerLink>(
        GuildPeerLink{"south.example", "south.example", std::string("S"), generation, capabilities, sender});
    announce("Bob");
    remote->routes[3] = link_route(3, 30, kLinkRouteUtf8);
    (void)answers(); // the attach snapshot
  }

  // A guild user of south; `named` false leaves it without a visible name here.
  void announce(std::string nick, bool named = true, std::uint32_t flags = 0) {
    (void)guild->presence().upsert_peer_user(
        "south.example", link->generation,
        protocol::GuildUserAnnounce{"south.example", std::move(nick), 1, protocol::GuildUserLevel::User, 9, 2, "c",
                                    flags},
        false, [named](std::string_view) { return !named; });
  }
  void receive(const protocol::GuildMessage& message) { receive(frame_of(message)); }
  void receive(protocol::Frame frame) {
    auto done = asio::co_spawn(harness.io, handle_guild_peer_frame(guild, link, std::move(frame)), asio::use_future);
    harness.io.restart();
    harness.io.run();
    EXPECT_FALSE(done.get());
  }
  std::vector<std::string> answers() {
    std::vector<std::string> lines = testing::queued_lines(link->sender);
    const std::lock_guard lock(link->sender.queue()->mutex);
    link->sender.queue()->frames.clear();
    return lines;
  }
};

TEST_F(GuildRelayTest, APrivateMessageReachesItsRecipientOrIsAnswered) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal ignoring = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  TestTerminal closed = harness.connect({.name = "otto", .mode_mask = kModeMsgBit});
  TestTerminal hidden = harness.connect({.name = "mod", .level = UserLevel::Moderator});
  SessionRegistryTestAccess::edit(harness.reg(), hidden.handle,
                                  [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
  TestTerminal cp932 = harness.connect({.name = "kumi"}, {.text_encoding = 0});
  NetworkUserView dave = remote_entry("dave", 30, 3);
  remote->add(dave);
  announce("Nameless", false);
  announce("Ωmega\xF0\x9F\x98\x80");

  struct Case {
    const char* what;
    std::string from, to, text;
    std::vector<std::string> answers;
    const TestTerminal* recipient; // what it receives
    std::vector<DecodedFrame> received;
  };
  const std::vector<Case> cases = {
      {"a local user", "Bob", "alice", " hi there", {}, &alice, {{205, "Bob  hi there"}}},
      {"nobody of that name", "Bob", "nobody", "hi", {"9031 north.example Bob nobody 1"}, nullptr, {}},
      {"a user who ignores the sender", "Bob", "ivy", "hi", {"9031 north.example Bob ivy 2"}, &ignoring, {}},
      {"a user who refuses private messages", "Bob", "otto", "hi", {}, &closed, {}},
      {"a hidden moderator", "Bob", "mod", "hi", {"9031 north.example Bob mod 1"}, &hidden, {}},
      {"only white space", "Bob", "alice", "   ", {}, &alice, {}},
      {"a sender without a visible name", "Nameless", "alice", "hi", {"9031 north.example Nameless alice 11"}, &alice,
       {}},
      {"a name the recipient's encoding cannot write", "Ωmega\xF0\x9F\x98\x80", "kumi", "hi",
       {"9031 north.example Ωmega\xF0\x9F\x98\x80 kumi 7"}, &cp932, {}},
  };
  for (const Case& c : cases) {
    receive(protocol::GuildPrivateMessage{"south.example", c.from, c.to, c.text});
    EXPECT_EQ(answers(), c.answers) << c.what;
    if (c.recipient != nullptr) {
      EXPECT_EQ(c.recipient->take_frames(), c.received) << c.what;
    }
  }

  // Behind a link the sender goes by its qualified name.
  receive(protocol::GuildPrivateMessage{"south.example", "Bob", "dave", "hello"});
  EXPECT_TRUE(answers().empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].nick, "dave");
  EXPECT_EQ(links->sent[0].type, 205);
  EXPECT_EQ(links->sent[0].payload, "Bob(S) hello");
}

TEST_F(GuildRelayTest, AFailureReportTellsTheLocalSenderUnlessItWasQuiet) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal withholding = harness.connect({.name = "wendy", .mode_mask = kModeErrorBit});
  const protocol::GuildMessage failure = protocol::GuildPrivateMessageFailure{"south.example", "alice", "Bob", 1};

  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "psst", true));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9030 north.example alice Bob psst"}));
  receive(failure);
  EXPECT_TRUE(alice.take_frames().empty()) << "the quiet message's report is absorbed";
  receive(failure);
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  // A later message without quiet forgets the pair.
  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "one", true));
  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "two", false));
  (void)answers();
  receive(failure);
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  receive(protocol::GuildPrivateMessageFailure{"south.example", "wendy", "Bob", 2});
  EXPECT_TRUE(withholding.take_frames().empty());
  receive(protocol::GuildPrivateMessageFailure{"south.example", "nobody", "Bob", 1});
  EXPECT_TRUE(answers().empty()) << "a report is never answered";
  EXPECT_TRUE(links->sent.empty());
}

TEST_F(GuildRelayTest, RelayedMessagesAreCheckedAndReportedBack) {
  struct Case {
    const char* what;
    std::uint16_t type;
    std::string body;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"a type the guild does not relay, a nick first", 402, "carol hello", {"9081 north.example 402 Bob carol 8"}},
      {"a type the guild does not relay, no nick", 402, "\"x", {"9007 9080 6"}},
      {"a kind the session did not agree on", 626, "carol", {"9007 9080 8"}},
      {"a body out of form", 430, "carol", {"9007 9080 6"}},
      {"a ping to nobody", 751, "carol", {"9081 north.example 751 Bob carol 1"}},
      {"an invite, not delivered yet", 430, "carol #x", {"9081 north.example 430 Bob carol 3"}},
  };
  for (const Case& c : cases) {
    // Raw frames: the encoder would refuse the bodies out of form.
    receive(protocol::Frame{9080, protocol::SharedBytes::copy_of("south.example " + std::to_string(c.type) +
                                                                 " Bob 0 0 " + c.body)});
    EXPECT_EQ(answers(), c.answers) << c.what;
  }
}

TEST_F(GuildRelayTest, PingsPongsAndPortErrorsReachTheirTargetOrAreReportedBack) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal ignoring = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  TestTerminal cp932 = harness.connect({.name = "kumi"}, {.text_encoding = 0});
  remote->add(remote_entry("dave", 30, 3));
  announce("Nameless", false);
  announce("Ωmega\xF0\x9F\x98\x80");
  harness.io.restart();
  harness.io.poll();

  struct Case {
    const char* what;
    std::uint16_t type;
    std::string from, body;
    std::vector<std::string> answers;
    const TestTerminal* target;
    std::vector<DecodedFrame> received;
  };
  const std::vector<Case> cases = {
      {"a ping", 751, "Bob", "alice", {}, &alice, {{751, "Bob"}}},
      {"a pong with its rest", 752, "Bob", "alice 12 34", {}, &alice, {{752, "Bob 12 34"}}},
      {"a ping from a sender the target ignores", 751, "Bob", "ivy", {"9081 north.example 751 Bob ivy 2"},
       &ignoring, {}},
      {"a pong from that sender", 752, "Bob", "ivy", {}, &ignoring, {{752, "Bob"}}},
      {"a sender without a visible name", 751, "Nameless", "alice", {"9081 north.example 751 Nameless alice 11"},
       &alice, {}},
      {"a name the target's encoding cannot write", 752, "Ωmega\xF0\x9F\x98\x80", "kumi",
       {"9081 north.example 752 Ωmega\xF0\x9F\x98\x80 kumi 7"}, &cp932, {}},
  };
  for (const Case& c : cases) {
    receive(protocol::GuildRelayedMessage{"south.example", c.type, c.from, 0, 0, c.body});
    EXPECT_EQ(answers(), c.answers) << c.what;
    EXPECT_EQ(c.target->take_frames(), c.received) << c.what;
  }

  // Behind a link the sender goes by its qualified name.
  receive(protocol::GuildRelayedMessage{"south.example", 751, "Bob", 0, 0, "dave"});
  EXPECT_TRUE(answers().empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 751);
  EXPECT_EQ(links->sent[0].payload, "Bob(S)");
}

TEST_F(GuildRelayTest, ARelayFailureReachesTheRequesterInItsForm) {
  TestTerminal alice = harness.connect({.name = "alice"});
  remote->add(remote_entry("dave", 30, 3));
  receive(protocol::GuildRelayFailure{"south.example", 640, "alice", "Bob", 16});
  const std::vector<DecodedFrame> browse = alice.take_frames();
  ASSERT_EQ(browse.size(), 1u);
  EXPECT_EQ(browse[0].type, 642);
  EXPECT_TRUE(browse[0].payload.starts_with("Bob \"")) << browse[0].payload;
  EXPECT_NE(browse[0].payload, "Bob \"user Bob is not online\"");

  receive(protocol::GuildRelayFailure{"south.example", 641, "alice", "Bob", 1});
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{642, "Bob \"user Bob is not online\""}}));
  receive(protocol::GuildRelayFailure{"south.example", 751, "alice", "Bob", 1});
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  // Only a direct browse is reported to a sender behind a link, by the qualified name.
  receive(protocol::GuildRelayFailure{"south.example", 751, "dave", "Bob", 1});
  EXPECT_TRUE(links->sent.empty());
  receive(protocol::GuildRelayFailure{"south.example", 640, "dave", "Bob", 1});
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].payload, "Bob(S) \"user Bob(S) is not online\"");

  receive(protocol::Frame{9081, protocol::SharedBytes::copy_of("south.example 999 alice Bob 1")});
  EXPECT_EQ(answers(), (std::vector<std::string>{"9007 9081 8"}));
}

TEST_F(GuildRelayTest, LocalMessagesToGuildUsersGoToTheirPeer) {
  announce("Cloaked", true, 1);
  struct Case {
    const char* what;
    std::function<bool()> send;
    bool queued;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a private message", [&] { return guild->relay_private_message("alice", "bob", "hi", false); }, true,
       {"9030 north.example alice Bob hi"}},
      {"by the qualified name", [&] { return guild->relay_private_message("alice", "bob(S)", "hi", false); }, true,
       {"9030 north.example alice Bob hi"}},
      {"from a guild user back over a link",
       [&] { return guild->relay_private_message("Bob(S)", "Bob", "hi", false); }, false, {}},
      {"to nobody of the guild", [&] { return guild->relay_private_message("alice", "nobody", "hi", false); }, false,
       {}},
      {"a ping", [&] { return guild->relay_to_guild_user("alice", "bob", 751, std::nullopt); }, true,
       {"9080 north.example 751 alice 0 0 Bob"}},
      {"a pong with its rest", [&] { return guild->relay_message("alice", "bob", 752, "12 34"); }, true,
       {"9080 north.example 752 alice 0 0 Bob 12 34"}},
      {"a transfer message the session did not agree on",
       [&] { return guild->relay_message("alice", "bob", 626, "x"); }, false, {}},
      {"a type that is not relayed", [&] { return guild->relay_message("alice", "bob", 205, "x"); }, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), c.queued) << c.what;
    EXPECT_EQ(answers(), c.sent) << c.what;
  }
  const std::vector<GuildListedUser> listed = guild->collect_guild_listed_users();
  ASSERT_EQ(listed.size(), 1u) << "the cloaked user is not listed";
  EXPECT_EQ(listed[0].name, "Bob");
  EXPECT_EQ(listed[0].server, "south.example");
  EXPECT_EQ(listed[0].shared_files, 9u);

  // A peer whose budget refuses the message is asked to close.
  link->sender.queue()->queued_bytes.store(kGuildPeerByteLimit);
  EXPECT_FALSE(guild->relay_private_message("alice", "Bob", "hi", false));
  EXPECT_EQ(close_signal->get(), (PeerCloseRequest{protocol::GuildCloseReason::named(
                                                       protocol::GuildCloseKind::ResourceLimit),
                                                   "send-queue-overflow"}));
}

} // namespace
} // namespace kestrum::guild_relay_test
