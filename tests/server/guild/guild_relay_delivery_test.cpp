// Private and relayed messages between guild users and the users of this server, both
// ways: what a peer's 9030, 9031, 9080 and 9081 deliver here and answer, and what local
// users' messages to guild users put on the peer's queue.

#include "guild/guild_relay_delivery.hpp"

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "delivery/transfers/guild_transfer_bridge.hpp"
#include "delivery/msgserv/msgserv_relay.hpp"
#include "delivery/msgserv/msgserv_store.hpp"
#include "delivery/egress/return_routes.hpp"
#include "guild/guild_peer_dispatch.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "registry/session_record.hpp"
#include "runtime/session_runtime.hpp"
#include "server/delivery/delivery_fixture.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::guild_relay_test {
namespace {

namespace asio = boost::asio;
using protocol::CapabilityCode;
using testing::DecodedFrame;

using testing::frame_of;

// Sets up this server with a guild service, an attached peer south.example and its guild user Bob,
// known here also as Bob(S). Tests feed frames in with receive, read the peer's side with answers,
// local users through their terminals, and traffic to classic links through links->sent.
struct GuildRelayTest : ::testing::Test {
  DeliveryHarness harness;
  std::shared_ptr<FakeRemoteDirectory> remote = std::make_shared<FakeRemoteDirectory>();
  std::shared_ptr<RecordingLinkEgress> links = std::make_shared<RecordingLinkEgress>();
  // The fixture owns the delivery service and the guild gets at it through the cell below.
  // Resetting this pointer is how a test makes the service disappear.
  std::shared_ptr<UserEgress> egress;
  std::shared_ptr<SetOnceWeak<UserEgress>> egress_cell = std::make_shared<SetOnceWeak<UserEgress>>();
  std::shared_ptr<GuildService> guild;
  std::shared_ptr<GuildPeerLink> link;
  std::shared_ptr<PeerCloseSignal> close_signal = std::make_shared<PeerCloseSignal>(std::nullopt);

  // The default set leaves out Xfer, so transfer messages are refused in tests on this fixture.
  // GuildXferRelayTest adds it.
  explicit GuildRelayTest(std::vector<CapabilityCode> capabilities = {CapabilityCode::Chat, CapabilityCode::Im,
                                                                      CapabilityCode::Browse}) {
    egress = std::make_shared<UserEgress>(harness.registry, remote, 65535);
    egress->install_link_egress(links);
    // The cell is filled before the guild service is built, so the service can deliver from its
    // first frame on.
    egress_cell->set(egress);
    GuildServiceParts parts = testing::guild_test_parts(std::make_shared<testing::GuildTestClock>());
    parts.language = ProtocolLanguage::English;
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
    // Presence is attached under the generation that the session was given. The announce helper
    // passes the same number from the link, so the users it adds belong to this session.
    guild->presence().attach_peer("south.example", "south.example", std::string("S"), generation);
    // The link holds the same sender as the attached session, so replies from the dispatch and
    // messages from local users end up on one queue, which answers() reads.
    link = std::make_shared<GuildPeerLink>(
        GuildPeerLink{"south.example", "south.example", std::string("S"), generation, capabilities, sender});
    announce("Bob");
    // The route by which dave, added in the tests with the same 30 and 3, is reached. What goes to
    // him shows up in links->sent.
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
  // Runs one frame through the peer dispatch to its end, so its effects can be checked as soon as
  // this returns. The context is restarted first because a context that ran out of work stays
  // stopped: run would return at once and done.get() would wait for ever. The handler must yield
  // an empty result even for frames it refuses.
  void receive(protocol::Frame frame) {
    auto done = asio::co_spawn(harness.io, handle_guild_peer_frame(guild, link, std::move(frame)), asio::use_future);
    harness.io.restart();
    harness.io.run();
    EXPECT_FALSE(done.get());
  }
  // Empties the peer's queue. A test that leaves lines unread would find them in its next check.
  std::vector<std::string> answers() { return testing::take_queued_lines(link->sender); }
};

TEST_F(GuildRelayTest, APrivateMessageReachesItsRecipientOrIsAnswered) {
  TestTerminal alice = harness.connect({.name = "alice"});
  // The ignore entry is "bob" and the sender is Bob, so this also covers that ignoring does not
  // depend on case.
  TestTerminal ignoring = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  TestTerminal closed = harness.connect({.name = "otto", .mode_mask = protocol::kUserModeMsg});
  TestTerminal hidden = harness.connect({.name = "mod", .level = UserLevel::Moderator});
  // Hides the moderator after the login. A message to it must be answered just as one to a name
  // that does not exist, with code 1, so the answer does not reveal that it is there.
  SessionRegistryTestAccess::edit(harness.reg(), hidden.handle,
                                  [](SessionEntry& entry) { entry.record->identity.cloaked = true; });
  TestTerminal cp932 = harness.connect({.name = "kumi"}, {.text_encoding = 0});
  NetworkUserView dave = remote_entry("dave", 30, 3);
  remote->add(dave);
  announce("Nameless", false);
  // The emoji at the end is what kumi's encoding has no character for.
  announce("Ωmega\xF0\x9F\x98\x80");

  struct Case {
    const char* what;
    std::string from, to, text;
    std::vector<std::string> answers;
    // Null where there is no terminal to look at; otherwise the terminal is read even if nothing
    // is expected, to catch a message delivered in spite of a refusal.
    const TestTerminal* recipient; // what it receives
    std::vector<DecodedFrame> received;
  };
  // The text is passed on as it came: " hi there" gives "Bob  hi there", one space as separator
  // and one from the text. Not every undelivered message is answered: the user who refuses private
  // messages and the text of white space produce neither a frame nor a report. The reported codes
  // are 1 for no such user, 2 for ignored, 7 for the encoding and 11 for a sender without a
  // visible name.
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
  // The one entry also proves that none of the cases above leaked to a link.
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].nick, "dave");
  EXPECT_EQ(links->sent[0].type, 205);
  // The qualified name is the nick with the peer's abbreviation, S, in brackets. Local users saw
  // plain "Bob" above, but a linked server is given the form that cannot be taken for a user of
  // its own.
  EXPECT_EQ(links->sent[0].payload, "Bob(S) hello");
}

