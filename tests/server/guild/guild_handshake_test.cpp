// The guild handshake over loopback sockets: the acceptor (as the router's guild branch
// runs it) against a scripted initiator, the initiator against a scripted acceptor, and
// both real sides against each other. Each refusal is checked for the close the other
// side receives and the line this side writes.

#include "guild/guild_handshake.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "async/race.hpp"
#include "guild/guild_inbound.hpp"
#include "guild/guild_peer_store.hpp"
#include "guild/guild_peers_load.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kestrum::race_operators;
using kestrum::race_operators::operator&&;

// Fixed for the scripted south side in both roles, in its hello as initiator and in its reply as
// acceptor.
const std::string kSouthNonce = "0123456789abcdef0123456789abcdef";
// The accepted capabilities come out with Browse before Search, so their order does not follow
// this text.
const std::string kAllFive = "chat,im,search,browse,xfer";

struct RawFrame {
  std::uint16_t type = 0;
  std::string payload;
  friend bool operator==(const RawFrame&, const RawFrame&) = default;
};

// Reads frames until the stream ends.
asio::awaitable<std::vector<RawFrame>> read_until_end(tcp::socket& socket) {
  // Returns only once the other side has closed or the read fails, so a caller waiting here also
  // proves that the connection was ended.
  std::vector<RawFrame> frames;
  for (;;) {
    std::array<unsigned char, 4> header{};
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return frames;
    }
    // Both header fields are little-endian, length first and then type: bytes 2a 23 make 0x232a,
    // which is 9002. The payload is sized to the length up front because the read below fills
    // exactly that many bytes.
    RawFrame frame{static_cast<std::uint16_t>(header[2] | (header[3] << 8)),
                   std::string(header[0] | (header[1] << 8), '\0')};
    if (!frame.payload.empty()) {
      auto [e2, m] = co_await asio::async_read(socket, asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
      // A frame cut off in its payload is dropped; the whole frames before it are still returned.
      if (e2) {
        co_return frames;
      }
    }
    frames.push_back(std::move(frame));
  }
}

// The result is dereferenced unchecked, so this is only for messages that can be encoded.
std::string line_of(const protocol::GuildMessage& message) {
  return protocol::encode_guild_message(message, 65535)->payload;
}

// The peer is registered as "south.example", so each handshake that succeeds with this hello also
// shows that the name is matched without regard to case.
protocol::GuildHello south_hello(std::uint16_t low = 1, std::uint16_t high = 1) {
  return protocol::GuildHello{low, high, "South.Example", kSouthNonce, kAllFive, "S"};
}

// What the scripted initiator does once it has read the acceptor's reply.
enum class Move { RightProof, WrongKey, GivenProof, ReflectedProof, Ping, MalformedProof, Close, HangUp };

// `move` and `given_proof` are set by the test; the other fields are filled in by `run_initiator`.
struct ScriptedInitiator {
  Move move = Move::RightProof;
  std::string given_proof;          // GivenProof
  std::string sent_proof;           // what it sent
  // Stays empty when the acceptor refuses the hello outright; the frames are then in `before` and
  // not in `after`.
  std::optional<protocol::GuildHelloReply> reply;
  std::vector<RawFrame> after;      // everything read after its move
  std::vector<RawFrame> before;     // a refusal before any reply
};

