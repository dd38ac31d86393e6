// The link login exchange on loopback: the challenge helpers, the dialling side against
// a scripted peer, the accepting side's checks against a scripted dialler, mutual TLS
// with pins, and both real sides against each other.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "encoding/cp932.hpp"
#include "links/connect/inbound_link_acceptance.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/connect/link_tls.hpp"
#include "links/connect/outbound_link_driver.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/open_nap_tls_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The dialler's target and the accepting side's registry are both set up with this value, so the
// two real sides agree on it. The scripted peers read and write with 65535 instead.
constexpr std::size_t kHandshakeFrameLimit = 8192;
// The dialler's target, the password source of the accepting side and the expected answers share
// this one value. A login with a wrong password is therefore made by sending a wrong answer, not
// by changing a configuration.
constexpr std::string_view kHandshakePassword = "s3cret";
// The port north gives in its login and the second half of its key in HandshakePeers. Nothing
// listens on it: the acceptor takes a port chosen by the system.
constexpr std::uint16_t kNorthPort = 7001;

// The result of make_link_frame is dereferenced at once, so callers must pass a type and payload
// it accepts.
LinkFrame handshake_frame(std::uint16_t type, std::string_view payload) {
  return *make_link_frame(type, protocol::SharedBytes::copy_of(payload));
}

// SecretBytes::take is given a named, mutable string, which a string_view cannot supply. The local
// copy is what it works on, so the constants the tests pass in stay as they are.
SecretBytes handshake_secret(std::string_view text) {
  std::string owned(text);
  return SecretBytes::take(owned);
}

// Looks for the needle inside each line on its own, so a needle cannot span two lines. An empty
// needle would match as soon as one line exists, which is why table tests check for an empty
// expectation before they call this.
bool handshake_line_has(const testing::CapturedLines& captured, std::string_view needle) {
  for (const std::string& line : captured.lines) {
    if (line.find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The resolver ignores its argument and hands out the same entry on each call. The lambda owns a
// shared pointer to the entry, so the entry outlives this function.
LinkCertificateResolver handshake_certificates() {
  auto entry = std::make_shared<TlsCertificateEntry>();
  entry->certified_key = testing::test_self_signed_certificate().certified_key;
  return [entry](std::int64_t) -> std::shared_ptr<const TlsCertificateEntry> { return entry; };
}

// Pin and certified key come from the same test certificate, so this pin matches whichever peer
// ran its handshake with that key.
const std::string& handshake_pin() { return testing::test_self_signed_certificate().fingerprint; }

// ---- Challenge helpers --------------------------------------------------------------

TEST(LinkChallenge, ParsesOnlyCanonicalNumbers) {
  // A number is valid only in the one spelling that formatting would give it. "042" and "+42" have
  // the value 42 but are other texts, and the digest is computed over the text, so both sides must
  // hold identical characters. "65535" is the largest value accepted and "65536" is one past
  // sixteen bits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"42", true},  {"0", true},   {"65535", true}, {"042", false}, {"+42", false},
      {"65536", false}, {"", false}, {"4a", false}, {"-1", false}, {"123456", false},
  };
  for (const auto& [payload, valid] : cases) {
    const auto parsed = parse_link_challenge(handshake_frame(kLinkChallengeType, payload));
    EXPECT_EQ(parsed.has_value(), valid) << payload;
    if (parsed) {
      EXPECT_EQ(*parsed, payload);
    }
  }
  // The same digits under the reply's type are no challenge: the parser looks at the frame type as
  // well as the payload.
  EXPECT_FALSE(parse_link_challenge(handshake_frame(kLinkChallengeReplyType, "42")));
  // The top value 0xFFFF becomes 0 while 7 stays 7, so 65535 is not issued from a random 0xFFFF,
  // although the parser above accepts it from a peer.
  EXPECT_EQ(link_challenge_from_random(0xFFFF), 0);
  EXPECT_EQ(link_challenge_from_random(7), 7);
  EXPECT_EQ(format_link_challenge(std::uint16_t{420}), "420");
  // Without a number there is no text either, rather than an empty challenge or "0".
  EXPECT_FALSE(format_link_challenge(std::nullopt));
}

TEST(LinkChallenge, AnswersWithTheUpperCaseDigestOfChallengeAndPassword) {
  // The digest is written out here, while the login tests further down get their expected answer
  // from answer_link_challenge itself. A change to the digest, its letter case or the order of its
  // input would go unnoticed there and shows here.
  EXPECT_EQ(answer_link_challenge("42", "s3cret"), "AB35787319FCFFB0CE02B404BA6E7EDA");
  // A password CP932 can hold is hashed in CP932; other bytes as they are.
  const std::string cp932_password = encode_link_password("パス");
  EXPECT_EQ(cp932_password, *encoding::encode_cp932("パス"));
  EXPECT_EQ(answer_link_challenge("7", cp932_password), "ED710AE2C9852C2935B7C1BA809A552A");
  // The bytes 0xFF and 0xFE occur in no UTF-8 text, so there is nothing to convert and the
  // password passes through unchanged.
  EXPECT_EQ(encode_link_password("\xff\xfe"), "\xff\xfe");

  const std::string digest = "AB35787319FCFFB0CE02B404BA6E7EDA";
  EXPECT_TRUE(check_link_challenge_reply("42", "s3cret", handshake_frame(8006, digest)));
  // This and the two checks after it change one thing each against the accepted reply: the letter
  // case of the digest, the frame type, and the challenge (43 for 42). Any one of them is enough
  // to refuse.
  EXPECT_FALSE(check_link_challenge_reply("42", "s3cret",
                                          handshake_frame(8006, "ab35787319fcffb0ce02b404ba6e7eda")));
  EXPECT_FALSE(check_link_challenge_reply("42", "s3cret", handshake_frame(8005, digest)));
  EXPECT_FALSE(check_link_challenge_reply("43", "s3cret", handshake_frame(8006, digest)));
}

// ---- Loopback plumbing --------------------------------------------------------------

asio::awaitable<std::optional<LinkFrame>> handshake_read(LinkStream& stream, bool big_endian) {
  // The deadline is counted from this call, so each read gets its own five seconds.
  auto read = co_await read_link_frame_within(stream, 65535, big_endian,
                                              std::chrono::steady_clock::now() + 5s);
  // A failed read and a read that brought no frame both come back as an empty optional. Callers
  // cannot tell a close from a timeout, and the scripts treat both as the end of the peer.
  if (!read || !*read) {
    co_return std::nullopt;
  }
  co_return std::move(**read);
}

// The outcome of the write is dropped on purpose, since the side under test may have ended before
// a script is through. A closed connection then shows up at the script's next read. The frame must
// fit into 65535, because the encoded bytes are dereferenced unchecked.
asio::awaitable<void> handshake_send(LinkStream& stream, const LinkFrame& frame, bool big_endian) {
  auto bytes = encode_link_frame(frame, 65535, big_endian);
  (void)co_await write_frame_within(stream, std::move(*bytes), std::chrono::steady_clock::now() + 5s);
}

// Reads until the other side closes (or a generous limit passes).
asio::awaitable<void> handshake_drain(LinkStream& stream) {
  // The limit applies to each read, not to the loop as a whole: five seconds of silence end it,
  // while a peer that keeps sending keeps it running. What arrives is thrown away.
  for (;;) {
    const auto frame = co_await handshake_read(stream, true);
    if (!frame) {
      co_return;
    }
  }
}

// One step of a scripted peer: send a frame, or read one (kept in `received`).
struct ScriptStep {
  bool send = true;
  // Type and payload count only for a step that sends. A reading step takes whatever frame comes,
  // so the 8006 in {false, 8006, ""} merely tells the reader what is expected; a test that cares
  // must look at the received frame.
  std::uint16_t type = 0;
  std::string payload;
};

// The login stays empty when the hello was wrong, no login came, or the login did not parse.
// Frames in received match the reading steps in order, so received[0] belongs to the first of
// them; the hello, the login and whatever is drained at the end are not in it.
struct ScriptedPeerResult {
  std::optional<LinkLogin> login;
  std::vector<LinkFrame> received;
};

// The accepting side as a script: reads the hello and the login, plays the steps, then
// waits for the dialler to close.
asio::awaitable<void> run_scripted_acceptor(tcp::acceptor& acceptor, std::vector<ScriptStep> steps,
                                            ScriptedPeerResult* result) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  PlainLinkStream stream(std::move(socket));
  auto hello = co_await handshake_read(stream, true);
  // With any other first frame the script gives up and its stream closes the connection. The login
  // is then missing from the result, which is how a test notices a wrong hello.
  if (!hello || hello->message_type != 920 || hello->payload.view() != "00") {
    co_return;
  }
  auto login = co_await handshake_read(stream, true);
  if (!login) {
    co_return;
  }
  // The steps are played even if the login does not parse; only the empty optional tells.
  result->login = parse_link_login(*login, false);
  for (const ScriptStep& step : steps) {
    if (step.send) {
      co_await handshake_send(stream, handshake_frame(step.type, step.payload), true);
      continue;
    }
    auto frame = co_await handshake_read(stream, true);
    if (!frame) {
      co_return;
    }
    result->received.push_back(std::move(*frame));
  }
  // The stream lives in this coroutine, so returning here would close the connection. Waiting
  // keeps it open, which lets the "silence" case run into the driver's own time limit instead of
  // seeing a peer that hung up.
  co_await handshake_drain(stream);
}

// The parameters come in another order than the fields of LinkIdentity, where the id is last and
// the version text sits between name and console. Name and console are both strings, so swapping
// them would still compile.
LinkIdentity handshake_identity(std::string name, std::int32_t id, std::string console) {
  return LinkIdentity{std::move(name), "KESTRUM 1.3.20", std::move(console), id};
}

struct DriverRun {
  // Starts as Failed, so a run that never gets an outcome from the driver cannot pass for an
  // established link.
  OutboundLinkResult result = OutboundLinkResult::Failed;
  std::string reason;
  bool tls = false;
  // Filled only when the driver returned a link, so a test must check it before reading the server
  // id.
  std::optional<LinkLoginReply> reply;
  std::vector<std::uint8_t> events;
};

// Runs the driver and drops the link stream it returns, so the peer sees the end.
asio::awaitable<void> run_driver(OutboundLinkTarget target, DriverRun* run) {
  // The callback keeps a plain pointer into the caller's DriverRun, so that object has to outlive
  // the driver. It also replaces any publish callback the test had set on the target.
  auto* events = &run->events;
  target.publish = [events](LinkTopologyEvent event) { events->push_back(event.kind); };
  OutboundLinkOutcome outcome = co_await drive_server_link(std::move(target));
  run->result = outcome.result;
  run->reason = outcome.reason;
  // The fields are copied out because the outcome, and with it the link, is destroyed when this
  // coroutine ends. Without a link tls stays false and reply stays empty.
  if (outcome.link) {
    run->tls = outcome.link->tls;
    run->reply = outcome.link->reply;
  }
}

// Everything runs on one io_context, which is declared first because the acceptor is built on it
// and must be destroyed before it. Targets hold a bare pointer to the pool, so no driver may run
// on after the fixture is gone.
struct HandshakeFixture : ::testing::Test {
  asio::io_context io;
  BlockingPool pool{4};
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor listens from
  // construction on, so a dialler can connect before anything waits in async_accept.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  // The fixture owns the watch while a target holds just a subscription. Resetting this pointer is
  // how a test makes the watch disappear under a driver.
  std::shared_ptr<WatchValue<bool>> stop = std::make_shared<WatchValue<bool>>(false);

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Builds a new plain-text target on each call, with TLS, pin and backup exchange left at their
  // defaults. It reads the acceptor's port and subscribes to the stop watch, so the acceptor must
  // be open and stop must not be null at that moment.
  OutboundLinkTarget target() {
    OutboundLinkTarget t;
    // Shorter than the five seconds the scripted peer allows for a read, so a driver left waiting
    // ends by its own limit and not because the peer gave up.
    t.time_limit = 2s;
    t.pool = &pool;
    t.dial_address = "127.0.0.1";
    // Mixed case on purpose: the expected log lines say host=south.example, so the driver has to
    // fold the name.
    t.host = "South.Example";
    t.port = port();
    t.local = handshake_identity("north.example", 11, "NorthConsole");
    t.local_host = "north.example";
    t.local_port = kNorthPort;
    t.stop = stop->subscribe(io.get_executor());
    t.password = handshake_secret(kHandshakePassword);
    t.frame_limit = kHandshakeFrameLimit;
    return t;
  }

  // Dialler and scripted peer run at the same time on the one io_context, and the && waits for
  // both. The peer ends when the dialler closes, which works because run_driver drops its link.
  // The result is complete only once run_coro has returned.
  DriverRun drive(OutboundLinkTarget t, std::vector<ScriptStep> steps, ScriptedPeerResult* peer) {
    DriverRun run;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      co_await (run_driver(std::move(t), &run) && run_scripted_acceptor(acceptor, std::move(steps), peer));
    });
    return run;
  }
};