TEST_F(GuildRelayTest, APrivateMessageWithoutADeliveryServiceIsAnsweredAndLogged) {
  TestTerminal alice = harness.connect({.name = "alice"});
  // Alice is still connected, so the report below comes from the lost service and not from a
  // missing user.
  egress.reset(); // the delivery service has ended
  testing::CapturedLines lines;
  receive(protocol::GuildPrivateMessage{"south.example", "Bob", "alice", "hi"});
  // The sender's server gets the ordinary code 1; the real cause appears in the log line alone.
  EXPECT_EQ(answers(), std::vector<std::string>{"9031 north.example Bob alice 1"});
  EXPECT_TRUE(alice.take_frames().empty());
  EXPECT_EQ(lines.without_line_ends(), std::vector<std::string>{"KESTRUM_GUILD_DEGRADED error_id=im-target"});
}

TEST_F(GuildRelayTest, AFailureReportTellsTheLocalSenderUnlessItWasQuiet) {
  TestTerminal alice = harness.connect({.name = "alice"});
  // Wendy's mode mask switches off error messages, so a failure report for her must end without a
  // frame.
  TestTerminal withholding =
      harness.connect({.name = "wendy", .mode_mask = protocol::kUserModeError});
  const protocol::GuildMessage failure = protocol::GuildPrivateMessageFailure{"south.example", "alice", "Bob", 1};

  // The last argument is quiet. It makes the service remember the pair alice and Bob, so that a
  // failure report for it can be swallowed.
  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "psst", true));
  EXPECT_EQ(answers(), (std::vector<std::string>{"9030 north.example alice Bob psst"}));
  receive(failure);
  EXPECT_TRUE(alice.take_frames().empty()) << "the quiet message's report is absorbed";
  // The same report again is shown, because the first one used up the remembered pair.
  receive(failure);
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  // A later message without quiet forgets the pair.
  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "one", true));
  // This ordinary message clears what the quiet one left behind. Otherwise the next report would
  // be swallowed and alice would not learn that "two" failed.
  ASSERT_TRUE(guild->relay_private_message("alice", "Bob", "two", false));
  (void)answers();
  receive(failure);
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  receive(protocol::GuildPrivateMessageFailure{"south.example", "wendy", "Bob", 2});
  EXPECT_TRUE(withholding.take_frames().empty());
  receive(protocol::GuildPrivateMessageFailure{"south.example", "nobody", "Bob", 1});
  // Answering a report with another report could send two servers into an endless exchange.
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
  // Two forms of refusal are told apart. If a target nick can be read and the failure concerns the
  // message, the peer gets 9081 with type, sender, target and code. If the body cannot be read, or
  // the session did not agree on the kind, it gets 9007 naming the frame type 9080: code 6 for the
  // form, 8 for the kind. So 402 with "carol hello" is reported as 9081, but 402 with an opening
  // quote and no nick as 9007.
  const std::vector<Case> cases = {
      {"a type the guild does not relay, a nick first", 402, "carol hello", {"9081 north.example 402 Bob carol 8"}},
      {"a type the guild does not relay, no nick", 402, "\"x", {"9007 9080 6"}},
      {"a kind the session did not agree on", 626, "carol", {"9007 9080 8"}},
      {"a body out of form", 430, "carol", {"9007 9080 6"}},
      {"a ping to nobody", 751, "carol", {"9081 north.example 751 Bob carol 1"}},
      {"an invite while no channel services run", 430, "carol #x", {"9081 north.example 430 Bob carol 3"}},
  };
  for (const Case& c : cases) {
    // Raw frames: the encoder would refuse the bodies out of form.
    receive(protocol::Frame{9080, protocol::SharedBytes::copy_of("south.example " + std::to_string(c.type) +
                                                                 " Bob 0 0 " + c.body)});
    // No carol is logged in here. The ping reaches the lookup and fails there with code 1, while
    // the two bodies starting with her name under 402 and 626 are refused before it matters.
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
  // Runs the handlers left ready by the setup, without waiting for more, so the table starts from
  // a settled state. The restart is needed because earlier receive calls, or a finished run, leave
  // the context stopped.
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
  // The first word of the body is the target and is replaced by the sender: "alice 12 34" from Bob
  // arrives as "Bob 12 34". Ignoring works on pings but not on pongs: a pong from Bob still
  // reaches ivy, while his ping is reported back with code 2.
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
    // Read after each case so that a frame delivered against expectation cannot hide in the next
    // one.
    EXPECT_EQ(c.target->take_frames(), c.received) << c.what;
  }

  // Behind a link the sender goes by its qualified name.
  receive(protocol::GuildRelayedMessage{"south.example", 751, "Bob", 0, 0, "dave"});
  EXPECT_TRUE(answers().empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 751);
  // A ping has no rest, so the payload is the sender's name alone. The target travels beside it
  // and not in the payload.
  EXPECT_EQ(links->sent[0].payload, "Bob(S)");
}