// The hello is not sent here: the acceptor has already been handed it as a frame. It is passed in
// so that the proof can be computed over the same values.
asio::awaitable<void> run_initiator(tcp::socket& socket, protocol::GuildHello hello, ScriptedInitiator& script) {
  HandshakeRead read = co_await read_handshake_message(socket, 9001, 0);
  auto* message = std::get_if<protocol::GuildMessage>(&read);
  if (message == nullptr) {
    script.before = co_await read_until_end(socket);
    if (auto* close = std::get_if<ReceivedGuildClose>(&read)) {
      // The read above has already consumed the close, so it is put back in front of whatever
      // followed. Only its code is kept, which is why expected closes are written as "5" with no
      // detail.
      script.before.insert(script.before.begin(), RawFrame{9006, std::to_string(close->reason.code())});
    }
    co_return;
  }
  script.reply = std::get<protocol::GuildHelloReply>(*message);
  // The proof covers both names, nonces, capability lists and abbreviations and the chosen
  // version, the initiator's value first in each pair. Both sides have to build it from the same
  // strings, so the values are taken as they stood in the hello and the reply.
  const protocol::HandshakeContext context{hello.srv,          script.reply->srv,  hello.nonce,
                                           script.reply->nonce, hello.capabilities, script.reply->capabilities,
                                           hello.abbr,         script.reply->abbr, script.reply->version};
  const std::string right_key(32, 'k');
  // Only the moves that send a proof set `sent_proof`; the others leave it empty and are told
  // apart in the chain below.
  switch (script.move) {
  case Move::RightProof:
    script.sent_proof = protocol::compute_guild_proof(right_key, protocol::ProofRole::Initiator, context);
    break;
  case Move::WrongKey:
    script.sent_proof = protocol::compute_guild_proof(std::string(32, 'w'), protocol::ProofRole::Initiator, context);
    break;
  case Move::GivenProof:
    // Must not be empty: an empty proof would fall through the chain below and become a hang-up.
    script.sent_proof = script.given_proof;
    break;
  case Move::ReflectedProof:
    // The right key over the right context, but made for the acceptor's role. It has to be
    // refused, or a side could be answered with its own kind of proof.
    script.sent_proof = protocol::compute_guild_proof(right_key, protocol::ProofRole::Acceptor, context);
    break;
  default:
    break;
  }
  if (!script.sent_proof.empty()) {
    const protocol::GuildMessage proof = protocol::GuildProof{script.sent_proof};
    (void)co_await write_handshake_message(socket, proof);
  } else if (script.move == Move::Ping) {
    const protocol::GuildMessage ping = protocol::GuildPing{"1"};
    (void)co_await write_handshake_message(socket, ping);
  } else if (script.move == Move::MalformedProof) {
    // A whole frame with length 3, type 0x232a (9002) and the payload "xyz", so the framing holds
    // and only the proof inside is malformed. The explicit length 4 is needed because the second
    // byte is zero and would end the string.
    std::string frame = std::string("\x03\x00\x2a\x23", 4) + "xyz";
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
  } else if (script.move == Move::Close) {
    // Code and detail both come back in the acceptor's line, as "reason=5 by=remote detail=nope".
    const protocol::GuildMessage close = protocol::GuildClose{protocol::GuildCloseReason::from_code(5), "nope"};
    (void)co_await write_handshake_message(socket, close);
  } else {
    // Closes the sending half only: the acceptor's read ends, while this side can still receive
    // anything it writes and so show that it sends no close.
    boost::system::error_code ignored;
    (void)socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // A right proof leaves the connection held: take the reply and hang up.
  if (script.move == Move::RightProof) {
    // The acceptor's proof is read on its own first, because hanging up before it arrives would
    // end the session too early to see it.
    HandshakeRead answer = co_await read_handshake_message(socket, 9003, 0);
    if (auto* m = std::get_if<protocol::GuildMessage>(&answer)) {
      script.after.push_back(RawFrame{9003, std::get<protocol::GuildProofReply>(*m).proof});
    }
    // Ends the accepted session; without it the acceptor would go on serving and the read to the
    // end below would not finish.
    boost::system::error_code ignored;
    (void)socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  auto rest = co_await read_until_end(socket);
  script.after.insert(script.after.end(), rest.begin(), rest.end());
}

// Real store, pool and sockets around a test clock. `io` is declared first and therefore destroyed
// last, after the members that may still refer to it.
struct GuildAcceptorTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  testing::AccountDatabase db;
  BlockingPool pool{2};
  testing::CapturedLines captured;

  // Each call builds a new guild, so no session or table entry is carried over, while the database
  // is shared by all guilds of one test.
  std::shared_ptr<GuildService> make_guild(std::string name = "north.example") {
    GuildServiceParts parts = testing::guild_test_parts(clock, std::move(name));
    parts.database = db.database();
    parts.pool = &pool;
    auto guild = std::make_shared<GuildService>(std::move(parts));
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key('k'));
    // The last argument registers west.example as disabled; it has the right key, so only that
    // setting can get it refused.
    testing::add_guild_test_peer(*guild, io, "west.example", testing::guild_test_key('k'), false);
    return guild;
  }

  // Takes the hello as raw text so that a malformed one can be given too. The captured lines are
  // cleared first and so belong to this handshake alone.
  void accept(std::shared_ptr<GuildService> guild, const std::string& hello, ScriptedInitiator& script) {
    captured.lines.clear();
    auto sockets = testing::loopback_socket_pair(io);
    protocol::Frame frame{9000, protocol::SharedBytes::copy_of(hello)};
    // Gives the initiator the values the acceptor will read. For a malformed hello the fallback is
    // never used in a proof, since the refusal comes before any reply.
    const protocol::GuildHello parsed = [&] {
      auto decoded = protocol::decode_guild_frame(9000, hello);
      auto* m = std::get_if<protocol::GuildMessage>(&decoded);
      return m ? std::get<protocol::GuildHello>(*m) : south_hello();
    }();
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      // Both sides have to run together, as each waits for the other's next message; awaited one
      // after the other, the acceptor would wait for a proof nobody sends.
      co_await (serve_inbound_guild_peer(guild, std::move(sockets.near), std::move(frame)) &&
                run_initiator(sockets.far, parsed, script));
    });
  }
};

