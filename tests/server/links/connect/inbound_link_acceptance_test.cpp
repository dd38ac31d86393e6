// The accepting side of the link login exchange on loopback: its checks against a
// scripted dialler, and both real sides against each other.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "links/connect/inbound_link_acceptance.hpp"
#include "links/connect/link_challenge.hpp"
#include "links/frames/compressed_bundle.hpp"
#include "protocol/frames/message_type.hpp"
#include "server/links/connect/link_handshake_fixture.hpp"
#include "server/links/connect/unadmitted_link_port.hpp"

namespace kestrum::link_handshake_test {
namespace {

// ---- The accepting side ---------------------------------------------------------------

struct HandshakePeers final : LinkPeerDirectory {
  // The key is the exact pair of host and port, so a login is found only when both agree with a
  // configured entry. Tests reach in and edit the stored entries directly.
  std::map<std::pair<std::string, std::uint16_t>, LinkPeerEntry> entries;
  // The view is turned into an owning string because the map's key type holds one. An unknown pair
  // yields nullopt, which the acceptance treats as a peer that is not configured.
  std::optional<LinkPeerEntry> find_peer(std::string_view host, std::uint16_t port) const override {
    const auto found = entries.find({std::string(host), port});
    return found == entries.end() ? std::nullopt : std::optional(found->second);
  }
  // The directory answers lookups only. The listing stays empty even when entries are present, so
  // nothing under test here can depend on it.
  std::vector<LinkedServerEntry> list_peers() const override { return {}; }
};

// Both lookups ignore host and port and return the same secret, so whichever of the two the
// acceptance asks for, the right answer to a challenge is answer_link_challenge(challenge,
// kHandshakePassword).
struct HandshakePasswords final : LinkPasswordSource {
  std::optional<SecretBytes> password(std::string_view, std::uint16_t) const override {
    return handshake_secret(kHandshakePassword);
  }
  std::optional<SecretBytes> remote_password(std::string_view, std::uint16_t) const override {
    return handshake_secret(kHandshakePassword);
  }
};

// Adds the accepting server, south.example with id 22, to the base fixture's loopback acceptor and
// io context. The peers, registry and event list live here rather than in the services, so a test
// can arrange them before an acceptance and inspect them once it has ended.
struct AcceptFixture : HandshakeFixture {
  std::shared_ptr<HandshakePeers> peers = std::make_shared<HandshakePeers>();
  // The id 22 is the same one services() puts into the local identity. The two have to agree,
  // since logins are checked against this server's own id.
  std::shared_ptr<SharedLinkRegistry> registry =
      std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{22, kHandshakeFrameLimit, {}});
  // Grows over every acceptance in a test. A test that expects an exact count has to clear it
  // first; others look at back() only.
  std::vector<LinkTopologyEvent> events;
  // Incremented before use, so the first inbound connection gets generation 101. That keeps
  // inbound generations apart from the small numbers, 1 and 5, that tests hand out themselves.
  std::uint64_t generations = 100;

  // Each test starts with one configured peer, north.example in password mode without a TLS pin.
  // Since it is the sole entry, tests change it through entries.begin().
  AcceptFixture() {
    LinkPeerEntry north;
    north.server.host = "north.example";
    north.server.port = kNorthPort;
    north.server.options.auth_mode = LinkAuthMode::Password;
    peers->entries[{"north.example", kNorthPort}] = north;
  }

  // Makes a fresh services object on each call, but one that shares the fixture's current registry
  // and peers. A test that replaces the registry must do so before calling this, or the acceptance
  // would work on the old one. The callbacks capture the fixture, which therefore has to outlive
  // the services.
  std::shared_ptr<InboundLinkServices> services() {
    auto s = std::make_shared<InboundLinkServices>();
    s->registry = registry;
    s->local = handshake_identity("south.example", 22, "SouthConsole");
    s->peers = peers;
    s->passwords = std::make_shared<HandshakePasswords>();
    s->pool = &pool;
    // With fixed bytes in place of random ones the challenge is known in advance, so a test can
    // compute the dialler's answer before the exchange starts. The span must hold at least two
    // bytes.
    s->random = [](std::span<unsigned char> out) {
      out[0] = 0;
      out[1] = 7; // the challenge "7"
      return true;
    };
    s->next_generation = [this] { return ++generations; };
    s->publish = [this](LinkTopologyEvent event) { events.push_back(std::move(event)); };
    // The admission works on the same registry as the acceptance, so a reservation made during
    // login is the one the tests look up afterwards.
    s->admit = testing::unadmitted_link_port(registry);
    return s;
  }