// The same guild with a peer that agreed on transfers too.
struct GuildXferRelayTest : GuildRelayTest {
  // The set goes to the base fixture, which uses it both for the handshake outcome and for the
  // link. The two must agree, since incoming frames and outgoing messages are checked against the
  // session's capabilities.
  GuildXferRelayTest()
      : GuildRelayTest({CapabilityCode::Chat, CapabilityCode::Im, CapabilityCode::Browse, CapabilityCode::Xfer}) {}
};

TEST_F(GuildXferRelayTest, QueueLimitReportsReachTheRequesterOrAreReportedBack) {
  TestTerminal alice = harness.connect({.name = "alice"});
  TestTerminal kumi = harness.connect({.name = "kumi"}, {.text_encoding = 0});
  // carol asked Bob from her second terminal: only that one hears of the full queue.
  TestTerminal carol_one = harness.connect({.name = "carol", .account = test_account(2)});
  // Same nick and same account as the first terminal, so the nick alone does not say which of the
  // two should hear a report.
  TestTerminal carol_two = harness.connect({.name = "carol", .account = test_account(2)});
  // Notes that carol's second terminal asked Bob for song.mp3. The report further down matches on
  // requester, uploader and file, and goes to that terminal.
  record_return_route(*egress, "carol", LocalReturnRoute{carol_two.handle}, "Bob", "song.mp3");
  remote->add(remote_entry("dave", 30, 3));
  announce("Nameless", false);

  struct Case {
    const char* what;
    std::string from, body;
    std::vector<std::string> answers;
    const TestTerminal* target;
    std::vector<DecodedFrame> received;
  };
  // The peer sends 619 with the requester, the file and perhaps a limit; the local user gets 620
  // with the sender, the file, a 0 and the limit. "alice "a b.mp3" 5" becomes "Bob "a b.mp3" 0 5",
  // and a missing limit is written as 0. With kumi it is the file name and not the sender that
  // cannot be encoded, which gives the same code 7.
  const std::vector<Case> cases = {
      {"a report with the queue limit", "Bob", "alice \"a b.mp3\" 5", {}, &alice, {{620, "Bob \"a b.mp3\" 0 5"}}},
      {"one without", "Bob", "alice \"a.mp3\"", {}, &alice, {{620, "Bob \"a.mp3\" 0 0"}}},
      {"to the terminal that asked", "Bob", "carol \"song.mp3\"", {}, &carol_two, {{620, "Bob \"song.mp3\" 0 0"}}},
      {"a file the requester's encoding cannot write", "Bob", "kumi \"\xF0\x9F\x98\x80.mp3\"",
       {"9081 north.example 619 Bob kumi 7"}, &kumi, {}},
      {"a sender without a visible name", "Nameless", "alice \"a.mp3\"", {"9081 north.example 619 Nameless alice 11"},
       &alice, {}},
      {"nobody of that name", "Bob", "nobody \"a.mp3\"", {"9081 north.example 619 Bob nobody 1"}, &alice, {}},
  };
  for (const Case& c : cases) {
    receive(protocol::GuildRelayedMessage{"south.example", 619, c.from, 0, 0, c.body});
    EXPECT_EQ(answers(), c.answers) << c.what;
    EXPECT_EQ(c.target->take_frames(), c.received) << c.what;
  }
  // The first terminal must have received nothing over the whole table, not just in carol's case.
  EXPECT_TRUE(carol_one.take_frames().empty());

  // Behind a link the report goes on over the requester's link, under the qualified name.
  receive(protocol::GuildRelayedMessage{"south.example", 619, "Bob", 0, 0, "dave \"a.mp3\" 5"});
  EXPECT_TRUE(answers().empty());
  ASSERT_EQ(links->sent.size(), 1u);
  // Unlike a private message to a linked user, this frame names no recipient beside the payload.
  // The requester stays in the payload instead, and the type remains 619 where a local user would
  // get 620.
  EXPECT_FALSE(links->sent[0].nick);
  EXPECT_EQ(links->sent[0].type, 619);
  EXPECT_EQ(links->sent[0].payload, "Bob(S) dave \"a.mp3\" 5");
}