TEST_F(GuildAcceptorTest, RefusesWithItsCodeAndLine) {
  // Stored as "Link.Example" and offered as "LINK.example", so the lookup among classic links has
  // to ignore case as well.
  db.exec("INSERT INTO linked_servers (hostname, port, enabled, password_ciphertext) "
          "VALUES ('Link.Example', 7777, 1, x'00')");
  struct Case {
    const char* name;
    std::string hello;
    Move move;
    std::string line;                 // the refusal line after its event name
    // Empty where the peer itself closed or hung up: the acceptor then sends no close back.
    std::optional<std::string> close; // the close the initiator received
    // Only one case changes it, to a name with a space, which makes this server's own name
    // unusable.
    std::string server = "north.example";
  };
  const std::string good = line_of(south_hello());
  auto named = [](std::string srv) {
    auto hello = south_hello();
    hello.srv = std::move(srv);
    return line_of(hello);
  };
  // In the malformed hello the version range runs backwards, from 2 down to 1. The ranges 2 to 5
  // and 0 to 0 are well formed but leave out version 1, so they are refused with 3 and not 2.
  // Cases refused at the hello never get as far as their move.
  const std::vector<Case> cases = {
      {"malformed hello", "GUILD 2 1 south.example " + kSouthNonce + " chat -", Move::RightProof,
       "reason=2 by=local detail=malformed-hello", "2"},
      {"unusable own name", good, Move::RightProof, "reason=12 by=local detail=local-server-name-unusable", "12",
       "north example"},
      {"unknown server", named("east.example"), Move::RightProof, "reason=4 by=local detail=not-registered", "4"},
      {"classic link", named("LINK.example"), Move::RightProof, "reason=10 by=local detail=registered-as-link",
       "10"},
      {"disabled peer", named("west.example"), Move::RightProof, "reason=7 by=local detail=disabled", "7"},
      {"no common version", line_of(south_hello(2, 5)), Move::RightProof,
       "reason=3 by=local detail=no-common-version", "3"},
      {"no version at all", line_of(south_hello(0, 0)), Move::RightProof,
       "reason=3 by=local detail=no-common-version", "3"},
      {"wrong key", good, Move::WrongKey, "reason=5 by=local detail=proof-mismatch", "5"},
      {"reflected acceptor proof", good, Move::ReflectedProof, "reason=5 by=local detail=proof-mismatch", "5"},
      {"ping mid-handshake", good, Move::Ping, "reason=2 by=local detail=unexpected-handshake-message", "2"},
      {"malformed proof", good, Move::MalformedProof, "reason=2 by=local detail=malformed-handshake", "2"},
      {"peer's close", good, Move::Close, "reason=5 by=remote detail=nope", std::nullopt},
      {"peer hangs up", good, Move::HangUp, "reason=8 by=network detail=handshake-read", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInitiator script;
    script.move = c.move;
    accept(make_guild(c.server), c.hello, script);
    // Exactly one line for each refusal; an ASSERT, since the next line indexes it.
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0], "KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound " + c.line + "\n");
    // A refusal after the acceptor's reply is found in `after`, an earlier one in `before`.
    const std::vector<RawFrame>& received = script.reply ? script.after : script.before;
    if (c.close) {
      // The close has to be the only frame, so nothing else may be sent before or after it.
      EXPECT_EQ(received, (std::vector<RawFrame>{{9006, *c.close}}));
    } else {
      EXPECT_TRUE(received.empty());
    }
    // A refused proof is never answered with the acceptor's own.
    for (const RawFrame& frame : received) {
      EXPECT_NE(frame.type, 9003);
    }
  }
}