// ---- The dialling side against a scripted peer ---------------------------------------

TEST_F(HandshakeFixture, DriverOpensWithHelloAndLoginAndAnswersOneChallenge) {
  testing::CapturedLines captured;
  ScriptedPeerResult peer;
  const DriverRun run = drive(target(),
                              {{true, 8005, "42"},
                               {false, 8006, ""},
                               {true, 8001, "south.example 22 SouthConsole KESTRUM-1.3.20"}},
                              &peer);
  ASSERT_TRUE(peer.login);
  // These two fields carry what the dialler set as its local_host and local_port, not the address
  // it dialled. They are the key under which the accepting side looks the dialler up.
  EXPECT_EQ(peer.login->target_host, "north.example");
  EXPECT_EQ(peer.login->target_port, kNorthPort);
  EXPECT_EQ(peer.login->network_build, "19");
  EXPECT_EQ(peer.login->server_id, 11);
  EXPECT_FALSE(peer.login->tls_request); // this side has no link TLS
  ASSERT_EQ(peer.received.size(), 1U);
  // The script sent "42", so the answer must be the digest over "42" and the shared password.
  EXPECT_EQ(peer.received[0].payload.view(), answer_link_challenge("42", kHandshakePassword));
  EXPECT_EQ(run.result, OutboundLinkResult::Established);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->server_id, 22);
  // The comparison covers order and count: the login is announced as sent before it is accepted,
  // and nothing else is published in between or afterwards.
  EXPECT_EQ(run.events, (std::vector<std::uint8_t>{link_topology_kind::LoginSent,
                                                   link_topology_kind::LoginAccepted}));
  // On the dialling side a plain link comes up without a log line, so any line here means that
  // some check complained.
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(HandshakeFixture, DriverEndsOnEachWrongReply) {
  // The fields up to steps arrange the run and the rest is what it must lead to. The rows are
  // filled by position, so a new flag has to go into each of them.
  struct Case {
    const char* name;
    bool tls = false;
    bool pinned = false;
    bool backup = false;
    bool build_19 = true;
    std::vector<ScriptStep> steps;
    OutboundLinkResult result;
    std::string line; // a part of the one expected line; empty: no line
    std::vector<std::uint8_t> events;
  };
  // Each case expects this event first, because the driver sends its login before it reads
  // anything the peer's steps send.
  const std::uint8_t sent = link_topology_kind::LoginSent;
  // The same refusal frame counts differently by when it comes. Before a challenge it gives
  // Refused with no further event; after the driver has answered one it gives Failed and the
  // Refused event. A TLS signal must be exactly "5" and come before any challenge: "3" is taken
  // for a legacy peer, "55" and "6" are malformed, and even "5" is malformed once a challenge was
  // answered. With TLS off, a signal ends the attempt without a line.
  const std::vector<Case> cases = {
      {"silence", false, false, false, true, {}, OutboundLinkResult::NoReply, "", {sent}},
      {"refusal before a challenge", false, false, false, true,
       {{true, 0, "go\raway"}}, OutboundLinkResult::Refused,
       "KESTRUM_SERVER_LINK_REFUSED host=south.example port=", {sent}},
      {"refusal of build 18", false, false, false, false,
       {{true, 0, "old"}}, OutboundLinkResult::Refused, "network_build=18 reason=old", {sent}},
      {"refusal after the challenge", false, false, false, true,
       {{true, 8005, "7"}, {false, 8006, ""}, {true, 0, "wrong"}}, OutboundLinkResult::Failed,
       "KESTRUM_SERVER_LINK_REFUSED", {sent, link_topology_kind::Refused}},
      {"second challenge", false, false, false, true,
       {{true, 8005, "7"}, {false, 8006, ""}, {true, 8005, "8"}}, OutboundLinkResult::Failed, "", {sent}},
      {"challenge with a leading zero", false, false, false, true,
       {{true, 8005, "042"}}, OutboundLinkResult::Failed, "", {sent}},
      {"challenge above 65535", false, false, false, true,
       {{true, 8005, "65536"}}, OutboundLinkResult::Failed, "", {sent}},
      {"TLS signal while TLS is off", false, false, false, true,
       {{true, 8040, "5"}}, OutboundLinkResult::Failed, "", {sent}},
      {"legacy TLS signal", true, false, false, true,
       {{true, 8040, "3"}}, OutboundLinkResult::Failed, "error_id=legacy-kestrum-refused", {sent}},
      {"two-digit TLS signal", true, false, false, true,
       {{true, 8040, "55"}}, OutboundLinkResult::Failed, "error_id=link-tls-signal-malformed", {sent}},
      {"TLS signal 6", true, false, false, true,
       {{true, 8040, "6"}}, OutboundLinkResult::Failed, "error_id=link-tls-signal-malformed", {sent}},
      {"TLS signal after the challenge", true, false, false, true,
       {{true, 8005, "7"}, {false, 8006, ""}, {true, 8040, "5"}}, OutboundLinkResult::Failed,
       "error_id=link-tls-signal-malformed", {sent}},
      {"plain challenge to a pinned peer", true, true, false, true,
       {{true, 8005, "7"}}, OutboundLinkResult::Failed, "error_id=link-tls-required", {sent}},
      {"plain reply while backups are exchanged", false, false, true, true,
       {{true, 8001, "south.example 22 SouthConsole sw"}}, OutboundLinkResult::Failed,
       "error_id=legacy-link-refused-vwb", {sent}},
      {"duplicate console in another case", false, false, false, true,
       {{true, 8001, "south.example 22 northconsole sw"}}, OutboundLinkResult::Failed,
       "error_id=duplicate-console direction=outbound host=south.example",
       {sent, link_topology_kind::DuplicateConsole}},
      {"reply that does not parse", false, false, false, true,
       {{true, 8001, "south.example x"}}, OutboundLinkResult::Failed, "", {sent}},
      {"unexpected type", false, false, false, true,
       {{true, 404, "what"}}, OutboundLinkResult::Failed, "", {sent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    OutboundLinkTarget t = target();
    // Just the silent case has to wait out its limit, so it gets a short one. The others end on a
    // frame from the peer, and two seconds leave them room on a slow machine.
    t.time_limit = c.result == OutboundLinkResult::NoReply ? 300ms : 2s;
    t.tls.enabled = c.tls;
    // With a pin set, the driver must not go on in plain text, so an otherwise valid challenge "7"
    // ends the attempt.
    if (c.pinned) {
      t.pin = handshake_pin();
    }
    t.backup_exchange_enabled = c.backup;
    t.network_build_19 = c.build_19;
    ScriptedPeerResult peer;
    const DriverRun run = drive(std::move(t), c.steps, &peer);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.events, c.events);
    // An empty expectation means that nothing at all may be logged. Otherwise there must be
    // exactly one line, so a failure reported twice also breaks the case.
    if (c.line.empty()) {
      EXPECT_TRUE(captured.lines.empty()) << (captured.lines.empty() ? "" : captured.lines[0]);
    } else {
      ASSERT_EQ(captured.lines.size(), 1U);
      EXPECT_NE(captured.lines[0].find(c.line), std::string::npos) << captured.lines[0];
    }
  }
}

TEST_F(HandshakeFixture, DriverReportsTheCleanedRefusalReason) {
  ScriptedPeerResult peer;
  const DriverRun run = drive(target(), {{true, 0, "not\rlisted\x7f"}}, &peer);
  EXPECT_EQ(run.result, OutboundLinkResult::Refused);
  // The carriage return and the 0x7F at the end each become one space. The last space stays, so
  // the text is cleaned but not trimmed.
  EXPECT_EQ(run.reason, "not listed ");
}

TEST_F(HandshakeFixture, DriverAnswersTheTlsSignalBeforeFindingNoCertificate) {
  testing::CapturedLines captured;
  OutboundLinkTarget t = target();
  t.tls.enabled = true; // but no certificate source
  ScriptedPeerResult peer;
  const DriverRun run = drive(std::move(t), {{true, 8040, "5"}, {false, 8040, ""}}, &peer);
  ASSERT_TRUE(peer.login);
  // The login carries the request as soon as TLS is enabled, even though no certificate can be
  // found later. With TLS off the field is empty.
  EXPECT_EQ(peer.login->tls_request, "5");
  // The echoed "5" proves the order: the driver answers the signal first and looks for its
  // certificate afterwards. Had it looked first, the peer's reading step would have found a closed
  // connection and received would be empty.
  ASSERT_EQ(peer.received.size(), 1U);
  EXPECT_EQ(peer.received[0].payload.view(), "5");
  EXPECT_EQ(run.result, OutboundLinkResult::Failed);
  ASSERT_EQ(captured.lines.size(), 1U);
  EXPECT_NE(captured.lines[0].find("error_id=link-tls-certificate-unavailable"), std::string::npos);
}

TEST_F(HandshakeFixture, DriverStopsOrFailsBeforeConnecting) {
  {
    OutboundLinkTarget t = target();
    stop.reset(); // the stop watch is gone: the attempt ends at once
    DriverRun run;
    // The driver runs alone here and not through drive(), because a scripted acceptor would wait
    // for a connection that never comes and the test would not end.
    testing::run_coro(io, [&]() -> asio::awaitable<void> { co_await run_driver(std::move(t), &run); });
    EXPECT_EQ(run.result, OutboundLinkResult::Stopped);
    // No ConnectFailed either: an attempt that is stopped is not reported as a failed one.
    EXPECT_TRUE(run.events.empty());
  }
  // A new watch must exist before the next call of target(), which subscribes through this
  // pointer.
  stop = std::make_shared<WatchValue<bool>>(false);
  // The target is built before the acceptor closes, because it asks the acceptor for its port and
  // a closed one has none to give.
  OutboundLinkTarget t = target();
  acceptor.close(); // nothing listens on the port now
  DriverRun run;
  testing::run_coro(io, [&]() -> asio::awaitable<void> { co_await run_driver(std::move(t), &run); });
  EXPECT_EQ(run.result, OutboundLinkResult::Failed);
  EXPECT_EQ(run.events, std::vector<std::uint8_t>{link_topology_kind::ConnectFailed});
}

TEST_F(HandshakeFixture, DriverTakesABundleOfExactlyOneReply) {
  // Joins the encoded frames back to back and compresses the whole. An empty list gives a
  // well-formed bundle with nothing in it, which is another case than a payload that is no bundle
  // at all.
  const auto bundle_of = [](std::vector<std::string> replies) {
    std::string content;
    for (const std::string& reply : replies) {
      content += encode_link_frame(handshake_frame(8001, reply), 65535, true)->view();
    }
    return *encode_compressed_bundle(content);
  };
  const std::string reply = "south.example 22 SouthConsole KESTRUM-1.3.20";
  struct Case {
    const char* name;
    std::string bundle;
    OutboundLinkResult result;
  };
  // Only the first bundle may bring the link up. A second reply, even an identical one, is refused
  // rather than ignored, and so is a bundle that unpacks to nothing.
  const std::vector<Case> cases = {
      {"one reply", bundle_of({reply}), OutboundLinkResult::Established},
      {"two replies", bundle_of({reply, reply}), OutboundLinkResult::Failed},
      {"nothing inside", bundle_of({}), OutboundLinkResult::Failed},
      {"not a zlib stream", "not compressed", OutboundLinkResult::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeerResult peer;
    const DriverRun run = drive(target(), {{true, 8016, c.bundle}}, &peer);
    EXPECT_EQ(run.result, c.result);
  }
}

// ---- Mutual TLS on loopback ----------------------------------------------------------

struct TlsEnds {
  // Both ends start as failures. A default-constructed expected would hold a null stream and count
  // as success, so a handshake that never finished would look like a good one.
  std::expected<std::shared_ptr<TlsLinkStream>, boost::system::error_code> client =
      std::unexpected(boost::system::error_code{});
  std::expected<std::shared_ptr<TlsLinkStream>, boost::system::error_code> server =
      std::unexpected(boost::system::error_code{});
};

// The handshake by itself comes up between two self-signed certificates. Whether the peer is
// accepted is decided afterwards by verify_link_peer_certificate on the open session, which is why
// one pair of streams can serve all the cases.
TEST_F(HandshakeFixture, TlsChecksThePeerCertificateByPinOrChain) {
  const auto key = testing::test_self_signed_certificate().certified_key;
  // Only the client's key varies. The server presents the same certificate each time, so a
  // difference between two calls comes from the client.
  const auto handshake_both = [&](std::shared_ptr<const CertifiedKey> client_key) {
    TlsEnds ends;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      // Both lambdas are named locals because their captures live in the lambda object and not in
      // the coroutine. They have to exist until the && below has finished.
      auto connect = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        ends.client = co_await LinkTlsFactory::handshake(std::move(socket), LinkTlsRole::Client,
                                                         client_key, "south.example",
                                                         std::chrono::steady_clock::now() + 5s);
      };
      auto accept = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        ends.server = co_await LinkTlsFactory::handshake(std::move(socket), LinkTlsRole::Server, key,
                                                         "north.example",
                                                         std::chrono::steady_clock::now() + 5s);
      };
      co_await (connect() && accept());
    });
    return ends;
  };

  TlsEnds ends = handshake_both(key);
  // Stops the test here if either handshake failed, since the checks below dereference both ends.
  ASSERT_TRUE(ends.client && ends.server);
  const std::string other_pin(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::optional<LinkRejectionCode> outcome;
  };
  // An empty outcome means accepted. A matching pin is enough for a self-signed certificate;
  // without a pin the same certificate is untrusted. With a wrong pin the mismatch is reported,
  // not the missing trust, so the pin decides whenever there is one.
  const std::vector<Case> cases = {
      {"the pin of a self-signed certificate", handshake_pin(), std::nullopt},
      {"no pin, a self-signed certificate", std::nullopt, LinkRejectionCode::CertificateUntrusted},
      {"a wrong pin", other_pin, LinkRejectionCode::FingerprintMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each end judges the certificate of the other, so the host passed in is the peer's name. The
    // verdict must be the same in both directions.
    EXPECT_EQ(verify_link_peer_certificate((*ends.client)->native_handle(), c.pin, "south.example"),
              c.outcome);
    EXPECT_EQ(verify_link_peer_certificate((*ends.server)->native_handle(), c.pin, "north.example"),
              c.outcome);
  }
  // Without a session there is no certificate to compare, and even a correct pin does not help.
  EXPECT_EQ(verify_link_peer_certificate(nullptr, handshake_pin(), "x"),
            LinkRejectionCode::PeerCertificateMissing);

  // Data passes both ways over the secured streams.
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await handshake_send(**ends.client, handshake_frame(8001, "over tls"), true);
    auto frame = co_await handshake_read(**ends.server, true);
    EXPECT_TRUE(frame && frame->payload.view() == "over tls");
  });
  // Lets go of the first pair's streams before the acceptor serves another connection, and puts
  // both ends back to failed.
  ends = TlsEnds{};

  // A client without a certificate does not get through the server's handshake.
  const TlsEnds bare = handshake_both(nullptr);
  // The client's end is left unchecked, since under TLS 1.3 a client can finish its side of the
  // handshake before the server has judged its certificate.
  EXPECT_FALSE(bare.server);
}

