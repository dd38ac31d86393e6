// The dialling side of the link login exchange on loopback: the challenge helpers, the
// driver against a scripted peer, and mutual TLS with pins.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/cp932.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "protocol/frames/message_type.hpp"
#include "server/links/connect/link_handshake_fixture.hpp"

namespace kestrum::link_handshake_test {
namespace {

// ---- Challenge helpers --------------------------------------------------------------

TEST(LinkChallenge, ParsesOnlyCanonicalNumbers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"42", true},  {"0", true},   {"65535", true}, {"042", false}, {"+42", false},
      {"65536", false}, {"", false}, {"4a", false}, {"-1", false}, {"123456", false},
  };
  for (const auto& [payload, valid] : cases) {
    const auto parsed = parse_link_challenge(
        handshake_frame(protocol::wire(protocol::MessageType::LinkChallenge), payload));
    EXPECT_EQ(parsed.has_value(), valid) << payload;
    if (parsed) {
      EXPECT_EQ(*parsed, payload);
    }
  }
  EXPECT_FALSE(parse_link_challenge(
      handshake_frame(protocol::wire(protocol::MessageType::LinkChallengeReply), "42")));
  EXPECT_EQ(link_challenge_from_random(0xFFFF), 0);
  EXPECT_EQ(link_challenge_from_random(7), 7);
  EXPECT_EQ(format_link_challenge(std::uint16_t{420}), "420");
  EXPECT_FALSE(format_link_challenge(std::nullopt));
}

TEST(LinkChallenge, AnswersWithTheUpperCaseDigestOfChallengeAndPassword) {
  EXPECT_EQ(answer_link_challenge("42", "s3cret"), "AB35787319FCFFB0CE02B404BA6E7EDA");
  // A password CP932 can hold is hashed in CP932; other bytes as they are.
  const std::string cp932_password = encode_link_password("パス");
  EXPECT_EQ(cp932_password, *encoding::encode_cp932("パス"));
  EXPECT_EQ(answer_link_challenge("7", cp932_password), "ED5C7035AC635A69221D6D224EB3AFCA");
  EXPECT_EQ(encode_link_password("\xff\xfe"), "\xff\xfe");

  const std::string digest = "AB35787319FCFFB0CE02B404BA6E7EDA";
  EXPECT_TRUE(check_link_challenge_reply("42", "s3cret", handshake_frame(8006, digest)));
  EXPECT_FALSE(check_link_challenge_reply("42", "s3cret",
                                          handshake_frame(8006, "ab35787319fcffb0ce02b404ba6e7eda")));
  EXPECT_FALSE(check_link_challenge_reply("42", "s3cret", handshake_frame(8005, digest)));
  EXPECT_FALSE(check_link_challenge_reply("43", "s3cret", handshake_frame(8006, digest)));
}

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
  EXPECT_EQ(peer.login->target_host, "north.example");
  EXPECT_EQ(peer.login->target_port, kNorthPort);
  EXPECT_EQ(peer.login->network_build, "19");
  EXPECT_EQ(peer.login->server_id, 11);
  EXPECT_FALSE(peer.login->tls_request); // this side has no link TLS
  ASSERT_EQ(peer.received.size(), 1U);
  EXPECT_EQ(peer.received[0].payload.view(), answer_link_challenge("42", kHandshakePassword));
  EXPECT_EQ(run.result, OutboundLinkResult::Established);
  ASSERT_TRUE(run.reply);
  EXPECT_EQ(run.reply->server_id, 22);
  // "Linked to" is the link's to tell, once its syncs are through, not the dial's.
  EXPECT_EQ(run.events, (std::vector<std::uint8_t>{link_topology_kind::LoginSent}));
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(HandshakeFixture, DriverEndsOnEachWrongReply) {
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
  const std::uint8_t sent = link_topology_kind::LoginSent;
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
    t.time_limit = c.result == OutboundLinkResult::NoReply ? 300ms : 2s;
    t.tls.enabled = c.tls;
    if (c.pinned) {
      t.pin = handshake_pin();
    }
    t.backup_exchange_enabled = c.backup;
    t.network_build_19 = c.build_19;
    ScriptedPeerResult peer;
    const DriverRun run = drive(std::move(t), c.steps, &peer);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.events, c.events);
    if (c.line.empty()) {
      EXPECT_TRUE(captured.lines.empty()) << (captured.lines.empty() ? "" : captured.lines[0]);
    } else {
      ASSERT_EQ(captured.lines.size(), 1U);
      EXPECT_NE(captured.lines[0].find(c.line), std::string::npos) << captured.lines[0];
    }
  }
}

TEST_F(HandshakeFixture, DriverSaysHowFarALoginCameThatWentUnanswered) {
  // A peer that does not list this server closes before its challenge; one that refuses
  // the password closes after this side's answer.
  const std::vector<std::pair<std::vector<ScriptStep>, std::string>> cases = {
      {{}, "before-password"},
      {{{true, 8005, "7"}, {false, 8006, ""}}, "after-password"},
  };
  for (const auto& [steps, stage] : cases) {
    SCOPED_TRACE(stage);
    OutboundLinkTarget t = target();
    t.time_limit = 300ms;
    ScriptedPeerResult peer;
    const DriverRun run = drive(std::move(t), steps, &peer);
    EXPECT_EQ(run.result, OutboundLinkResult::NoReply);
    EXPECT_EQ(run.reason, stage);
  }
}