TEST_F(GuildRelayTest, DirectBrowsesReachTheirTargetOrAreReportedBack) {
  // Sent as the address of the browsing user in every case. It shows up in the expected frames
  // when the target has to be told where to connect.
  constexpr std::uint32_t kAddress = 16909060;
  TestTerminal alice = harness.connect({.name = "alice"});
  // Fern and wall both have data port 0, which marks them as firewalled. They differ in that wall
  // also has an advertised address, and that decides the refusal below.
  TestTerminal fern = harness.connect({.name = "fern", .data_port = 0});
  TestTerminal wall = harness.connect({.name = "wall", .data_port = 0, .advertised = Ipv4Octets{8, 8, 8, 8}});
  TestTerminal ignoring = harness.connect({.name = "ivy"}, {.ignored = {"bob"}});
  TestTerminal cp932 = harness.connect({.name = "kumi"}, {.text_encoding = 0});
  remote->add(remote_entry("dave", 30, 3));
  announce("Nameless", false);
  announce("\xF0\x9F\x98\x80x");

  struct Case {
    const char* what;
    std::uint16_t type;
    std::string from;
    std::uint16_t port; // the sender's; its address is kAddress
    std::string body;
    std::vector<std::string> answers;
    const TestTerminal* target;
    std::vector<DecodedFrame> received;
  };
  // A 640 to a target with a data port carries just the sender's name; a firewalled target also
  // gets address and port, as in "Bob 16909060 6699", so that it can connect out. A 641 carries
  // both in any case, even with port 0. Two firewalled users cannot reach each other, so Bob with
  // port 0 and wall give code 16, but fern, who has no known address, is still sent the request.
  const std::vector<Case> cases = {
      {"a request to a target with a data port", 640, "Bob", 6699, "alice", {}, &alice, {{640, "Bob"}}},
      {"a request to a firewalled target", 640, "Bob", 6699, "fern", {}, &fern, {{640, "Bob 16909060 6699"}}},
      {"an accept", 641, "Bob", 0, "alice", {}, &alice, {{641, "Bob 16909060 0"}}},
      {"a firewalled sender and a target with no address", 640, "Bob", 0, "fern", {}, &fern,
       {{640, "Bob 16909060 0"}}},
      {"two firewalled users", 640, "Bob", 0, "wall", {"9081 north.example 640 Bob wall 16"}, &wall, {}},
      {"a target that ignores the sender", 640, "Bob", 6699, "ivy", {"9081 north.example 640 Bob ivy 2"},
       &ignoring, {}},
      {"a sender without a visible name", 640, "Nameless", 6699, "alice", {"9081 north.example 640 Nameless alice 11"},
       &alice, {}},
      {"a name the target's encoding cannot write", 641, "\xF0\x9F\x98\x80x", 6699, "kumi",
       {"9081 north.example 641 \xF0\x9F\x98\x80x kumi 7"}, &cp932, {}},
      {"nobody of that name", 640, "Bob", 6699, "nobody", {"9081 north.example 640 Bob nobody 1"}, &alice, {}},
  };
  for (const Case& c : cases) {
    receive(protocol::GuildRelayedMessage{"south.example", c.type, c.from, kAddress, c.port, c.body});
    // A delivered request is not confirmed to the peer. Silence here means that it was passed on.
    EXPECT_EQ(answers(), c.answers) << c.what;
    EXPECT_EQ(c.target->take_frames(), c.received) << c.what;
  }

  // Behind a link the browse goes over the target's link, under the qualified name.
  receive(protocol::GuildRelayedMessage{"south.example", 640, "Bob", kAddress, 0, "dave"});
  EXPECT_TRUE(answers().empty());
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, 640);
  // The address and port are dropped on the way to a link, even for this sender with port 0. The
  // payload holds the qualified sender and the target.
  EXPECT_EQ(links->sent[0].payload, "Bob(S) dave");
}

// Answers every request with `result` and records what it is handed.
class FakeTransferProvider final : public GuildTransferProvider {
public:
  // Set by the test before a request arrives, since the provider returns whatever stands here at
  // that moment.
  GuildTransferResult result{};
  std::vector<GuildTransferRequest> requests;
  std::vector<GuildTransferAnswer> answers;

  // The returned result decides what the guild service answers the peer.
  asio::awaitable<GuildTransferResult> deliver_guild_transfer_request(GuildTransferRequest request) override {
    requests.push_back(std::move(request));
    co_return result;
  }
  // Returns nothing to the caller, in keeping with the rule that an uploader's answer is not
  // answered in turn.
  asio::awaitable<void> deliver_guild_transfer_answer(GuildTransferAnswer answer) override {
    answers.push_back(std::move(answer));
    co_return;
  }
};