// The second hello repeats the first, nonce included. Only the acceptor's nonce is new, and as the
// proof covers it, the recorded proof no longer matches.
TEST_F(GuildAcceptorTest, AnEarlierGoodProofDoesNotOpenALaterHandshake) {
  auto guild = make_guild();
  ScriptedInitiator first;
  accept(guild, line_of(south_hello()), first);
  // The good handshake gets the acceptor's proof, then the attach snapshot.
  ASSERT_EQ(first.after.size(), 3u);
  // The order is part of the check: the peer must have the acceptor's proof before anything from
  // the session itself.
  EXPECT_EQ(first.after[0].type, 9003);
  // The "-" is the empty cluster list, as no view has been applied to this guild.
  EXPECT_EQ(first.after[1], (RawFrame{9008, "north.example -"}));
  EXPECT_EQ(first.after[2], (RawFrame{9012, "north.example 0"}));
  EXPECT_EQ(captured.lines[0], "KESTRUM_GUILD_CONNECTED peer=south.example direction=Inbound "
                               "capabilities=[Chat, Im, Browse, Search, Xfer]\n");

  ScriptedInitiator replay;
  replay.move = Move::GivenProof;
  replay.given_proof = first.sent_proof;
  accept(guild, line_of(south_hello()), replay);
  // If the acceptor repeated its nonce, the old proof would be valid again.
  EXPECT_NE(replay.reply->nonce, first.reply->nonce);
  EXPECT_EQ(captured.lines[0], "KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound reason=5 by=local "
                               "detail=proof-mismatch\n");
  EXPECT_EQ(replay.after, (std::vector<RawFrame>{{9006, "5"}}));
}

TEST_F(GuildAcceptorTest, ASilentPeerHitsTheLimit) {
  // Lets the 30 s limit run out without real waiting; the clock still records the length asked
  // for, which is checked below.
  clock->instant = true;
  auto guild = make_guild();
  auto sockets = testing::loopback_socket_pair(io);
  protocol::Frame frame{9000, protocol::SharedBytes::copy_of(line_of(south_hello()))};
  std::vector<RawFrame> received;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // No initiator is needed: the far end stays open and silent, and whatever the acceptor wrote
    // waits in the socket until it is read on the next line.
    co_await serve_inbound_guild_peer(guild, std::move(sockets.near), std::move(frame));
    received = co_await read_until_end(sockets.far);
  });
  EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(30)}));
  ASSERT_GE(received.size(), 1u);
  // Only the last frame is checked, since the acceptor may have written its hello reply before the
  // close.
  EXPECT_EQ(received.back(), (RawFrame{9006, "2"}));
  // Unlike the other refusals, the timeout line has no `by=` field.
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{"KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound reason=2 detail=timeout\n"}));
}