TEST_F(HandshakeFixture, DriverReportsTheCleanedRefusalReason) {
  ScriptedPeerResult peer;
  const DriverRun run = drive(target(), {{true, 0, "not\rlisted\x7f"}}, &peer);
  EXPECT_EQ(run.result, OutboundLinkResult::Refused);
  EXPECT_EQ(run.reason, "not listed ");
}

TEST_F(HandshakeFixture, DriverAnswersTheTlsSignalBeforeFindingNoCertificate) {
  testing::CapturedLines captured;
  OutboundLinkTarget t = target();
  t.tls.enabled = true; // but no certificate source
  ScriptedPeerResult peer;
  const DriverRun run = drive(std::move(t), {{true, 8040, "5"}, {false, 8040, ""}}, &peer);
  ASSERT_TRUE(peer.login);
  EXPECT_EQ(peer.login->tls_request, "5");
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
    testing::run_coro(io, [&]() -> asio::awaitable<void> { co_await run_driver(std::move(t), &run); });
    EXPECT_EQ(run.result, OutboundLinkResult::Stopped);
    EXPECT_TRUE(run.events.empty());
  }
  stop = std::make_shared<WatchValue<bool>>(false);
  OutboundLinkTarget t = target();
  acceptor.close(); // nothing listens on the port now
  DriverRun run;
  testing::run_coro(io, [&]() -> asio::awaitable<void> { co_await run_driver(std::move(t), &run); });
  EXPECT_EQ(run.result, OutboundLinkResult::Failed);
  EXPECT_EQ(run.events, std::vector<std::uint8_t>{link_topology_kind::ConnectFailed});
}

TEST_F(HandshakeFixture, DriverTakesABundleOfExactlyOneReply) {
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
  std::expected<std::shared_ptr<TlsLinkStream>, boost::system::error_code> client =
      std::unexpected(boost::system::error_code{});
  std::expected<std::shared_ptr<TlsLinkStream>, boost::system::error_code> server =
      std::unexpected(boost::system::error_code{});
};

TEST_F(HandshakeFixture, TlsChecksThePeerCertificateByPinOrChain) {
  const auto key = testing::test_self_signed_certificate().certified_key;
  const auto handshake_both = [&](std::shared_ptr<const CertifiedKey> client_key) {
    TlsEnds ends;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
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
  ASSERT_TRUE(ends.client && ends.server);
  const std::string other_pin(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::optional<LinkRejectionCode> outcome;
  };
  const std::vector<Case> cases = {
      {"the pin of a self-signed certificate", handshake_pin(), std::nullopt},
      {"no pin, a self-signed certificate", std::nullopt, LinkRejectionCode::CertificateUntrusted},
      {"a wrong pin", other_pin, LinkRejectionCode::FingerprintMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_link_peer_certificate((*ends.client)->native_handle(), c.pin, "south.example"),
              c.outcome);
    EXPECT_EQ(verify_link_peer_certificate((*ends.server)->native_handle(), c.pin, "north.example"),
              c.outcome);
  }
  EXPECT_EQ(verify_link_peer_certificate(nullptr, handshake_pin(), "x"),
            LinkRejectionCode::PeerCertificateMissing);

  // Data passes both ways over the secured streams.
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await handshake_send(**ends.client, handshake_frame(8001, "over tls"), true);
    auto frame = co_await handshake_read(**ends.server, true);
    EXPECT_TRUE(frame && frame->payload.view() == "over tls");
  });
  ends = TlsEnds{};

  // A client without a certificate does not get through the server's handshake.
  const TlsEnds bare = handshake_both(nullptr);
  EXPECT_FALSE(bare.server);
}

TEST_F(HandshakeFixture, TlsHandshakeEndsAtItsTimeLimit) {
  std::optional<boost::system::error_code> error;
  tcp::socket silent(io);
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    co_await silent.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ended = co_await LinkTlsFactory::handshake(std::move(socket), LinkTlsRole::Server,
                                                    testing::test_self_signed_certificate().certified_key,
                                                    "north.example", std::chrono::steady_clock::now() + 200ms);
    if (!ended) {
      error = ended.error();
    }
  });
  EXPECT_EQ(error, boost::system::error_code(asio::error::timed_out));
  EXPECT_EQ(current_link_certificate({}), nullptr);
  EXPECT_NE(current_link_certificate(handshake_certificates()), nullptr);
}

TEST(LinkTlsLines, NameTheCodeDirectionAndCleanedHost) {
  testing::CapturedLines captured;
  log_link_rejection(LinkRejectionCode::FingerprintMismatch, "inbound", "Peer\rHost\xc2\x85X", 8888);
  log_link_tls_established("outbound", "PEER", 7);
  ASSERT_EQ(captured.lines.size(), 2U);
  EXPECT_EQ(captured.lines[0], "KESTRUM_SERVER_LINK_REJECTED error_id=link-tls-fingerprint-mismatch "
                               "direction=inbound host=peer host x port=8888\n");
  EXPECT_EQ(captured.lines[1], "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=outbound host=peer port=7\n");
  EXPECT_EQ(link_rejection_error_id(LinkRejectionCode::LegacyKestrumRefused), "legacy-kestrum-refused");
}

} // namespace
} // namespace kestrum::link_handshake_test