  // Builds the login as north.example would send it. The defaults give one the acceptance takes
  // up: build 19, no TLS asked, id 11 and a console name of its own. Each refusal test changes a
  // single argument, so only that check can be the cause.
  LinkFrame north_login(std::string build = "19", bool tls = false, std::int32_t id = 11,
                        std::string console = "NorthConsole") {
    const LinkIdentity north = handshake_identity("north.example", id, std::move(console));
    // The builder can write just two build words, chosen by a flag: 19 when it is set, 18
    // otherwise. All other words start out as an 18 login and are patched below.
    auto frame = build_link_login("north.example", kNorthPort, north, {}, {}, false, build == "19", tls);
    if (build != "19" && build != "18") {
      // A build word this side does not speak: rewritten in place.
      std::string payload(frame->payload.view());
      // The spaces on both sides make the search match 18 as a whole word. With build "020" the
      // payload's " 18 " becomes " 020 ". Were the word absent, find would give npos and replace
      // would throw, so a changed login layout shows up here at once.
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
    // Written by the acceptance coroutine and returned once run_coro has finished. The lambdas
    // below capture locals by reference, which holds because this function does not return before
    // they are done.
    std::uint16_t outcome = 0;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto dialler = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        PlainLinkStream stream(std::move(socket));
        // A script that cannot be played to its end finishes the dialler. Its stream owns the
        // socket, so leaving the coroutine also closes the connection and the acceptance sees the
        // peer go.
        if (!co_await play_script(stream, steps, *received)) {
          co_return;
        }
        // The flag does not change inside the loop: it either skips the loop or keeps reading
        // until the acceptance closes. Draining is what lets a test claim that nothing more was
        // sent, because each later frame would land in received.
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
        // The login travels in the start value and not over the socket, so a script begins with
        // whatever the acceptance sends first, never with the login itself.
        InboundLinkStart start{std::move(socket), std::move(login), 2s, true, nullptr};
        outcome = co_await accept_server_link(s, std::move(start));
      };
      // The operator runs both coroutines at the same time and waits for both. Awaiting them one
      // after the other would hang, since each side waits for frames from the other.
      co_await (dialler() && acceptance());
    });
    return outcome;
  }
};

// Each table case has to end before a challenge is sent: the dialler gets exactly one frame, of
// type 0 with the refusal text, and one event is published.
TEST_F(AcceptFixture, RefusesBeforeAuthenticationWithTheirTexts) {
  struct Case {
    const char* name;
    LinkFrame login;
    std::uint8_t event;
    std::string text; // the refusal text the dialler reads; empty: none
    std::string line; // a part of the line; empty: none
  };
  // The own-id case logs in with 22, the id of this server. The console case sends "southconsole"
  // against "SouthConsole", so it also shows that console names are compared without regard to
  // case.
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
    // Without this the count of one below would fail from the second case on, as the fixture's
    // list still holds the previous event.
    events.clear();
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(services(), c.login, {}, &received), link_outcome::Closed);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].message_type, 0);
    EXPECT_NE(received[0].payload.view().find(c.text), std::string::npos) << received[0].payload.view();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, c.event);
    // The address comes from the TCP connection, not from the login, which names north.example.
    EXPECT_EQ(events[0].address, "127.0.0.1");
    if (!c.line.empty()) {
      EXPECT_TRUE(handshake_line_has(captured, c.line));
    }
  }

  // Not configured: 237 to a plain peer, nothing to one that asked for TLS.
  peers->entries.clear();
  // The directory is empty from here on, so the same login that would otherwise be challenged is
  // now unknown.
  std::vector<LinkFrame> received;
  EXPECT_EQ(accept(services(), north_login(), {}, &received), link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].payload.view().find("not in the list"), std::string::npos);
  // The frame from the plain attempt has to go first, or the check that the TLS peer got nothing
  // would see it.
  received.clear();
  EXPECT_EQ(accept(services(), north_login("19", true), {}, &received), link_outcome::Closed);
  EXPECT_TRUE(received.empty());
  // The list still starts with the event of the last table case, so the newest entry is checked
  // and not the size.
  EXPECT_EQ(events.back().kind, link_topology_kind::NotConfigured);
}