// A registered peer's hello that arrives while the start-up load is still reading the
// store is held until the load has filled the table, then accepted; judged at once it
// would be refused as not registered.
TEST_F(GuildAcceptorTest, AHelloDuringTheStartUpLoadWaitsForIt) {
  GuildPeerSettings south;
  south.hostname = "south.example";
  south.port = 1;
  south.enabled = true;
  south.auto_reconnect = false;
  south.key = testing::guild_test_key('k');
  // South is put in the store and not in the guild's table, so it can only become known through
  // the load.
  ASSERT_TRUE(insert_guild_peer(db.database(), south));
  asio::io_context connectors; // the loaded peer's connector is never run
  GuildServiceParts parts = testing::guild_test_parts(clock, "north.example");
  parts.database = db.database();
  parts.pool = &pool;
  parts.executor = connectors.get_executor();
  // Built by hand because `make_guild` would add south.example to the table at once and leave
  // nothing to wait for.
  auto guild = std::make_shared<GuildService>(std::move(parts));
  // Has to come before the hello is served: it tells the guild that a load is on its way, so that
  // a name missing from the table is not yet judged.
  guild->expect_peers_load();

  auto sockets = testing::loopback_socket_pair(io);
  protocol::Frame frame{9000, protocol::SharedBytes::copy_of(line_of(south_hello()))};
  ScriptedInitiator script;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // The load runs beside the handshake. Awaited after it, it would never start, since the hello
    // is held until the load is done.
    co_await (serve_inbound_guild_peer(guild, std::move(sockets.near), std::move(frame)) &&
              run_initiator(sockets.far, south_hello(), script) && run_guild_peers_load(guild, std::nullopt));
  });
  ASSERT_FALSE(captured.lines.empty());
  EXPECT_EQ(captured.lines[0], "KESTRUM_GUILD_CONNECTED peer=south.example direction=Inbound "
                               "capabilities=[Chat, Im, Browse, Search, Xfer]\n");
  ASSERT_FALSE(script.after.empty());
  EXPECT_EQ(script.after[0].type, 9003);
}

// ---- The initiator against a scripted acceptor -------------------------------------

enum class Answer { WrongName, WrongVersion, WrongProof, Close };

// Plays one wrong answer and returns the frames the initiator sent after it, which should be its
// close and nothing more.
asio::awaitable<std::vector<RawFrame>> run_acceptor(tcp::acceptor& listener, Answer answer) {
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  HandshakeRead read = co_await read_handshake_message(socket, 9000, 0);
  auto hello = std::get<protocol::GuildHello>(std::get<protocol::GuildMessage>(read));
  // Closes in place of the hello reply, so the initiator never gets to send a proof.
  if (answer == Answer::Close) {
    const protocol::GuildMessage close = protocol::GuildClose{protocol::GuildCloseReason::from_code(7), ""};
    (void)co_await write_handshake_message(socket, close);
    co_return co_await read_until_end(socket);
  }
  // Apart from the one wrong field the reply is good. "SOUTH.example" differs from the dialled
  // name only in case, which must not count as a mismatch, or the version and proof cases would
  // fail with the wrong reason.
  const protocol::GuildMessage reply = protocol::GuildHelloReply{answer == Answer::WrongVersion ? std::uint16_t{2} : std::uint16_t{1},
                                  answer == Answer::WrongName ? "east.example" : "SOUTH.example", kSouthNonce,
                                  "chat", "-"};
  (void)co_await write_handshake_message(socket, reply);
  if (answer == Answer::WrongProof) {
    // The initiator's proof is taken off the stream first, so that it does not turn up among the
    // returned frames. A wrong name or version is refused at the reply, so no proof is awaited
    // there.
    HandshakeRead proof = co_await read_handshake_message(socket, 9002, 0);
    // EXPECT and not ASSERT, because a fatal assertion uses a plain `return`, which a coroutine
    // may not contain.
    EXPECT_TRUE(std::holds_alternative<protocol::GuildMessage>(proof));
    // Well formed as a proof, so that it is refused for its value with 5 and not as a malformed
    // message with 2.
    const protocol::GuildMessage wrong = protocol::GuildProofReply{std::string(64, 'e')};
    (void)co_await write_handshake_message(socket, wrong);
  }
  co_return co_await read_until_end(socket);
}