TEST_F(HandshakeFixture, TlsHandshakeEndsAtItsTimeLimit) {
  std::optional<boost::system::error_code> error;
  // Declared outside the coroutine so that it stays connected, without sending a byte, for as long
  // as the handshake waits. If it closed earlier, the handshake would end with another error than
  // timed_out.
  tcp::socket silent(io);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // Connecting before accepting works within one coroutine because the acceptor is already
    // listening and the system completes the connection on its own.
    co_await silent.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ended = co_await LinkTlsFactory::handshake(std::move(socket), LinkTlsRole::Server,
                                                    testing::test_self_signed_certificate().certified_key,
                                                    "north.example", std::chrono::steady_clock::now() + 200ms);
    if (!ended) {
      error = ended.error();
    }
  });
  // A handshake that unexpectedly succeeded would leave the optional empty, which does not equal
  // timed_out and fails here too.
  EXPECT_EQ(error, boost::system::error_code(asio::error::timed_out));
  EXPECT_FALSE(link_tls_certificate_available({}));
  EXPECT_TRUE(link_tls_certificate_available(handshake_certificates()));
}

TEST(LinkTlsLines, NameTheCodeDirectionAndCleanedHost) {
  testing::CapturedLines captured;
  log_link_rejection(LinkRejectionCode::FingerprintMismatch, "inbound", "Peer\rHost\xc2\x85X", 8888);
  log_link_tls_established("outbound", "PEER", 7);
  ASSERT_EQ(captured.lines.size(), 2U);
  // The whole line is compared, with its final newline. The host is folded to lower case, and the
  // carriage return and U+0085, which takes two bytes in UTF-8, each become a single space:
  // "Peer\rHost\xc2\x85X" is logged as "peer host x".
  EXPECT_EQ(captured.lines[0], "KESTRUM_SERVER_LINK_REJECTED error_id=link-tls-fingerprint-mismatch "
                               "direction=inbound host=peer host x port=8888\n");
  EXPECT_EQ(captured.lines[1], "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=outbound host=peer port=7\n");
  EXPECT_EQ(link_rejection_error_id(LinkRejectionCode::LegacyKestrumRefused), "legacy-kestrum-refused");
}