// The complete password login: challenge, answer, reply. It also checks the dialect line and that
// the registry holds nothing for the peer once the connection is gone.
TEST_F(AcceptFixture, LogsTheDialectAndAuthenticatesByChallenge) {
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  // In a script step, false reads a frame and true sends one with the given type and text. Here
  // the dialler reads the 8005 challenge, sends its answer as 8006 and reads the 8001 reply. The
  // final false turns draining off, so it then hangs up and the established link ends; with
  // draining on, both sides would stay connected.
  const std::uint16_t outcome = accept(
      services(), north_login(), {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}},
      &received, false);
  EXPECT_EQ(outcome, 2); // linked, then ended when the dialler closed
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].message_type, protocol::wire(protocol::MessageType::LinkChallenge));
  EXPECT_EQ(received[0].payload.view(), "7");
  EXPECT_EQ(received[1].message_type, 8001);
  EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_DIALECT direction=inbound "
                                           "host=north.example port=7001 network_build=19 "
                                           "dialect=RozuzUdo24"));
  // The reservation went with the connection.
  EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
}

// The link transport always gives the acceptance its admission; should it not, an
// authenticated peer gets no reply and leaves no reservation behind.
TEST_F(AcceptFixture, WithoutAnAdmissionAnAuthenticatedPeerIsRefused) {
  const std::shared_ptr<InboundLinkServices> s = services();
  // An empty callback stands for a missing admission. The password exchange still runs in full, so
  // the refusal can only come after a correct answer.
  s->admit = {};
  std::vector<LinkFrame> received;
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  // Draining stays on here, so a reply sent after the answer would be recorded and break the count
  // below. The outcome is NotAdmitted and not Closed, which sets this end apart from a failed
  // check.
  EXPECT_EQ(accept(s, north_login(), {{false, 8005, ""}, {true, 8006, answer}}, &received),
            link_outcome::NotAdmitted);
  ASSERT_EQ(received.size(), 1U) << "the challenge, no reply";
  EXPECT_EQ(received[0].message_type, protocol::wire(protocol::MessageType::LinkChallenge));
  EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
}

// The operator renames the console while the server runs: the next login's reply and its
// duplicate-console check use the new name, not the one the links started with.
TEST_F(AcceptFixture, TheConsoleNameIsReadAtEachLogin) {
  std::string console = "SouthConsole";
  const std::shared_ptr<InboundLinkServices> s = services();
  // The lambda refers to the variable, so the assignment that follows is visible through it. The
  // local identity still says SouthConsole, which means the new name in the reply can have come
  // only from this callback.
  s->console_name = [&console] { return console; };
  console = "RenamedConsole";
  std::vector<LinkFrame> received;
  const std::string answer = answer_link_challenge("7", kHandshakePassword);
  EXPECT_EQ(accept(s, north_login(), {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}},
                   &received, false),
            2);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].message_type, 8001);
  // The surrounding spaces require the name to be a whole word of the reply.
  EXPECT_NE(received[1].payload.view().find(" RenamedConsole "), std::string::npos)
      << received[1].payload.view();

  received.clear();
  // The same services take a second login, now with the new name in lower case. It is refused
  // before any challenge, hence the empty script.
  EXPECT_EQ(accept(s, north_login("19", false, 11, "renamedconsole"), {}, &received), link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].payload.view().find("Duplicate console"), std::string::npos);
  EXPECT_EQ(events.back().kind, link_topology_kind::InboundDuplicateConsole);
}

TEST_F(AcceptFixture, WrongAnswerPublishesAMismatchAndKeepsThisServersDial) {
  {
    // This server's own dial is reserved first, with generation 5. The inner block releases the
    // registry before accept runs, because the acceptance needs the same lock.
    auto guard = registry->lock();
    guard->topology().add_neighbour("north.example");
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
  // Inbound generations start at 101 in this fixture, so an outbound reservation with generation 5
  // can only be the one made above. The failed login neither replaced nor removed it.
  EXPECT_FALSE(held->inbound);
  EXPECT_EQ(held->generation, 5U);
}

// Every case ends in Closed, so the error_id in the log is what tells the decisions apart. The
// signal flag is the peer's request for TLS in its login; without it the acceptance sends no 8040
// and the script is empty.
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
  // The last three cases differ only in what comes back after the 8040 signal. An answer of 4 and
  // a frame of another type both count as a refusal, while an 8040 with an unknown text such as x
  // is reported as malformed.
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
    // The value is copied into the callback, so it does not depend on the loop variable.
    s->backup_exchange_enabled = [backup = c.backup] { return backup; };
    if (c.pinned) {
      peers->entries.begin()->second.tls_fingerprint = handshake_pin();
    }
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(s, north_login("19", c.signal), c.steps, &received), link_outcome::Closed);
    EXPECT_TRUE(handshake_line_has(captured, c.line));
    // The peers outlive the iteration. A pin left in place would make a later plain case fail for
    // the wrong reason, with link-tls-required.
    peers->entries.begin()->second.tls_fingerprint.reset();
  }
}