TEST_F(GuildXferRelayTest, TransferRequestsGoToTheProviderAndAreAnsweredByTheirResult) {
  const protocol::GuildMessage download = protocol::GuildDownloadRequest{"south.example", "Bob", "alice", "a.mp3"};
  receive(download);
  // Without a provider the request is still answered, with code 3, so the downloader's side is not
  // left waiting.
  EXPECT_EQ(answers(), (std::vector<std::string>{"9065 north.example Bob 3 alice \"a.mp3\""}))
      << "no provider";
  auto provider = std::make_shared<FakeTransferProvider>();
  ASSERT_TRUE(guild->install_transfer_provider(provider));

  struct Case {
    GuildTransferResult result;
    std::vector<std::string> answers;
  };
  // Status 0 means the request was passed on and the peer hears nothing yet. Status 1 is answered
  // with 9063. Status 2 is answered with 9065 carrying the second number, here 15, as its code.
  const std::vector<Case> cases = {
      {{0, 0}, {}},
      {{1, 0}, {"9063 north.example Bob alice \"a.mp3\""}},
      {{2, 15}, {"9065 north.example Bob 15 alice \"a.mp3\""}},
  };
  for (const Case& c : cases) {
    provider->result = c.result;
    receive(download);
    EXPECT_EQ(answers(), c.answers) << int{c.result.status};
  }
  // One request for each case. The first attempt was made before the provider was installed and is
  // not among them.
  ASSERT_EQ(provider->requests.size(), 3u);
  // Refers into the provider's vector, so it must not be read after the next request is received,
  // which may move the elements.
  const GuildTransferRequest& plain = provider->requests.front();
  // The last two are the announced nick and the qualified one. The first two are equal because the
  // fixture uses south.example for all of the peer's names.
  EXPECT_EQ(plain.presentation, (std::array<std::string, 4>{"south.example", "south.example", "Bob", "Bob(S)"}));
  EXPECT_EQ(plain.requester_nick, "Bob");
  EXPECT_EQ(plain.requester_link_nick, "Bob(S)");
  EXPECT_EQ(plain.requester_speed, 2) << "the announced speed";
  EXPECT_EQ(plain.uploader_nick, "alice");
  EXPECT_FALSE(plain.push);

  // Resets the result, which the last case left at a refusal.
  provider->result = {1, 0};
  receive(protocol::GuildFirewalledDownloadAck{"south.example", "alice", {"Bob", 16909060, 0, "b.mp3", "abc", 4}});
  EXPECT_EQ(answers(), (std::vector<std::string>{"9063 north.example Bob alice \"b.mp3\""}));
  // This reference stays valid to the end of the test, because the messages below are added to the
  // provider's answers and not to its requests.
  const GuildTransferRequest& push = provider->requests.back();
  ASSERT_TRUE(push.push);
  EXPECT_EQ(push.push->checksum, "abc");
  EXPECT_EQ(push.push->ip, 16909060u);
  // A push request brings its own speed, 4, and that is used in place of the 2 that Bob was
  // announced with.
  EXPECT_EQ(push.requester_speed, 4);
  EXPECT_EQ(push.filename, "b.mp3");

  // The uploader's answers go to the provider, never back to the peer.
  using Kind = GuildTransferAnswerKind;
  // Go by the kinds checked below, not by the message names: GuildDownloadAck is handed on as
  // Accepted, GuildFirewalledDownloadRequest as AcceptFailed, GuildUploadAccepted as GetError and
  // GuildUploadFailed as Refused with its code. The local user alice is the downloader in these
  // answers and the guild user the uploader.
  receive(protocol::GuildDownloadAck{"south.example", "alice", {"Bob", 16909060, 6699, "a.mp3", "abc", 3}});
  receive(protocol::GuildFirewalledDownloadRequest{"south.example", "alice", "Bob", "a.mp3"});
  receive(protocol::GuildUploadAccepted{"south.example", "alice", "Bob", "a.mp3"});
  receive(protocol::GuildUploadFailed{"south.example", "alice", 16, "Gone", "a.mp3"});
  EXPECT_TRUE(answers().empty());
  // Asserted before indexing, as the checks below read all four entries in the order they were
  // received.
  ASSERT_EQ(provider->answers.size(), 4u);
  const std::vector<GuildTransferAnswer>& told = provider->answers;
  EXPECT_EQ(told[0].kind, Kind::Accepted);
  EXPECT_EQ(told[0].downloader_nick, "alice");
  EXPECT_EQ(told[0].uploader_nick, "Bob");
  EXPECT_EQ(told[0].uploader_link_nick, "Bob(S)");
  EXPECT_EQ(told[0].port, 6699);
  EXPECT_EQ(told[0].checksum, "abc");
  EXPECT_EQ(told[1].kind, Kind::AcceptFailed);
  EXPECT_EQ(told[2].kind, Kind::GetError);
  EXPECT_EQ(told[3].kind, Kind::Refused);
  EXPECT_EQ(told[3].refusal, 16);
  EXPECT_EQ(told[3].uploader_nick, "Gone") << "a user who left keeps its nick as announced";
}