// ---- The accepting side ---------------------------------------------------------------

struct HandshakePeers final : LinkPeerDirectory {
  // Looked up by exact host and port with no case folding, so a name must arrive here in lower
  // case to be found.
  std::map<std::pair<std::string, std::uint16_t>, LinkPeerEntry> entries;
  std::optional<LinkPeerEntry> find_peer(std::string_view host, std::uint16_t port) const override {
    const auto found = entries.find({std::string(host), port});
    // The entry is handed out as a copy. A test that edits the map changes what the next lookup
    // returns, not what a running login already holds.
    return found == entries.end() ? std::nullopt : std::optional(found->second);
  }
  // Nothing is listed, so a login in these tests finds its peer through find_peer alone.
  std::vector<LinkedServerEntry> list_peers() const override { return {}; }
};

struct HandshakePasswords final : LinkPasswordSource {
  // Answers for any host and port, so an unknown peer is turned away because its entry is missing
  // and not for want of a password.
  std::optional<SecretBytes> password(std::string_view, std::uint16_t) const override {
    return handshake_secret(kHandshakePassword);
  }
  std::optional<SecretBytes> remote_password(std::string_view, std::uint16_t) const override {
    return handshake_secret(kHandshakePassword);
  }
};

struct AcceptFixture : HandshakeFixture {
  std::shared_ptr<HandshakePeers> peers = std::make_shared<HandshakePeers>();
  // The first value is this server's own id and must stay the same as the 22 given to the identity
  // in services(). The case of a peer that logs in with our own id relies on it.
  std::shared_ptr<SharedLinkRegistry> registry =
      std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{22, kHandshakeFrameLimit, {}});
  // Collects over all runs of a test. A test that counts events must clear this before each run,
  // or look just at the last one.
  std::vector<LinkTopologyEvent> events;
  // Counted up before use, so the first generation is 101. That keeps it apart from the 1 and the
  // 5 which tests give to sessions and reservations they set up by hand.
  std::uint64_t generations = 100;

  AcceptFixture() {
    LinkPeerEntry north;
    north.server.host = "north.example";
    north.server.port = kNorthPort;
    north.server.auth_mode = LinkAuthMode::Password;
    // This is the only entry, so tests may reach it through entries.begin(). It uses password mode
    // and has no pin until a test changes that.
    peers->entries[{"north.example", kNorthPort}] = north;
  }

  // Each call gives a new object, yet registry, peers, pool and events are the fixture's own, so
  // state carries over from one login to the next. The callbacks hold this and must not outlive
  // the fixture.
  std::shared_ptr<InboundLinkServices> services() {
    auto s = std::make_shared<InboundLinkServices>();
    s->registry = registry;
    s->local = handshake_identity("south.example", 22, "SouthConsole");
    s->peers = peers;
    s->passwords = std::make_shared<HandshakePasswords>();
    s->pool = &pool;
    s->random = [](std::span<unsigned char> out) {
      // High byte first: 0 * 256 + 7 is 7. The other way round the challenge would be 1792, and
      // the answers the tests prepare for "7" would be wrong.
      out[0] = 0;
      out[1] = 7; // the challenge "7"
      return true;
    };
    s->next_generation = [this] { return ++generations; };
    s->publish = [this](LinkTopologyEvent event) { events.push_back(std::move(event)); };
    return s;
  }

  LinkFrame north_login(std::string build = "19", bool tls = false, std::int32_t id = 11,
                        std::string console = "NorthConsole") {
    const LinkIdentity north = handshake_identity("north.example", id, std::move(console));
    // The builder knows two builds, chosen by a flag, so anything other than "19" is first built
    // as 18.
    auto frame = build_link_login("north.example", kNorthPort, north, {}, {}, false, build == "19", tls);
    if (build != "19" && build != "18") {
      // A build word this side does not speak: rewritten in place.
      std::string payload(frame->payload.view());
      // The spaces belong to the search, so an 18 inside a longer word is not hit. For "020" the
      // part " 18 " becomes " 020 ", and the rest of the login stays as the builder made it.
      payload.replace(payload.find(" 18 "), 4, " " + build + " ");
      frame = make_link_frame(8000, protocol::SharedBytes::copy_of(payload));
    }
    return *frame;
  }

  // Runs the acceptance over a fresh loopback connection whose dialler plays `steps`
  // after the login (already handed over as the router would) and records what it read.
  // With `drain` clear the dialler closes right after its steps.
  std::uint16_t accept(std::shared_ptr<InboundLinkServices> s, LinkFrame login,
                       std::vector<ScriptStep> steps, std::vector<LinkFrame>* received,
                       bool drain = true) {
    std::uint16_t outcome = 0;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto dialler = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        PlainLinkStream stream(std::move(socket));
        // Nothing sends a hello or a login on this connection; the acceptance gets the login
        // handed over in memory. The dialler's first step is therefore its reaction to the
        // acceptance's first frame.
        for (const ScriptStep& step : steps) {
          if (step.send) {
            co_await handshake_send(stream, handshake_frame(step.type, step.payload), true);
            continue;
          }
          auto frame = co_await handshake_read(stream, true);
          if (!frame) {
            co_return;
          }
          received->push_back(std::move(*frame));
        }
        // Unlike handshake_drain this keeps what it reads, so a received list of size one also
        // proves that nothing followed. Runs that end in a working link pass drain as false: there
        // the acceptance waits for the dialler to close, and the two would wait for each other.
        while (drain) {
          auto frame = co_await handshake_read(stream, true);
          if (!frame) {
            co_return;
          }
          received->push_back(std::move(*frame));
        }
      };
      auto acceptance = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        // The two seconds given to the acceptance are shorter than the dialler's five for a read,
        // so a login that stalls is ended by the acceptance.
        InboundLinkStart start{std::move(socket), std::move(login), 2s, true, nullptr};
        outcome = co_await accept_server_link(s, std::move(start));
      };
      co_await (dialler() && acceptance());
    });
    return outcome;
  }
};