// Runs every case against a registry in which east.example is already linked, then checks four
// things: the text sent, the event, the log line and whether the login got as far as the
// challenge.
TEST_F(AcceptFixture, ChecksBeforeAuthenticationInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(InboundLinkServices&)> arrange;
    std::string text;  // a part of the refusal text the dialler reads; empty: nothing sent
    std::optional<std::uint8_t> event;
    std::string line;  // a part of a line; empty: none looked for
    bool challenged = false; // the checks passed: the challenge came
  };
  // The two levels of optional keep three states apart. An empty outer value means the limit could
  // not be read, an engaged outer with an empty inner means none is stored, and a number is the
  // limit itself. Passing std::optional<std::uint32_t>() gives the second state, passing
  // std::nullopt the first; both let the login go on to the challenge.
  const auto limit = [](std::optional<std::optional<std::uint32_t>> value) {
    return [value](InboundLinkServices& s) { s.max_direct_links = [value] { return value; }; };
  };
  // Opens one direct link, so a limit of 1 is used up before north.example logs in. The lambda
  // returns void because ASSERT_TRUE needs that; a failure leaves just the lambda, not the test.
  const auto east_linked = [this] {
    LinkSessionStart east;
    east.generation = 1;
    east.outbox = std::make_shared<LinkOutbox>("east");
    ASSERT_TRUE(registry->lock()->open_session("east.example", std::move(east)));
  };
  // north.example announced behind east; `dialled`: this server dials north itself.
  const auto behind_east = [this](bool dialled) {
    // The guard is held for the whole arrangement and released on return, before the acceptance
    // locks the registry. North is announced with id 21 while its login carries 11, so the two
    // share the name but not the id.
    auto guard = registry->lock();
    guard->topology().add_neighbour("east.example");
    ASSERT_TRUE(guard->topology().set_announced_id("east.example", 20));
    ASSERT_TRUE(guard->topology().add_remote_server("east.example", 21, "north.example"));
    // This one extra neighbour entry turns the refusal with a text and an event into a close with
    // neither.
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
    // A new registry for each case, as sessions and topology entries would otherwise pile up. It
    // has to be in place before east_linked() and services(), since both use whatever registry the
    // fixture holds at that moment.
    registry = std::make_shared<SharedLinkRegistry>(LinkRegistryConfig{22, kHandshakeFrameLimit, {}});
    east_linked();
    events.clear();
    testing::CapturedLines captured;
    auto s = services();
    // Comes after services() so a case can alter the services, and before accept so changes to the
    // registry are seen by the checks. The two topology cases leave the services alone and edit
    // the registry.
    c.arrange(*s);
    std::vector<LinkFrame> received;
    const std::vector<ScriptStep> steps =
        c.challenged
            ? std::vector<ScriptStep>{{false, protocol::wire(protocol::MessageType::LinkChallenge),
                                       ""}}
            : std::vector<ScriptStep>{};
    // A challenged dialler reads the challenge and hangs up at once, which avoids waiting for the
    // answer limit. The refused ones drain to the end, so an unexpected extra frame would be
    // noticed.
    EXPECT_EQ(accept(s, north_login(), steps, &received, !c.challenged), link_outcome::Closed);
    if (c.challenged) {
      ASSERT_EQ(received.size(), 1U);
      EXPECT_EQ(received[0].message_type, protocol::wire(protocol::MessageType::LinkChallenge));
    } else if (c.text.empty()) {
      EXPECT_TRUE(received.empty());
    } else {
      ASSERT_EQ(received.size(), 1U);
      EXPECT_EQ(received[0].message_type, 0);
      EXPECT_NE(received[0].payload.view().find(c.text), std::string::npos) << received[0].payload.view();
    }
    // A refusal without an expected event must publish none. For the challenged cases the events
    // are left unchecked, as the dialler breaks off in the middle of the login.
    if (c.event) {
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].kind, *c.event);
    } else if (!c.challenged) {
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
  // The build word is the three characters 1, 9 and tab, which is not the word 19 and so is
  // refused. The tab becomes a space in the log, and the newline in the expected text shows that
  // the line ends right after it.
  EXPECT_EQ(accept(services(), north_login("19\t"), {}, &received), link_outcome::Closed);
  EXPECT_TRUE(handshake_line_has(captured, "error_id=unsupported-network-build host=north.example port=7001 "
                                           "network_build=19 \n"));
  // The text goes even to a peer that asked for TLS.
  received.clear();
  // The word is compared as text, not as a number: 019 is refused although its value is 19.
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
  // The entry switches from password to resolve mode, where the peer is judged by comparing its
  // address with those its name resolves to.
  peers->entries.begin()->second.server.options.auth_mode = LinkAuthMode::Resolve;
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
    // The list is copied into the closure, which lives in s->resolve. A coroutine lambda reaches
    // its captures through the closure, so that object has to exist until the coroutine ends; s
    // keeps it alive through accept.
    s->resolve = [resolved = c.resolved](std::string) -> asio::awaitable<std::vector<asio::ip::address>> {
      std::vector<asio::ip::address> out;
      for (const std::string& text : resolved) {
        out.push_back(asio::ip::make_address(text));
      }
      co_return out;
    };
    std::vector<LinkFrame> received;
    // The script expects the reply as its first frame. When the name resolves elsewhere that read
    // finds a closed connection, the script stops and received stays empty.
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
  // Max must produce an 8016 bundle and Auto a bare 8001 frame, with everything else in the login
  // unchanged.
  for (const Case c : {Case{LinkCompressionMode::Max, 8016}, Case{LinkCompressionMode::Auto, 8001}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    peers->entries.begin()->second.server.options.compression_mode = c.mode;
    std::vector<LinkFrame> received;
    EXPECT_EQ(accept(services(), north_login(),
                     {{false, 8005, ""}, {true, 8006, answer}, {false, 8001, ""}}, &received, false),
              2);
    // The script's last read names 8001 for both modes, so the real type is checked here against
    // the case: 8016 for Max, 8001 for Auto.
    ASSERT_EQ(received.size(), 2U);
    ASSERT_EQ(received[1].message_type, c.type);
    if (c.type == 8016) {
      auto inner = decode_compressed_bundle(received[1].payload.view(), 65535);
      // The bundle has to hold the reply and nothing else. It is then parsed to show that the
      // wrapped frame is a usable reply carrying this server's id, 22.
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
    // Filled in by run_driver while the acceptance fills outcome. Both are read only after
    // run_coro has returned.
    DriverRun run;
    std::uint16_t outcome = 0;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto acceptance = [&]() -> asio::awaitable<void> {
        PlainLinkStream plain(co_await acceptor.async_accept(asio::use_awaitable));
        // One point in time covers both reads, so hello and login together get five seconds, not
        // five each.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The dialler sends its hello first. It has to be taken off the stream before the login,
        // because the acceptance is handed the login and continues from there.
        auto hello = co_await read_link_frame_within(plain, 65535, true, deadline);
        auto login = co_await read_link_frame_within(plain, 65535, true, deadline);
        // Each read can fail in two ways, as a failed result or as a result without a frame.
        // Either one ends the coroutine with outcome still 0, so the later checks on the outcome
        // are not met by a link.
        if (!hello || !*hello || !login || !*login) {
          co_return;
        }
        // The socket moves on to the acceptance, so the plain stream must not be used after this
        // line.
        InboundLinkStart start{std::move(plain.socket()), std::move(**login), 2s, true, nullptr};
        outcome = co_await accept_server_link(s, std::move(start));
      };
      co_await (run_driver(std::move(t), &run) && acceptance());
    });
    return {std::move(run), outcome};
  }

  // Takes the base fixture's target and gives it the identity that the peers map knows as
  // north.example, dialling south.example. The host name must match the configured entry, or the
  // acceptance would refuse the login as not configured.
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
  // The wrong pin is 64 letters b and is given to the dialler alone. The failure therefore has to
  // be logged with direction=outbound.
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
    // Both sides are switched together. The certificates are supplied even in the plain case, so
    // enabled and the pins are what separate the cases.
    t.tls.enabled = s->tls.enabled = c.tls;
    t.tls.certificates = s->tls.certificates = handshake_certificates();
    t.pin = c.pin;
    // The accepting side gets the correct pin whenever the case has one, even a wrong one. Using
    // c.pin here would let the acceptance fail too and blur which side found the mismatch.
    peers->entries.begin()->second.tls_fingerprint = c.pin ? std::optional(handshake_pin()) : std::nullopt;
    const auto [run, outcome] = link(std::move(t), s);
    EXPECT_EQ(run.result, c.result);
    // A TLS link that fails the pin check must not be reported as a TLS link, so the flag is
    // expected only together with an established result.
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
    // The key the dialler presents in its TLS handshake; null means it presents none.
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
    // The results are kept outside the coroutines and checked after the run, because ASSERT macros
    // contain a plain return, which a coroutine does not allow.
    std::optional<LinkFrame> signal;
    std::vector<LinkFrame> secured_frames;
    std::uint16_t outcome = 0;
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      auto dialler = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto plain = std::make_shared<PlainLinkStream>(std::move(socket));
        signal = co_await handshake_read(*plain, true);
        // Answers the 8040 signal with 5, the same text it carried. The exchange up to here is in
        // plain text; only afterwards is the socket handed to the TLS handshake, so the order of
        // these steps is fixed.
        co_await handshake_send(*plain, handshake_frame(8040, "5"), true);
        auto secured = co_await LinkTlsFactory::handshake(std::move(plain->socket()), LinkTlsRole::Client,
                                                          c.client_key, "south.example",
                                                          std::chrono::steady_clock::now() + 5s);
        // Success here does not prove that the server agreed. In TLS 1.3 a client can complete its
        // handshake before the server rejects a missing certificate, so the test relies on whether
        // a frame follows.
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
    // Closed in both cases: one dialler leaves after reading the challenge, the other is turned
    // away in the handshake.
    EXPECT_EQ(outcome, link_outcome::Closed);
    ASSERT_TRUE(signal.has_value());
    EXPECT_EQ(signal->message_type, 8040);
    EXPECT_EQ(signal->payload.view(), "5");
    // The newline at the end requires the line to stop after the port, with no further detail
    // appended.
    const std::string failed = "KESTRUM_SERVER_LINK_REJECTED error_id=link-tls-handshake-failed "
                               "direction=inbound host=north.example port=7001\n";
    if (c.challenged) {
      ASSERT_EQ(secured_frames.size(), 1U);
      EXPECT_EQ(secured_frames[0].message_type,
                protocol::wire(protocol::MessageType::LinkChallenge));
      EXPECT_TRUE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=inbound"));
      EXPECT_FALSE(handshake_line_has(captured, failed));
    } else {
      EXPECT_TRUE(secured_frames.empty()) << "nothing reaches a peer without a certificate";
      EXPECT_TRUE(handshake_line_has(captured, failed));
      EXPECT_FALSE(handshake_line_has(captured, "KESTRUM_SERVER_LINK_TLS_ESTABLISHED"));
      EXPECT_TRUE(events.empty()) << "a refused handshake is no authentication failure";
    }
    EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
  }
  peers->entries.begin()->second.tls_fingerprint.reset();
}

// The script ends after the challenge and draining keeps the dialler connected, so the acceptance
// has to end the exchange by itself. If it did not, the test would never finish.
TEST_F(AcceptFixture, APeerThatNeverAnswersTheChallengeIsClosedWithoutALineAtTheLimit) {
  testing::CapturedLines captured;
  std::vector<LinkFrame> received;
  // The dialler reads the challenge and keeps the connection open without answering.
  EXPECT_EQ(accept(services(), north_login(),
                   {{false, protocol::wire(protocol::MessageType::LinkChallenge), ""}}, &received,
                   true),
            link_outcome::Closed);
  ASSERT_EQ(received.size(), 1U) << "nothing after the challenge";
  EXPECT_EQ(received[0].message_type, protocol::wire(protocol::MessageType::LinkChallenge));
  // The dialect line is written before the challenge and is the one kind of line allowed here.
  // Silence from the peer is thus neither logged as a rejection nor, as checked next, published as
  // an event, unlike a wrong answer.
  for (const std::string& line : captured.lines) {
    EXPECT_NE(line.find("KESTRUM_SERVER_LINK_DIALECT"), std::string::npos) << line;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(registry->lock()->reservation("north.example"), nullptr);
}

} // namespace
} // namespace kestrum::link_handshake_test