TEST_F(GuildAcceptorTest, InitiatorRefusals) {
  // Port 0 lets the system pick a free one, which is read back on the next line for the dial
  // settings.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  struct Case {
    Answer answer;
    std::string by, reason, detail;
    std::optional<std::string> close; // what the acceptor received after its move
  };
  // The three local refusals each send a close with the same code. A close from the acceptor is
  // reported as remote with its code 7 and its empty detail, and is not answered.
  const std::vector<Case> cases = {
      {Answer::WrongName, "local", "12", "acceptor-name-mismatch", "12"},
      {Answer::WrongVersion, "local", "3", "chosen-version-out-of-range", "3"},
      {Answer::WrongProof, "local", "5", "proof-mismatch", "5"},
      {Answer::Close, "remote", "7", "", std::nullopt},
  };
  auto guild = make_guild();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // Built anew in each case, since the handshake takes it by move.
    GuildDialConfig config{"south.example", "", testing::guild_test_key('k'), "127.0.0.1", port, true, true};
    // The optional is only a place for the coroutine to put its result; the outcome is in the
    // `expected` inside it.
    std::optional<std::expected<GuildInitiated, GuildFailure>> result;
    std::vector<RawFrame> received;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      // Both coroutines return a value, and the combined await gives the two back in the order
      // they are written.
      auto [initiated, frames] =
          co_await (guild_handshake_initiate(std::move(config), guild) && run_acceptor(listener, c.answer));
      result.emplace(std::move(initiated));
      received = std::move(frames);
    });
    // Tests the `expected`, not the optional around it, which is filled by now.
    ASSERT_FALSE(*result);
    EXPECT_EQ(std::string(by_word(result->error().by)), c.by);
    EXPECT_EQ(std::to_string(result->error().reason), c.reason);
    EXPECT_EQ(result->error().detail, c.detail);
    if (c.close) {
      EXPECT_EQ(received, (std::vector<RawFrame>{{9006, *c.close}}));
    } else {
      EXPECT_TRUE(received.empty());
    }
  }

  // With the listener closed nothing accepts on that port, so the dial itself fails before any
  // handshake message.
  listener.close();
  GuildDialConfig closed{"south.example", "", testing::guild_test_key('k'), "127.0.0.1", port, true, true};
  const auto failed =
      testing::run_coro(io, [&] { return guild_handshake_initiate(std::move(closed), guild); });
  ASSERT_FALSE(failed);
  // The whole failure is compared, with the time stamp taken from the test clock, which has not
  // moved.
  EXPECT_EQ(failed.error(), GuildFailure::network("connect-failed", clock->unix_seconds()));
}

