// Two real servers as a guild pair: with the same key one session stays, the one the
// server whose name sorts first dialled, carries its users' private messages both ways,
// and ends when the other stops; with different keys both refuse with
// AuthenticationFailed, neither dials again, and their own clients are not disturbed. No key, proof or other 64-digit hex
// word reaches either server's standard error.

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kPairKey = "north and south share this key!!";
const std::string kOtherKey = "a key that south does not hold!!";

std::string connected_line(const std::string& peer, const std::string& direction) {
  return "KESTRUM_GUILD_CONNECTED peer=" + peer + " direction=" + direction +
         " capabilities=[Chat, Im, Browse, Search, Xfer]\n";
}

// Neither key (as text or in hex) nor any other 64-digit hex word, such as a proof; the
// public fingerprint of the server's own TLS certificate is the one such word allowed.
void expect_no_secret_words(const std::string& err) {
  static const std::regex kHexWord("[0-9A-Fa-f]{64}");
  static const std::regex kFingerprintLine("KESTRUM_OPEN_NAP_TLS_(SELF_SIGNED_CREATED|FINGERPRINT) [^\n]*\n");
  const std::string checked = std::regex_replace(err, kFingerprintLine, "");
  EXPECT_FALSE(std::regex_search(checked, kHexWord)) << checked;
  for (const std::string& key : {kPairKey, kOtherKey}) {
    EXPECT_EQ(err.find(key), std::string::npos);
    EXPECT_EQ(err.find(hex_of(key)), std::string::npos);
  }
}