TEST_F(AcceptFixture, RefusesBeforeAuthenticationWithTheirTexts) {
  struct Case {
    const char* name;
    LinkFrame login;
    std::uint8_t event;
    std::string text; // the refusal text the dialler reads; empty: none
    std::string line; // a part of the line; empty: none
  };
  // The build is compared as text, so "020" is no build this server speaks. Id 22 is this server's
  // own. "southconsole" clashes with SouthConsole because console names are compared without
  // regard to case.
  const std::vector<Case> cases = {
      {"unsupported build", north_login("020"), link_topology_kind::UnsupportedNetworkBuild,
       "Invalid server version", "error_id=unsupported-network-build host=north.example"},
      {"own server id", north_login("19", false, 22), link_topology_kind::InvalidServerHandle,
       "Invalid server handle", ""},
      {"duplicate console", north_login("19", false, 11, "southconsole"),
       link_topology_kind::InboundDuplicateConsole, "Duplicate console",
       "error_id=duplicate-console direction=inbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    events.clear();
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(services(), c.login, {}, &received), link_outcome::Closed);
    // The refusal is the one frame the dialler gets: no challenge comes before it, so these checks
    // run ahead of authentication.
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].message_type, 0);
    EXPECT_NE(received[0].payload.view().find(c.text), std::string::npos) << received[0].payload.view();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, c.event);
    EXPECT_EQ(events[0].address, "127.0.0.1");
    if (!c.line.empty()) {
      EXPECT_TRUE(handshake_line_has(captured, c.line));
    }
  }

  // Not configured: 237 to a plain peer, nothing to one that asked for TLS.
  peers->entries.clear();
  std::vector<LinkFrame> received;
  EXPECT_EQ(accept(services(), north_login(), {}, &received), link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].payload.view().find("not in the list"), std::string::npos);
  // accept() appends, so the frame of the previous run has to go before the list can show that
  // nothing was sent.
  received.clear();
  EXPECT_EQ(accept(services(), north_login("19", true), {}, &received), link_outcome::Closed);
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(events.back().kind, link_topology_kind::NotConfigured);
}