TEST_F(GuildXferRelayTest, LocalTransferMessagesToGuildUsersGoToTheirPeer) {
  // Looked up in lower case. The route carries the nick as announced, "Bob", and that spelling is
  // what goes out on the lines below.
  const std::optional<GuildUserRoute> route = guild->route_of("bob");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->peer, "south.example");
  EXPECT_EQ(route->relay_data, "Bob");
  EXPECT_TRUE(guild->offers_transfers(*route));
  EXPECT_FALSE(guild->route_of("nobody"));
  // The target "bob" is the name the local user typed, while the route says where the message goes
  // and under which nick. Address and speed are the same for all kinds; just the kind and the port
  // vary.
  const auto message = [&](protocol::TransferKind kind, std::uint16_t port) {
    return GuildTransferMessage{kind, *route, "alice", "bob", "a.mp3", 16909060, port, 3};
  };
  // The message has no checksum to give, so the push and the acceptance carry zeros in its place,
  // followed by the speed 3.
  const std::string zeros = " 00000000000000000000000000000000 3";
  using protocol::TransferKind;
  struct Case {
    const char* what;
    // A callable, so that the message is sent when its case runs and not while the table is being
    // built, when the lines of all cases would pile up on the queue.
    std::function<bool()> send;
    std::vector<std::string> sent;
  };
  // Mind the order of the nicks: the download request, the browse and the queue report name the
  // local sender alice first, while the push and both acceptance lines put the guild user Bob
  // first. The port 0 of the push and of the browse is sent as it is.
  const std::vector<Case> cases = {
      {"a download request", [&] { return guild->send_transfer(message(TransferKind::Download, 0)); },
       {"9060 north.example alice Bob \"a.mp3\""}},
      {"a push request", [&] { return guild->send_transfer(message(TransferKind::DownloadFirewall, 0)); },
       {"9064 north.example Bob alice 16909060 0 \"a.mp3\"" + zeros}},
      {"an acceptance", [&] { return guild->send_transfer(message(TransferKind::UploadAccepted, 6699)); },
       {"9061 north.example Bob alice 16909060 6699 \"a.mp3\"" + zeros}},
      {"a failed acceptance", [&] { return guild->send_transfer(message(TransferKind::UploadFailed, 0)); },
       {"9062 north.example Bob alice \"a.mp3\""}},
      {"a direct browse",
       [&] { return guild->relay_direct_browse(GuildBrowseMessage{0, "alice", "bob", 16909060, 0}); },
       {"9080 north.example 640 alice 16909060 0 Bob"}},
      {"a queue-limit report",
       [&] { return guild->relay_queue_limit(GuildQueueLimitMessage{*route, "alice", "bob", "a.mp3", 5}); },
       {"9080 north.example 619 alice 0 0 Bob \"a.mp3\" 5"}},
      {"from a guild user back over a link",
       [&] {
         GuildTransferMessage back = message(TransferKind::Download, 0);
         // A sender known here under a qualified name is itself a guild user who came round over a
         // link. Relaying it would send the guild its own traffic back.
         back.sender_nick = "Bob(S)";
         return guild->send_transfer(back);
       },
       {}},
  };
  for (const Case& c : cases) {
    // The call must report success exactly when a line is expected, so no case can claim to have
    // sent something without queueing it.
    EXPECT_EQ(c.send(), !c.sent.empty()) << c.what;
    EXPECT_EQ(answers(), c.sent) << c.what;
  }
}

// A get error or failed acceptance a classic link carries for a guild user goes to the
// user's peer as 9063 or as 9065 with code 3; the link side is told whether the guild
// owns the user.
TEST_F(GuildXferRelayTest, TransferFailuresFromALinkGoToTheGuildUsersPeer) {
  struct Case {
    const char* what;
    const char* target;
    std::uint16_t type;
    std::string payload;
    // True means the guild has dealt with the message and the link side need not look further. It
    // says nothing about whether a line was sent: two of the owned cases send none.
    bool owned;
    std::vector<std::string> sent;
    std::vector<std::string> logged;
  };
  // Type 206 becomes 9063 and type 609 becomes 9065 with code 3. The target is matched without
  // regard to case, and the file name must be quoted to be read: "wes unquoted.mp3" is logged and
  // dropped, yet still counts as owned. Another type is dropped without a log line.
  const std::vector<Case> cases = {
      {"a get error", "Bob(S)", 206, "wes \"first song.mp3\"", true,
       {"9063 north.example Bob wes \"first song.mp3\""}, {}},
      {"a failed acceptance", "bob(s)", 609, "wes \"\xe6\x9b\xb2.mp3\"", true,
       {"9065 north.example Bob 3 wes \"\xe6\x9b\xb2.mp3\""}, {}},
      {"a payload that does not read", "Bob(S)", 609, "wes unquoted.mp3", true, {},
       {"KESTRUM_GUILD_DEGRADED error_id=link-transfer-failure-unreadable type=609"}},
      {"another type", "Bob(S)", 205, "wes \"a.mp3\"", true, {}, {}},
      {"a user the guild does not own", "dave", 206, "wes \"a.mp3\"", false, {}, {}},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so a log line counts for the case that wrote it.
    testing::CapturedLines lines;
    EXPECT_EQ(guild->relay_transfer_failure(c.target, c.type, c.payload), c.owned) << c.what;
    EXPECT_EQ(answers(), c.sent) << c.what;
    EXPECT_EQ(lines.without_line_ends(), c.logged) << c.what;
  }
}

// Keeps what it is asked to store while `writes`.
class OfflineMessageShelf final : public MsgServStore {
public:
  bool writes = true;
  // Mutable because the store's interface is const, also for writing.
  mutable std::vector<std::string> stored;

  std::expected<std::vector<MsgServMessage>, AccountStoreError> list_messages(std::string_view /*user*/,
                                                                             bool /*unread_only*/) const override {
    return std::vector<MsgServMessage>{};
  }
  std::expected<void, AccountStoreError> mark_read(std::span<const std::int64_t> /*ids*/) const override {
    return {};
  }
  // Notes a message as "sender>recipient: body" and returns whether it was kept, which lets a test
  // check the names it was filed under.
  std::expected<bool, AccountStoreError> store_message(std::string_view recipient, std::string_view body,
                                                       std::string_view sender) const override {
    if (writes) {
      stored.push_back(std::string(sender) + ">" + std::string(recipient) + ": " + std::string(body));
    }
    return writes;
  }
};