TEST_F(GuildAcceptorTest, BothSidesAgreeOnTheOutcome) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  auto north = make_guild();
  // The spellings differ on purpose: south calls itself "South.Example" and knows its peer as
  // "NORTH.example". The keys below must come out in lowercase all the same, while `hostname`
  // keeps the registered spelling.
  auto south = std::make_shared<GuildService>(testing::guild_test_parts(clock, "South.Example", "S"));
  testing::add_guild_test_peer(*south, io, "NORTH.example", testing::guild_test_key('k'));

  GuildDialConfig config{"south.example", "", testing::guild_test_key('k'), "127.0.0.1", port, true, true};
  std::optional<std::expected<GuildInitiated, GuildFailure>> dialled;
  std::optional<std::expected<GuildHandshakeOutcome, GuildFailure>> accepted;
  const auto accept_one = [&]() -> asio::awaitable<void> {
    auto socket = co_await listener.async_accept(asio::use_awaitable);
    HandshakeRead hello = co_await read_handshake_message(socket, 9000, 0);
    // Calls the accept step directly, not the whole inbound service, so that its outcome can be
    // inspected. It takes the hello as text, so the decoded message is encoded again.
    accepted.emplace(co_await guild_handshake_accept(socket, line_of(std::get<protocol::GuildMessage>(hello)), south));
  };
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    dialled.emplace(co_await (guild_handshake_initiate(std::move(config), north) && accept_one()));
  });
  ASSERT_TRUE(*dialled) << dialled->error().detail;
  ASSERT_TRUE(*accepted) << accepted->error().detail;
  using C = protocol::CapabilityCode;
  const std::vector<C> all = {C::Chat, C::Im, C::Browse, C::Search, C::Xfer};
  const GuildHandshakeOutcome& out = (*dialled)->outcome;
  // Each side's `peer_key` names the other, but `initiator_key` is the same on both,
  // north.example, because north dialled.
  EXPECT_EQ(out.peer_key, "south.example");
  EXPECT_EQ(out.initiator_key, "north.example");
  // The abbreviation is the one the peer announced, so each side holds the other's: S here and N
  // on the accepting side.
  EXPECT_EQ(out.abbreviation, "S");
  EXPECT_EQ(out.capabilities, all);
  EXPECT_EQ(out.direction, GuildDirection::Outbound);
  const GuildHandshakeOutcome& in = **accepted;
  EXPECT_EQ(in.peer_key, "north.example");
  EXPECT_EQ(in.hostname, "NORTH.example");
  EXPECT_EQ(in.initiator_key, "north.example");
  EXPECT_EQ(in.abbreviation, "N");
  EXPECT_EQ(in.capabilities, all);
  EXPECT_EQ(in.direction, GuildDirection::Inbound);
}

// The keys differ, k at north and x at south. The acceptor is the first to check a proof, so it is
// the one that refuses; the dialling side learns of it through the close and reports reason 5 as
// remote.
TEST_F(GuildAcceptorTest, AWrongKeyIsRefusedOnBothSides) {
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  auto north = make_guild();
  auto south = std::make_shared<GuildService>(testing::guild_test_parts(clock, "south.example", "S"));
  testing::add_guild_test_peer(*south, io, "north.example", testing::guild_test_key('x'));

  GuildDialConfig config{"south.example", "", testing::guild_test_key('k'), "127.0.0.1", port, true, true};
  std::optional<std::expected<GuildInitiated, GuildFailure>> dialled;
  const auto accept_one = [&]() -> asio::awaitable<void> {
    auto socket = co_await listener.async_accept(asio::use_awaitable);
    HandshakeRead hello = co_await read_handshake_message(socket, 9000, 0);
    protocol::Frame frame{9000, protocol::SharedBytes::copy_of(line_of(std::get<protocol::GuildMessage>(hello)))};
    // Goes through the whole inbound service, which writes the refusal line checked at the end.
    co_await serve_inbound_guild_peer(south, std::move(socket), std::move(frame));
  };
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    dialled.emplace(co_await (guild_handshake_initiate(std::move(config), north) && accept_one()));
  });
  ASSERT_FALSE(*dialled);
  EXPECT_EQ(dialled->error().by, GuildFailureBy::Remote);
  EXPECT_EQ(dialled->error().reason, 5);
  // One line for the two guilds: the dialling handshake returns its failure to the caller and
  // writes no line of its own.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound "
                                                      "reason=5 by=local detail=proof-mismatch\n"}));
}

} // namespace
} // namespace kestrum