TEST_F(AcceptFixture, LogsTheDialectAndAuthenticatesByChallenge) {
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  // The three steps read the challenge, answer it and read the reply. The dialler then closes at
  // once, which is what ends the link and lets accept() return.
  const std::uint16_t outcome = accept(
      services(), north_login(), {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}},
      &received, false);
  EXPECT_EQ(outcome, 2); // linked, then ended when the dialler closed
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].message_type, kLinkChallengeType);
  EXPECT_EQ(received[0].payload.view(), "7");
  EXPECT_EQ(received[1].message_type, 8001);
  // The dialect depends on more than the build: the same kind of login over TLS is logged as
  // dialect=Kestrum in the LinkedPair test.
  EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_DIALECT direction=inbound "
                                           "host=north.example port=7001 network_build=19 "
                                           "dialect=RozuzUdo24"));
  // The reservation went with the connection.
  EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
}

// The operator renames the console while the server runs: the next login's reply and its
// duplicate-console check use the new name, not the one the links started with.
TEST_F(AcceptFixture, TheConsoleNameIsReadAtEachLogin) {
  std::string console = "SouthConsole";
  const std::shared_ptr<InboundLinkServices> s = services();
  s->console_name = [&console] { return console; };
  // Renamed after the services were set up and the callback assigned. A name read at either of
  // those moments would still be SouthConsole and fail the check on the reply.
  console = "RenamedConsole";
  std::vector<LinkFrame> received;
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  EXPECT_EQ(accept(s, north_login(), {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}},
                   &received, false),
            2);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].message_type, 8001);
  // The spaces make sure the name stands as a word of its own in the reply.
  EXPECT_NE(received[1].payload.view().find(" RenamedConsole "), std::string::npos)
      << received[1].payload.view();

  received.clear();
  // Runs against the same services object, so the duplicate check too must ask for the name again.
  // The different case shows that the comparison still folds it.
  EXPECT_EQ(accept(s, north_login("19", false, 11, "renamedconsole"), {}, &received), link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].payload.view().find("Duplicate console"), std::string::npos);
  EXPECT_EQ(events.back().kind, link_topology_kind::InboundDuplicateConsole);
}

TEST_F(AcceptFixture, WrongAnswerPublishesAMismatchAndKeepsThisServersDial) {
  {
    // The guard is released at the end of this block, before the acceptance works with the
    // registry.
    auto guard = registry->lock();
    guard->topology().add_neighbour("north.example");
    // Sets up the crossed dial: this server is already dialling north with generation 5.
    // Generations drawn by the acceptance start at 101, so a reservation that still carries 5
    // afterwards was not replaced.
    ASSERT_TRUE(guard->reserve_outbound("north.example", 5));
  }
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  // The peer's id is larger, so an authenticated login would win the crossed dial; a
  // wrong password must not.
  const std::uint16_t outcome = accept(services(), north_login("19", false, 99),
                                       {{false, 8005, ""}, {true, 8006, std::string(32, 'A')}}, &received);
  EXPECT_EQ(outcome, link_outcome::Closed);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, link_topology_kind::PasswordMismatch);
  EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_REJECTED error_id=password-mismatch "
                                           "direction=inbound host=north.example port=7001"));
  const LinkReservation* held = registry->lock()->reservation("north.example");
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(held->inbound);
  EXPECT_EQ(held->generation, 5U);
}

TEST_F(AcceptFixture, TlsDecisionsOfTheAcceptingSide) {
  struct Case {
    const char* name;
    bool tls_on;
    bool certificates;
    bool pinned;
    bool backup;
    bool signal;
    std::vector<ScriptStep> steps;
    std::string line;
  };
  // The first two rows refuse a plain login, for the pin or for the backup exchange. The third
  // finds no certificate and ends before any signal is read. In the last three the dialler reads
  // the signal and answers it: "4" is taken for a legacy peer, as is a frame of another type,
  // while "x" is malformed.
  const std::vector<Case> cases = {
      {"plain peer, pinned entry", true, true, true, false, false, {}, "error_id=link-tls-required"},
      {"plain peer while backups are exchanged", false, false, false, true, false, {},
       "error_id=legacy-link-refused-vwb"},
      {"TLS asked, no certificate", true, false, false, false, true, {},
       "error_id=link-tls-certificate-unavailable"},
      {"answer 4 to the signal", true, true, false, false, true,
       {{false, 8040, ""}, {true, 8040, "4"}}, "error_id=legacy-kestrum-refused"},
      {"answer x to the signal", true, true, false, false, true,
       {{false, 8040, ""}, {true, 8040, "x"}}, "error_id=link-tls-signal-malformed"},
      {"no answer to the signal", true, true, false, false, true,
       {{false, 8040, ""}, {true, 404, "?"}}, "error_id=legacy-kestrum-refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    auto s = services();
    s->tls.enabled = c.tls_on;
    if (c.certificates) {
      s->tls.certificates = handshake_certificates();
    }
    s->backup_exchange_enabled = [backup = c.backup] { return backup; };
    if (c.pinned) {
      // The entry belongs to the fixture and not to the case, so the pin is taken off again at the
      // end of the loop. Left in place, it would make the following plain case fail for the wrong
      // reason.
      peers->entries.begin()->second.tls_fingerprint = handshake_pin();
    }
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(s, north_login("19", c.signal), c.steps, &received), link_outcome::Closed);
    EXPECT_TRUE(handshake_line_has(captured, c.line));
    peers->entries.begin()->second.tls_fingerprint.reset();
  }
}