void expect_local_chat(unsigned short port) {
  Client alice(port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  Client bob(port);
  ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
  alice.send(frame_bytes(205, "bob still here"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice still here"}}));
}

// Alice on north and bob on south reach each other by private message under their plain
// names.
void expect_private_messages_cross(Client& alice, Client& bob) {
  alice.send(frame_bytes(205, "bob hello from north"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice hello from north"}}));
  bob.send(frame_bytes(205, "alice hello from south"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob hello from south"}}));
}

// Bob's ping to alice crosses as a relayed message and her pong comes back the same way.
void expect_ping_crosses(Client& alice, Client& bob) {
  bob.send(frame_bytes(751, "alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{751, "bob"}}));
  alice.send(frame_bytes(752, "bob"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{752, "alice"}}));
}

class GuildPairEndToEnd : public GuildPairTest {
protected:
  // Waits until the session north dialled is up on both ends and south's own dial has
  // settled as the duplicate.
  void wait_until_paired() {
    ASSERT_TRUE(wait_for_err(*north_.process, connected_line("south.example", "Outbound"), 30s));
    ASSERT_TRUE(wait_for_err(*south_.process, connected_line("north.example", "Inbound"), 30s));
    ASSERT_TRUE(wait_until_guild_settled(north_.root, "south.example"));
    ASSERT_TRUE(wait_until_guild_settled(south_.root, "north.example"));
  }
};

TEST_F(GuildPairEndToEnd, TheSameKeyKeepsTheSessionNorthDialled) {
  ASSERT_TRUE(start_pair("guild-pair", kPairKey, kPairKey));
  EXPECT_TRUE(wait_for_err(*north_.process, connected_line("south.example", "Outbound"), 30s));
  EXPECT_TRUE(wait_for_err(*south_.process, connected_line("north.example", "Inbound"), 30s));
  // South's own dial loses to north's on both sides: refused at registration, or
  // registered first and then closed as the duplicate; either way with code 6.
  ASSERT_TRUE(wait_until_guild_settled(north_.root, "south.example"));
  ASSERT_TRUE(wait_until_guild_settled(south_.root, "north.example"));
  for (const std::string& err : {north_.process->err_so_far(), south_.process->err_so_far()}) {
    EXPECT_EQ(occurrences(err, "KESTRUM_GUILD_DISCONNECTED"), occurrences(err, "reason=6 ")) << err;
  }
  // South stops: north's session ends by the peer's NormalClose.
  stop(south_);
  EXPECT_TRUE(wait_for_err(*north_.process, "KESTRUM_GUILD_DISCONNECTED peer=south.example reason=1 by=remote detail=\n", 30s));
  stop_pair();
  EXPECT_EQ(occurrences(north_.err, "KESTRUM_GUILD_HANDSHAKE_REFUSED"), 0u) << north_.err;
  EXPECT_EQ(occurrences(south_.err, "KESTRUM_GUILD_HANDSHAKE_REFUSED"), 0u) << south_.err;
  expect_no_secret_words(north_.err);
  expect_no_secret_words(south_.err);
}

// Users who log in after the session is up reach each other under their plain names;
// once bob logs out, north no longer knows him.
TEST_F(GuildPairEndToEnd, UsersOfBothServersExchangePrivateMessages) {
  ASSERT_TRUE(start_pair("guild-pair-users", kPairKey, kPairKey));
  ASSERT_NO_FATAL_FAILURE(wait_until_paired());
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  {
    Client bob(south_.port);
    ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
    ASSERT_TRUE(wait_until_online(alice, "bob"));
    ASSERT_TRUE(wait_until_online(bob, "alice"));
    expect_private_messages_cross(alice, bob);
    expect_ping_crosses(alice, bob);
  }
  ASSERT_TRUE(wait_until_offline(alice, "bob")); // bob's departure crosses
  alice.send(frame_bytes(205, "bob still there?"));
  const std::vector<Frame> answer = alice.frames(1, 10s);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].type, 404);
  EXPECT_NE(answer[0].payload.find("bob"), std::string::npos) << answer[0].payload;
  stop_pair();
}

// Users on both servers before the session (alice and one carol on north, another carol
// on south) cross in the attach snapshots, bob on south after it in a live announcement:
// plain names where they are free, the home server's name where the nick is taken; a
// ping and its pong cross.
TEST_F(GuildPairEndToEnd, UsersFromBeforeAndAfterTheSessionReachEachOther) {
  ASSERT_TRUE(start_pair("guild-pair-names", kPairKey, kPairKey, true));
  // A server that printed its version line may not serve logins yet.
  ASSERT_TRUE(wait_until_serving(north_));
  ASSERT_TRUE(wait_until_serving(south_));
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  Client north_carol(north_.port);
  ASSERT_EQ(login_answer(north_carol, "carol", "anything"), 3);
  Client south_carol(south_.port);
  ASSERT_EQ(login_answer(south_carol, "carol", "anything"), 3);
  open_gates();
  ASSERT_NO_FATAL_FAILURE(wait_until_paired());
  {
    Client bob(south_.port);
    ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
    // Bob's announcement crosses after south's snapshot; north's snapshot reached south.
    ASSERT_TRUE(wait_until_online(alice, "bob"));
    ASSERT_TRUE(wait_until_online(bob, "alice"));

    expect_private_messages_cross(alice, bob);

    // Each carol reaches the other under the other's home server's name.
    alice.send(frame_bytes(205, "carol(south.example) to the south"));
    EXPECT_EQ(south_carol.frames(1, 10s), (std::vector<Frame>{{205, "alice to the south"}}));
    south_carol.send(frame_bytes(205, "carol(north.example) to the north"));
    EXPECT_EQ(north_carol.frames(1, 10s),
              (std::vector<Frame>{{205, "carol(south.example) to the north"}}));

    expect_ping_crosses(alice, bob);
    // North's whois names bob's server.
    alice.send(frame_bytes(603, "bob"));
    const std::vector<Frame> whois = alice.frames(1, 10s);
    ASSERT_EQ(whois.size(), 1u);
    EXPECT_EQ(whois[0].type, 604);
    EXPECT_TRUE(whois[0].payload.starts_with("bob ")) << whois[0].payload;
    EXPECT_NE(whois[0].payload.find("south.example"), std::string::npos) << whois[0].payload;
  }
  ASSERT_TRUE(wait_until_offline(alice, "bob")); // bob's departure crosses
  alice.send(frame_bytes(205, "bob still there?"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "user bob is not online"}}));
  EXPECT_TRUE(north_carol.until_quiet().empty());
  stop_pair();
}

// A display name saved on south is its guild label, and north learns it at its next
// handshake with south, as the server name page says at the save: only the hello carries
// a label, and north names south's users by it ("bob(label)") for the whole session. The
// name south runs with stays, so no restart of south is asked for.
TEST_F(GuildPairEndToEnd, ASavedDisplayNameReachesThePeerAtItsNextHandshake) {
  ASSERT_TRUE(start_pair("guild-pair-label", kPairKey, kPairKey));
  ASSERT_NO_FATAL_FAILURE(wait_until_paired());
  Client bob(south_.port);
  ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
  // Whether a private message from `alice` to `target` reaches bob; otherwise north
  // answers that nobody of that name is online.
  const auto reaches_bob = [&bob](Client& alice, const std::string& target) {
    alice.send(frame_bytes(205, target + " are you there"));
    const Frame message{205, "alice are you there"};
    if (next_frame_where(
            bob, [&](const Frame& frame) { return frame == message; }, 5s)) {
      return true;
    }
    EXPECT_EQ(alice.frames(1, 5s),
              (std::vector<Frame>{{404, "user " + target + " is not online"}}));
    return false;
  };
  {
    Client alice(north_.port);
    ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
    ASSERT_TRUE(wait_until_online(alice, "bob"));
    EXPECT_TRUE(reaches_bob(alice, "bob(south.example)"));

    const unsigned short south_admin = listening_port(south_.process->err_so_far());
    ASSERT_NE(south_admin, 0);
    const std::string page = admin_call(south_admin, "GET", "/api/v1/admin/settings/server-name");
    const std::string revision = revision_in(http_body(page));
    const std::string saved =
        admin_call(south_admin, "PUT", "/api/v1/admin/settings/server-name",
                   "If-Match: \"" + revision + "\"\r\n",
                   R"({"serverName":"south.example","displayName":"southside"})");
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;
    EXPECT_NE(saved.find(R"("restartRequired":false)"), std::string::npos) << saved;

    // The session north is in began under south's old identity: bob has no new name there.
    EXPECT_FALSE(reaches_bob(alice, "bob(southside)"));
    EXPECT_TRUE(reaches_bob(alice, "bob(south.example)"));
  }

  // North's next session with south (north restarts and dials) carries the new label.
  stop(north_);
  ASSERT_TRUE(launch(north_));
  ASSERT_TRUE(wait_for_err(*north_.process, connected_line("south.example", "Outbound"), 30s));
  ASSERT_TRUE(
      wait_for_err_count(*south_.process, connected_line("north.example", "Inbound"), 2, 30s));
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  EXPECT_TRUE(reaches_bob(alice, "bob(southside)"));
  stop_pair();
}

// A peer registered on north that breaks the rules after its handshake is answered for
// each frame and changes nothing: an announcement in another server's name, a private
// message from a user it never announced, an unknown guild type, a payload that does
// not parse.
TEST_F(GuildPairEndToEnd, WhatAPeerMayNotSendIsAnsweredAndChangesNothing) {
  const std::string third_key = "the third peer holds this key!!!";
  north_extra_peers_.push_back({"third.example", third_key});
  ASSERT_TRUE(start_pair("guild-pair-third", kPairKey, kPairKey));
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);

  ScriptedGuildPeer third(north_.port, "third.example", "north.example", third_key);
  ASSERT_TRUE(third.proved) << third.refusal;
  ASSERT_TRUE(wait_for_err(*north_.process, connected_line("third.example", "Inbound"), 30s));
  // The attach snapshot: north's cluster list, its users, the count.
  const std::vector<Frame> snapshot = frames_until(third.client, 9012);
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(snapshot.front(), (Frame{9008, "north.example -"}));
  EXPECT_EQ(payloads_of(snapshot, 9010).size(), 1u); // alice; south's users are not north's

  struct Case {
    Frame sent;
    Frame answer;
  };
  const std::vector<Case> cases = {
      {{9010, "south.example dave 0 User 0 0 \"x\" 0"}, {9007, "9010 14"}},
      {{9030, "third.example zed alice hello"}, {9007, "9030 13"}},
      {{9100, "third.example"}, {9007, "9100 8"}},
      {{9010, "third.example dave"}, {9007, "9010 6"}},
  };
  for (const Case& c : cases) {
    third.client.send(frame_bytes(c.sent.type, c.sent.payload));
    EXPECT_EQ(third.client.frames(1, 10s), (std::vector<Frame>{c.answer})) << c.sent;
  }
  EXPECT_TRUE(alice.until_quiet().empty()); // zed's message never came
  alice.send(frame_bytes(205, "dave are you there?"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "user dave is not online"}}));
  stop_pair();
}

TEST_F(GuildPairEndToEnd, DifferentKeysAreRefusedOnBothSidesOnce) {
  ASSERT_TRUE(start_pair("guild-pair-keys", kPairKey, kOtherKey));
  const std::string refused_in =
      "KESTRUM_GUILD_HANDSHAKE_REFUSED direction=inbound reason=5 by=local detail=proof-mismatch\n";
  const auto refused_out = [](const std::string& peer) {
    return "KESTRUM_GUILD_HANDSHAKE_REFUSED direction=outbound peer=" + peer + " reason=5 by=remote detail=\n";
  };
  EXPECT_TRUE(wait_for_err(*north_.process, refused_in, 30s));
  EXPECT_TRUE(wait_for_err(*north_.process, refused_out("south.example"), 30s));
  EXPECT_TRUE(wait_for_err(*south_.process, refused_in, 30s));
  EXPECT_TRUE(wait_for_err(*south_.process, refused_out("north.example"), 30s));

  expect_local_chat(north_.port);
  expect_local_chat(south_.port);
  stop_pair();
  for (const std::string* err : {&north_.err, &south_.err}) {
    EXPECT_EQ(occurrences(*err, "KESTRUM_GUILD_HANDSHAKE_REFUSED"), 2u) << *err;
    EXPECT_EQ(occurrences(*err, "KESTRUM_GUILD_CONNECTED"), 0u) << *err;
    expect_no_secret_words(*err);
  }
}

} // namespace
} // namespace kestrum::e2e