// Records the changes handed on to the linked servers.
class MirroredChanges final : public MsgServRelayHandler {
public:
  std::vector<std::string> relayed;
  // The text begins with the wire number of the message type for this kind, as in "10502 Bob(S)
  // nobody again".
  asio::awaitable<bool> relay(MsgServKind kind, std::string nick, std::string text) override {
    relayed.push_back(std::to_string(wire(msgserv_message_type(kind))) + " " + nick + " " + text);
    co_return true;
  }
};

TEST_F(GuildRelayTest, AMessageForNobodyIsLeftAsAnOfflineMessage) {
  // The drop below holds a plain pointer to this local pool, while the guild service lives on in
  // the fixture. No message may be received once the test body has ended.
  BlockingPool pool{1};
  auto shelf = std::make_shared<OfflineMessageShelf>();
  FlagCell<bool> enabled = make_flag_cell<bool>(true);
  // Shared with the service and empty at first. Putting a hook in later takes effect without
  // installing anything again.
  auto mirror_slot = std::make_shared<HookSlot<MsgServRelayHandler>>();
  // The sender gets this answer whether or not the message was stored, because the recipient is
  // not online either way. A stored message is no reason to leave the failure report out.
  const std::string refused = "9031 north.example Bob Nobody 1";
  const auto send = [&](std::string from, std::string text) {
    receive(protocol::GuildPrivateMessage{"south.example", std::move(from), "Nobody", std::move(text)});
  };

  send("Bob", "before any store");
  EXPECT_EQ(answers(), (std::vector<std::string>{refused})) << "without offline messages it is only answered";
  ASSERT_TRUE(guild->install_offline_messages(MsgServDrop{shelf, enabled, mirror_slot, &pool}));
  // The first installation stands. A second one is refused and must not replace the working store,
  // as the next message shows.
  EXPECT_FALSE(guild->install_offline_messages(MsgServDrop{}));

  // Stored under the qualified name, for the recipient's lower-case fold; no link
  // runtime: nothing is mirrored.
  send("Bob", "see you");
  EXPECT_EQ(answers(), (std::vector<std::string>{refused}));
  // The recipient was sent as "Nobody" and is filed as "nobody", while the report to the peer
  // keeps the spelling it came with.
  EXPECT_EQ(shelf->stored, (std::vector<std::string>{"Bob(S)>nobody: see you"}));

  auto mirror = std::make_shared<MirroredChanges>();
  // From here on a stored message is also handed to the linked servers, under the same qualified
  // sender and folded recipient.
  mirror_slot->hook = mirror;
  send("Bob", "again");
  EXPECT_EQ(mirror->relayed, (std::vector<std::string>{"10502 Bob(S) nobody again"}));
  EXPECT_EQ(answers(), (std::vector<std::string>{refused}));

  // Cleared so that the check for an empty shelf covers the last two messages alone.
  shelf->stored.clear();
  send("Bob", "   ");
  // The flag is read when a message arrives, so switching it off works on a service that is
  // already running.
  enabled->store(false);
  send("Bob", "while MsgServ is off");
  EXPECT_EQ(answers(), (std::vector<std::string>{refused, refused}));
  EXPECT_TRUE(shelf->stored.empty());
  // Still the one change from "again": a message that is not stored is not mirrored either.
  EXPECT_EQ(mirror->relayed.size(), 1u);
}

TEST_F(GuildRelayTest, ARelayFailureReachesTheRequesterInItsForm) {
  TestTerminal alice = harness.connect({.name = "alice"});
  remote->add(remote_entry("dave", 30, 3));
  // Type 640 is a direct browse, so the failure comes back in the browse's own form, 642 with the
  // nick and a quoted reason, and not as a general 404.
  receive(protocol::GuildRelayFailure{"south.example", 640, "alice", "Bob", 16});
  const std::vector<DecodedFrame> browse = alice.take_frames();
  ASSERT_EQ(browse.size(), 1u);
  EXPECT_EQ(browse[0].type, 642);
  // Just the shape is fixed here, along with the fact that code 16 gives a different reason from
  // code 1. The exact wording may change without breaking this test.
  EXPECT_TRUE(browse[0].payload.starts_with("Bob \"")) << browse[0].payload;
  EXPECT_NE(browse[0].payload, "Bob \"user Bob is not online\"");

  receive(protocol::GuildRelayFailure{"south.example", 641, "alice", "Bob", 1});
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{642, "Bob \"user Bob is not online\""}}));
  // A failed ping has no error form of its own, so the same code 1 reaches alice as a plain 404
  // text.
  receive(protocol::GuildRelayFailure{"south.example", 751, "alice", "Bob", 1});
  EXPECT_EQ(alice.take_frames(), (std::vector<DecodedFrame>{{404, "user Bob is not online"}}));

  // Only a direct browse is reported to a sender behind a link, by the qualified name.
  receive(protocol::GuildRelayFailure{"south.example", 751, "dave", "Bob", 1});
  EXPECT_TRUE(links->sent.empty());
  receive(protocol::GuildRelayFailure{"south.example", 640, "dave", "Bob", 1});
  ASSERT_EQ(links->sent.size(), 1u);
  // The qualified name replaces the nick in both places, at the start and inside the quoted
  // reason, since the linked user knows Bob by that name.
  EXPECT_EQ(links->sent[0].payload, "Bob(S) \"user Bob(S) is not online\"");

  receive(protocol::Frame{9081, protocol::SharedBytes::copy_of("south.example 999 alice Bob 1")});
  // A report about an unknown type is refused as a frame, with 9007 naming 9081 and code 8. It is
  // not turned into a 9081 of its own.
  EXPECT_EQ(answers(), (std::vector<std::string>{"9007 9081 8"}));
}