TEST_F(AcceptFixture, ChecksBeforeAuthenticationInTheirOrder) {
  struct Case {
    const char* name;
    // Runs last before the login, on finished services and a registry where east is already
    // linked. It can therefore change either of them.
    std::function<void(InboundLinkServices&)> arrange;
    std::string text;  // a part of the refusal text the dialler reads; empty: nothing sent
    std::optional<std::uint8_t> event;
    std::string line;  // a part of a line; empty: none looked for
    bool challenged = false; // the checks passed: the challenge came
  };
  // Two layers of optional: the outer one is empty when the limit cannot be read, the inner one
  // when no limit is stored. Both let the login go on to the challenge, but only the unreadable
  // limit writes a line.
  const auto limit = [](std::optional<std::optional<std::uint32_t>> value) {
    return [value](InboundLinkServices& s) { s.max_direct_links = [value] { return value; }; };
  };
  const auto east_linked = [this] {
    // One open session counts as one direct link, so a limit of 1 is used up before north logs in.
    LinkSessionStart east;
    east.generation = 1;
    east.outbox = std::make_shared<LinkOutbox>("east");
    ASSERT_TRUE(registry->lock()->open_session("east.example", std::move(east)));
  };
  // north.example announced behind east; `dialled`: this server dials north itself.
  const auto behind_east = [this](bool dialled) {
    // East is a neighbour with id 20 and north is a server with id 21 behind it, so north can
    // already be reached without a direct link. With dialled set north is a neighbour as well, and
    // the login ends in silence instead of with a refusal text.
    auto guard = registry->lock();
    guard->topology().add_neighbour("east.example");
    ASSERT_TRUE(guard->topology().set_announced_id("east.example", 20));
    ASSERT_TRUE(guard->topology().add_remote_server("east.example", 21, "north.example"));
    if (dialled) {
      guard->topology().add_neighbour("north.example");
    }
  };
  const std::vector<Case> cases = {
      {"no link identity", [](InboundLinkServices& s) { s.local.reset(); }, "", std::nullopt, ""},
      {"the limit reached by another server", limit(std::optional<std::uint32_t>(1)),
       "reached the limit of linked servers", link_topology_kind::DirectLinkLimit,
       "KESTRUM_SERVER_LINK_REJECTED error_id=max-direct-links"},
      {"no limit stored", limit(std::optional<std::uint32_t>()), "", std::nullopt, "", true},
      {"a limit that cannot be read", limit(std::nullopt), "", std::nullopt,
       "KESTRUM_SERVER_LINK_DEGRADED error_id=max-direct-links-unavailable", true},
      {"the name is reached through another link",
       [&behind_east](InboundLinkServices&) { behind_east(false); },
       "Linking is disabled", link_topology_kind::LinkingDisabled, ""},
      {"a name this server dials itself",
       [&behind_east](InboundLinkServices&) { behind_east(true); },
       "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions and topology stay in a registry, so each case gets a new one. This must come before
    // services(), which hands the current registry to the acceptance.
    registry = std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{22, kHandshakeFrameLimit, {}});
    east_linked();
    events.clear();
    testing::CapturedLines captured;
    auto s = services();
    c.arrange(*s);
    std::vector<LinkFrame> received;
    // A case that passes the checks reads the challenge and then hangs up, so its outcome is
    // Closed as well. What sets it apart from a refusal is the type of the one frame received.
    const std::vector<ScriptStep> steps =
        c.challenged ? std::vector<ScriptStep>{{false, kLinkChallengeType, ""}} : std::vector<ScriptStep>{};
    EXPECT_EQ(accept(s, north_login(), steps, &received, !c.challenged), link_outcome::Closed);
    if (c.challenged) {
      ASSERT_EQ(received.size(), 1U);
      EXPECT_EQ(received[0].message_type, kLinkChallengeType);
    } else if (c.text.empty()) {
      EXPECT_TRUE(received.empty());
    } else {
      ASSERT_EQ(received.size(), 1U);
      EXPECT_EQ(received[0].message_type, 0);
      EXPECT_NE(received[0].payload.view().find(c.text), std::string::npos) << received[0].payload.view();
    }
    if (c.event) {
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].kind, *c.event);
    } else if (!c.challenged) {
      // Events are checked only for logins that end without a challenge. What an abandoned
      // challenge publishes is not the subject here.
      EXPECT_TRUE(events.empty());
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(handshake_line_has(captured, c.line));
    }
  }
}

TEST_F(AcceptFixture, ABuildWordIsLoggedWithItsControlCharactersAsSpaces) {
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  EXPECT_EQ(accept(services(), north_login("19\t"), {}, &received), link_outcome::Closed);
  // The tab is replaced by a space in the line but still counts in the comparison: "19\t" is not
  // "19" and is refused. The needle runs to the newline, so that space must be the last character.
  EXPECT_TRUE(handshake_line_has(captured, "error_id=unsupported-network-build host=north.example port=7001 "
                                           "network_build=19 \n"));
  // The text goes even to a peer that asked for TLS.
  received.clear();
  EXPECT_EQ(accept(services(), north_login("019", true), {}, &received), link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].payload.view().find("Invalid server version"), std::string::npos);
}

TEST(LinkResolveMatch, IPv4MappedAddressesCountAsIPv4) {
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  struct Case {
    const char* peer;
    std::vector<asio::ip::address> resolved;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", {a("10.0.0.1"), a("127.0.0.1")}, true},
      {"::ffff:127.0.0.1", {a("127.0.0.1")}, true},
      {"127.0.0.1", {a("::ffff:127.0.0.1")}, true},
      {"::ffff:127.0.0.1", {a("::ffff:127.0.0.1")}, true},
      {"127.0.0.1", {a("127.0.0.2")}, false},
      {"127.0.0.1", {a("::1")}, false},
      {"::1", {a("::1")}, true},
      {"::1", {a("127.0.0.1")}, false},
      {"2001:db8::1", {a("2001:db8::2")}, false},
      {"127.0.0.1", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peer_address_resolved(a(c.peer), c.resolved), c.passes) << c.peer;
  }
}

TEST_F(AcceptFixture, ResolveModeAcceptsAPeerWhoseNameResolvesToItsAddress) {
  peers->entries.begin()->second.server.auth_mode = LinkAuthMode::Resolve;
  struct Case {
    const char* name;
    std::vector<std::string> resolved;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the name resolves to the peer", {"::ffff:127.0.0.1"}, true},
      {"the name resolves elsewhere", {"10.1.2.3"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    events.clear();
    auto s = services();
    s->resolve = [resolved = c.resolved](std::string) -> asio::awaitable<std::vector<asio::ip::address>> {
      std::vector<asio::ip::address> out;
      for (const std::string& text : resolved) {
        out.push_back(asio::ip::make_address(text));
      }
      co_return out;
    };
    std::vector<LinkFrame> received;
    // The one step waits for the login reply. On a mismatch the acceptance closes without sending,
    // so the read comes back empty and the dialler leaves with nothing received.
    const std::uint16_t outcome = accept(s, north_login(), {{false, 8001, ""}}, &received, false);
    if (c.passes) {
      EXPECT_EQ(outcome, 2);
      ASSERT_EQ(received.size(), 1U) << "no challenge in resolve mode, only the reply";
      EXPECT_EQ(received[0].message_type, 8001);
    } else {
      EXPECT_EQ(outcome, link_outcome::Closed);
      EXPECT_TRUE(received.empty());
      EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_REJECTED error_id=resolve-mismatch"));
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].kind, link_topology_kind::ResolveMismatch);
    }
  }
}

TEST_F(AcceptFixture, TheReplyIsBundledOnlyForTheMostCompression) {
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  struct Case {
    LinkCompressionMode mode;
    std::uint16_t type;
  };
  // Max gives a bundle and Auto the bare reply, so a peer set to Auto is not sent one at this
  // point.
  for (const Case c : {Case{LinkCompressionMode::Max, 8016}, Case{LinkCompressionMode::Auto, 8001}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    peers->entries.begin()->second.server.compression_mode = c.mode;
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(services(), north_login(),
                     {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}}, &received, false),
              2);
    ASSERT_EQ(received.size(), 2U);
    ASSERT_EQ(received[1].message_type, c.type);
    if (c.type == 8016) {
      auto inner = decode_compressed_bundle(received[1].payload.view(), 65535);
      // Exactly one frame inside, which is the one form the dialling driver accepts in a bundle.
      ASSERT_TRUE(inner && inner->size() == 1U);
      EXPECT_EQ(inner->front().message_type, 8001);
      EXPECT_EQ(parse_link_login_reply(inner->front(), false)->server_id, 22);
    }
  }
}

// ---- Both real sides -------------------------------------------------------------------

struct LinkedPair : AcceptFixture {
  // The dialler against the real acceptance, the hello and login read as the router does.
  std::pair<DriverRun, std::uint16_t> link(OutboundLinkTarget t, std::shared_ptr<InboundLinkServices> s) {
    DriverRun run;
    std::uint16_t outcome = 0;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto acceptance = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        // One deadline covers both reads together, unlike handshake_read, which starts a new one
        // for each frame.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto hello = co_await read_plain_link_frame_within(socket, 65535, true, deadline);
        auto login = co_await read_plain_link_frame_within(socket, 65535, true, deadline);
        // If either frame is missing the outcome stays 0 and the acceptance is never started.
        if (!hello || !*hello || !login || !*login) {
          co_return;
        }
        InboundLinkStart start{std::move(socket), std::move(**login), 2s, true, nullptr};
        outcome = co_await accept_server_link(s, std::move(start));
      };
      // The acceptance returns only after the link has ended. That happens because run_driver
      // drops the link as soon as it has noted the result.
      co_await (run_driver(std::move(t), &run) && acceptance());
    });
    return {std::move(run), outcome};
  }

  OutboundLinkTarget north_target() {
    OutboundLinkTarget t = target();
    t.local = handshake_identity("north.example", 11, "NorthConsole");
    t.host = "south.example";
    return t;
  }
};

TEST_F(LinkedPair, PasswordAndPinnedTlsLinksComeUp) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<std::string> pin;
    OutboundLinkResult result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"plain with a password", false, std::nullopt, OutboundLinkResult::Established,
       {"KESTRUM_SERVER_LINK_DIALECT direction=inbound host=north.example"}},
      {"TLS with pins", true, handshake_pin(), OutboundLinkResult::Established,
       {"KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=outbound host=south.example",
        "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=inbound host=north.example",
        "dialect=Kestrum"}},
      {"TLS with a wrong pin", true, std::string(64, 'b'), OutboundLinkResult::Failed,
       {"error_id=link-tls-fingerprint-mismatch direction=outbound"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    OutboundLinkTarget t = north_target();
    auto s = services();
    t.tls.enabled = s->tls.enabled = c.tls;
    // Certificates are there even in the plain case. They change nothing while TLS is disabled,
    // which the check on run.tls confirms.
    t.tls.certificates = s->tls.certificates = handshake_certificates();
    t.pin = c.pin;
    // The accepting side gets the correct pin in both TLS cases, so with a wrong pin only the
    // dialler objects and the line says direction=outbound. In the plain case the pin has to be
    // absent, because a pinned entry refuses a plain login.
    peers->entries.begin()->second.tls_fingerprint = c.pin ? std::optional(handshake_pin()) : std::nullopt;
    const auto [run, outcome] = link(std::move(t), s);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.tls, c.tls && c.result == OutboundLinkResult::Established);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(handshake_line_has(captured, line)) << line;
    }
    if (c.result == OutboundLinkResult::Established) {
      ASSERT_TRUE(run.reply);
      EXPECT_EQ(run.reply->server_id, 22);
      EXPECT_EQ(outcome, 2);
    } else {
      EXPECT_EQ(outcome, link_outcome::Closed);
    }
  }
}

// A dialler that asked for TLS and answered the signal, then ran its TLS client
// handshake with or without a certificate of its own: only with one does it reach the
// challenge; without one the acceptance logs the handshake failure and sends nothing.
TEST_F(AcceptFixture, AnInboundTlsPeerWithoutAClientCertificateFailsTheHandshake) {
  struct Case {
    const char* name;
    std::shared_ptr<const CertifiedKey> client_key;
    bool challenged;
  };
  const std::vector<Case> cases = {
      {"with a certificate", testing::test_self_signed_certificate().certified_key, true},
      {"without a certificate", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLines captured;
    events.clear();
    auto s = services();
    s->tls.enabled = true;
    s->tls.certificates = handshake_certificates();
    peers->entries.begin()->second.tls_fingerprint = handshake_pin();
    std::optional<LinkFrame> signal;
    std::vector<LinkFrame> secured_frames;
    std::uint16_t outcome = 0;
    // Written out instead of using accept(), since this dialler has to change from plain frames to
    // TLS on the same connection halfway through.
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto dialler = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto plain = std::make_shared<PlainLinkStream>(std::move(socket));
        signal = co_await handshake_read(*plain, true);
        co_await handshake_send(*plain, handshake_frame(8040, "5"), true);
        // The socket is moved out of the plain stream, which is not used again. This may happen
        // only after the answer to the signal is sent, as that answer still travels in plain text.
        auto secured = co_await LinkTlsFactory::handshake(std::move(plain->socket()), LinkTlsRole::Client,
                                                          c.client_key, "south.example",
                                                          std::chrono::steady_clock::now() + 5s);
        // A missing certificate need not show here, because the client's side can complete before
        // the server refuses it. The read that follows then brings nothing, and both ways leave
        // secured_frames empty.
        if (!secured) {
          co_return;
        }
        // The first frame over TLS, if any, then the acceptance's end.
        if (auto frame = co_await handshake_read(**secured, true)) {
          secured_frames.push_back(std::move(*frame));
        }
      };
      auto acceptance = [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        InboundLinkStart start{std::move(socket), north_login("19", true), 2s, true, nullptr};
        outcome = co_await accept_server_link(s, std::move(start));
      };
      co_await (dialler() && acceptance());
    });
    // Closed in both cases: with a certificate the dialler leaves after the challenge without
    // answering it. The frames and lines below tell the two apart.
    EXPECT_EQ(outcome, link_outcome::Closed);
    ASSERT_TRUE(signal.has_value());
    EXPECT_EQ(signal->message_type, 8040);
    EXPECT_EQ(signal->payload.view(), "5");
    const std::string failed = "KESTRUM_SERVER_LINK_REJECTED error_id=link-tls-handshake-failed "
                               "direction=inbound host=north.example port=7001\n";
    if (c.challenged) {
      ASSERT_EQ(secured_frames.size(), 1U);
      EXPECT_EQ(secured_frames[0].message_type, kLinkChallengeType);
      EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=inbound"));
      EXPECT_FALSE(handshake_line_has(captured, failed));
    } else {
      EXPECT_TRUE(secured_frames.empty()) << "nothing reaches a peer without a certificate";
      EXPECT_TRUE(handshake_line_has(captured, failed));
      EXPECT_FALSE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_TLS_ESTABLISHED"));
      EXPECT_TRUE(events.empty()) << "a refused handshake is no authentication failure";
    }
    // Neither way of ending may leave the name reserved, or the next login of this peer would meet
    // a leftover.
    EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
  }
  peers->entries.begin()->second.tls_fingerprint.reset();
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

TEST_F(AcceptFixture, APeerThatNeverAnswersTheChallengeIsClosedWithoutALineAtTheLimit) {
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  // The dialler reads the challenge and keeps the connection open without answering.
  EXPECT_EQ(accept(services(), north_login(), {{false, kLinkChallengeType, ""}}, &received, true),
            link_outcome::Closed);
  // The dialler goes on reading for up to five seconds after the challenge, while the acceptance
  // was given two. So it is the acceptance that ends the connection, and it does so without a
  // refusal text.
  ASSERT_EQ(received.size(), 1U) << "nothing after the challenge";
  EXPECT_EQ(received[0].message_type, kLinkChallengeType);
  // The dialect line is written before the challenge is settled and may appear. Any other line
  // would mean that the timeout was reported as a rejection.
  for (const std::string& line : captured.lines) {
    EXPECT_NE(line.find("KESTRUM_SERVER_LINK_DIALECT"), std::string::npos) << line;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
}

} // namespace
} // namespace kestrum