TEST_F(GuildRelayTest, LocalMessagesToGuildUsersGoToTheirPeer) {
  // The last argument is the flags value, and 1 makes this user cloaked. It is there for the
  // listing near the end of the test.
  announce("Cloaked", true, 1);
  struct Case {
    const char* what;
    std::function<bool()> send;
    // Whether the call reports that it queued a line. For the calls that come from a link the
    // result has another meaning once the queue is full, as shown at the end.
    bool queued;
    std::vector<std::string> sent;
  };
  // Both "bob" and "bob(S)" lead to the announced nick "Bob" on the line. A private message or an
  // offline message from a link goes out as the same 9030 that a local user's message does. Type
  // 626 is refused here because the session lacks transfers, and 205 because private messages have
  // their own line and do not pass as relayed ones.
  const std::vector<Case> cases = {
      {"a private message", [&] { return guild->relay_private_message("alice", "bob", "hi", false); }, true,
       {"9030 north.example alice Bob hi"}},
      {"by the qualified name", [&] { return guild->relay_private_message("alice", "bob(S)", "hi", false); }, true,
       {"9030 north.example alice Bob hi"}},
      {"from a guild user back over a link",
       [&] { return guild->relay_private_message("Bob(S)", "Bob", "hi", false); }, false, {}},
      {"to nobody of the guild", [&] { return guild->relay_private_message("alice", "nobody", "hi", false); }, false,
       {}},
      {"a private message from a link",
       [&] { return guild->relay_linked_private_message("alice", "bob", "hi"); }, true,
       {"9030 north.example alice Bob hi"}},
      {"from a link to nobody of the guild",
       [&] { return guild->relay_linked_private_message("alice", "nobody", "hi"); }, false, {}},
      {"an offline message from a link",
       [&] { return guild->relay_linked_msgserv_write("alice", "bob", "see you"); }, true,
       {"9030 north.example alice Bob see you"}},
      {"an offline message from a link to nobody of the guild",
       [&] { return guild->relay_linked_msgserv_write("alice", "nobody", "hi"); }, false, {}},
      {"a ping", [&] { return guild->relay_to_guild_user("alice", "bob", 751, std::nullopt); }, true,
       {"9080 north.example 751 alice 0 0 Bob"}},
      {"a pong with its rest", [&] { return guild->relay_message("alice", "bob", 752, "12 34"); }, true,
       {"9080 north.example 752 alice 0 0 Bob 12 34"}},
      {"a transfer message the session did not agree on",
       [&] { return guild->relay_message("alice", "bob", 626, "x"); }, false, {}},
      {"a type that is not relayed", [&] { return guild->relay_message("alice", "bob", 205, "x"); }, false, {}},
      {"a transfer to a peer that did not agree on transfers",
       [&] {
         // The route is written by hand, so the refusal must come from the capability check. Both
         // calls have to return false, the offer and the attempt to send regardless of it.
         const GuildUserRoute route{"south.example", "Bob"};
         return guild->offers_transfers(route) ||
                guild->send_transfer(GuildTransferMessage{protocol::TransferKind::Download, route, "alice", "bob",
                                                          "a.mp3", 0, 0, 0});
       },
       false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), c.queued) << c.what;
    EXPECT_EQ(answers(), c.sent) << c.what;
  }
  const std::vector<GuildListedUser> listed = guild->collect_guild_listed_users();
  ASSERT_EQ(listed.size(), 1u) << "the cloaked user is not listed";
  EXPECT_EQ(listed[0].name, "Bob");
  EXPECT_EQ(listed[0].server, "south.example");
  // The 9 is the file count that the fixture's announce gives its users.
  EXPECT_EQ(listed[0].shared_files, 9u);

  // A peer whose budget refuses the message is asked to close. A link's message for a
  // guild user is still the guild's (it is not answered as one to a user who is
  // offline), and the loss is logged.
  link->sender.queue()->queued_bytes.store(kGuildPeerByteLimit);
  // A local sender is told of the loss by the false result, whereas the two calls from a link
  // below return true for the same full queue.
  EXPECT_FALSE(guild->relay_private_message("alice", "Bob", "hi", false));
  EXPECT_EQ(close_signal->get(), (PeerCloseRequest{protocol::GuildCloseReason::named(
                                                       protocol::GuildCloseKind::ResourceLimit),
                                                   "send-queue-overflow"}));
  // Started after the refusal above, so the captured lines belong to the two link messages alone.
  testing::CapturedLines lines;
  EXPECT_TRUE(guild->relay_linked_private_message("alice", "Bob", "hi"));
  EXPECT_TRUE(guild->relay_linked_msgserv_write("alice", "Bob", "hi"));
  EXPECT_EQ(lines.without_line_ends(),
            (std::vector<std::string>{"KESTRUM_GUILD_DEGRADED error_id=link-im-undeliverable",
                                      "KESTRUM_GUILD_DEGRADED error_id=link-msgserv-undeliverable"}));
}

} // namespace
} // namespace kestrum::guild_relay_test
