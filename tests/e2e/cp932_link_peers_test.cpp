// A real south.example between two scripted peers of the older dialect (CP932 text,
// plain links of build 19), east.example and west.example, with a UTF-8 client and a
// CP932 client on south. Japanese text crosses south in every direction: in user
// records (east's user relayed to west, a south user published to both), in a channel
// message of a south user, in a channel message east floods, and in a private message
// to east's user. Each peer reads exactly the CP932 bytes, never UTF-8, and each client
// on south reads the flooded line in its own encoding. A browse of east's user, answered
// in CP932, reads right on both clients too. An operator's ban by address never reaches
// such a peer, his ban by name does.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace cp932_link_peers_test {
namespace {

using namespace std::chrono_literals;

// "日本語テスト" in CP932 and in UTF-8.
const std::string kTestCp932 = "\x93\xfa\x96\x7b\x8c\xea\x83\x65\x83\x58\x83\x67";
const std::string kTestUtf8 =
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88";
// "花子" (a client text of a south user) in CP932 and in UTF-8.
const std::string kFlowerCp932 = "\x89\xd4\x8e\x71";
const std::string kFlowerUtf8 = "\xe8\x8a\xb1\xe5\xad\x90";

const std::string kPeerPassword = "peer-secret";

struct ScriptedPeer {
  std::string name;
  unsigned short port = 0;
  int id = 0;
  std::string user; // the one user it announces
};

const ScriptedPeer kEast{"east.example", 7777, 4242, "taro"};
const ScriptedPeer kWest{"west.example", 7778, 4243, "ken"};

// What a peer read, as it reads it: every frame kept, so a test can look for a text in
// all of them.
struct PeerReading {
  std::vector<Frame> seen;

  // Reads until a frame holds `part` (30 s at most); true when one did.
  bool until_holding(Client& peer, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (Frame& frame : peer.frames(1, 500ms)) {
        const bool found = frame.payload.find(part) != std::string::npos;
        seen.push_back(std::move(frame));
        if (found) {
          return true;
        }
      }
    }
    return false;
  }
  [[nodiscard]] bool any_holding(const std::string& part) const {
    return std::ranges::any_of(seen, [&](const Frame& frame) {
      return frame.payload.find(part) != std::string::npos;
    });
  }
  [[nodiscard]] std::string dump() const {
    std::string out;
    for (const Frame& frame : seen) {
      out += std::to_string(frame.type) + " " + frame.payload + "\n";
    }
    return out;
  }
};

class Cp932LinkPeersEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    south_ = &add_server("south.example", "SouthConsole", 60'000);
    for (const ScriptedPeer& peer : {kEast, kWest}) {
      LinkedServer row_for;
      row_for.name = peer.name;
      configure_link(*south_, row_for, scripted_peer_row(kPeerPassword), peer.port);
    }
    sqlite_exec(south_->database(),
                no_chat_flood_sql() + "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;");
    before_start();
    start(*south_);
  }

  // What a fixture changes in south's database before it starts.
  virtual void before_start() {}

  // Links `peer` by password, reads south's sync to its closing 214 and sends its own:
  // its user (client text `client`, in CP932), then the enveloped 214 that ends it.
  std::optional<Client> linked(const ScriptedPeer& peer, const std::string& client) {
    Client link(south_->port, true);
    const std::string id = std::to_string(peer.id);
    link.send(link_frame_bytes(920, "00") +
              link_frame_bytes(8000, peer.name + " " + std::to_string(peer.port) + " " + peer.name +
                                         " 19 " + id + " PeerConsole" + id + " \"Peer 1.0\" PeerConsole" +
                                         id + " " + id));
    const std::vector<Frame> challenge = link.frames(1, 10s);
    if (challenge.size() != 1 || challenge[0].type != 8005) {
      return std::nullopt;
    }
    link.send(link_frame_bytes(8006, md5_upper_hex(challenge[0].payload + kPeerPassword)));
    if (!admitted_through_sync_end(link)) {
      return std::nullopt;
    }
    link.send(link_frame_bytes(8012, peer.user + " pw \"" + client + "\" 1 0 0 0 0 0 0 0 0 0 0 " + id +
                                         " 0 0") +
              link_frame_bytes(8003, "214 " + id + " 0 0 0"));
    return link;
  }

  // A login of `nick` on south whose client text is `client`; a UTF-8 session says so
  // first with the capability hello.
  std::optional<Client> logged_in(const std::string& nick, const std::string& client, bool utf8) {
    Client session(south_->port);
    if (utf8) {
      session.send(frame_bytes(9200, "1 9203 9207 9274 9290"));
      if (session.frames(1, 10s).size() != 1) {
        return std::nullopt;
      }
    }
    session.send(frame_bytes(2, nick + " x 0 \"" + client + "\" 3"));
    const std::vector<Frame> first = session.frames(1, 20s);
    if (first.empty() || first[0].type != 3) {
      return std::nullopt;
    }
    (void)session.until_quiet();
    return session;
  }

  LinkedServer* south_ = nullptr;
};

TEST_F(Cp932LinkPeersEndToEnd, JapaneseTextReachesCp932PeersAsCp932AndEachClientInItsEncoding) {
  // West links first, so that east's user reaches it on the live link, not in its sync.
  std::optional<Client> west = linked(kWest, "plain 1.0");
  ASSERT_TRUE(west.has_value()) << south_->err();
  std::optional<Client> east = linked(kEast, kTestCp932 + " 1.0");
  ASSERT_TRUE(east.has_value()) << south_->err();
  PeerReading at_east;
  PeerReading at_west;

  // East's user record, relayed to west, keeps its CP932 client text.
  EXPECT_TRUE(at_west.until_holding(*west, "taro")) << at_west.dump() << south_->err();
  EXPECT_TRUE(at_west.any_holding(kTestCp932 + " 1.0") || at_west.until_holding(*west, kTestCp932 + " 1.0"))
      << at_west.dump();

  // A south user's record reaches both peers with its client text in CP932.
  std::optional<Client> hanako = logged_in("hanako", kFlowerUtf8 + " 1.0", true);
  ASSERT_TRUE(hanako.has_value()) << south_->err();
  std::optional<Client> yuki = logged_in("yuki", "plain 1.0", false);
  ASSERT_TRUE(yuki.has_value()) << south_->err();
  EXPECT_TRUE(at_east.until_holding(*east, kFlowerCp932)) << at_east.dump();
  EXPECT_TRUE(at_west.until_holding(*west, kFlowerCp932)) << at_west.dump();

  // A channel line of hanako (UTF-8 session) goes to the peers in CP932.
  hanako->send(frame_bytes(400, "#lobby"));
  yuki->send(frame_bytes(400, "#lobby"));
  (void)hanako->until_quiet();
  (void)yuki->until_quiet();
  east->send(link_frame_bytes(8003, "400 4242 taro #lobby"));
  ASSERT_TRUE(members_become(*hanako, "#lobby", {"hanako", "yuki", "taro"})) << south_->err();
  (void)yuki->until_quiet();
  hanako->send(frame_bytes(402, "#lobby " + kTestUtf8));
  EXPECT_TRUE(at_east.until_holding(*east, "#lobby " + kTestCp932)) << at_east.dump();
  EXPECT_TRUE(at_west.until_holding(*west, "#lobby " + kTestCp932)) << at_west.dump();
  (void)yuki->until_quiet();

  // A line east floods reaches west byte for byte and each south client in its encoding.
  const std::string flood = "402 4242 taro #lobby " + kTestCp932 + "!";
  east->send(link_frame_bytes(8003, flood));
  EXPECT_TRUE(at_west.until_holding(*west, kTestCp932 + "!")) << at_west.dump();
  EXPECT_TRUE(at_west.any_holding(flood)) << at_west.dump();
  const std::vector<Frame> to_hanako =
      frames_until_holding(*hanako, 403, "#lobby taro " + kTestUtf8 + "!", 10s);
  EXPECT_NE(std::ranges::find(to_hanako, Frame{403, "#lobby taro " + kTestUtf8 + "!"}), to_hanako.end());
  const std::vector<Frame> to_yuki =
      frames_until_holding(*yuki, 403, "#lobby taro " + kTestCp932 + "!", 10s);
  EXPECT_NE(std::ranges::find(to_yuki, Frame{403, "#lobby taro " + kTestCp932 + "!"}), to_yuki.end());

  // A private message to east's user.
  hanako->send(frame_bytes(205, "taro " + kTestUtf8 + "?"));
  EXPECT_TRUE(at_east.until_holding(*east, kTestCp932 + "?")) << at_east.dump();

  // Nothing of it ever went to a peer as UTF-8.
  for (const PeerReading* reading : {&at_east, &at_west}) {
    EXPECT_FALSE(reading->any_holding(kTestUtf8)) << reading->dump();
    EXPECT_FALSE(reading->any_holding(kFlowerUtf8)) << reading->dump();
  }
}

// A browse of east's user from each client on south: east answers in CP932, as peers of
// its dialect do, and each client reads the file name in its own encoding.
TEST_F(Cp932LinkPeersEndToEnd, ABrowseOfAPeersUserReadsRightInEachClientsEncoding) {
  std::optional<Client> east = linked(kEast, "plain 1.0");
  ASSERT_TRUE(east.has_value()) << south_->err();
  std::optional<Client> hanako = logged_in("hanako", "plain 1.0", true);
  ASSERT_TRUE(hanako.has_value()) << south_->err();
  std::optional<Client> yuki = logged_in("yuki", "plain 1.0", false);
  ASSERT_TRUE(yuki.has_value()) << south_->err();
  PeerReading at_east;
  const auto entry = [](const std::string& name) {
    return "taro \"C:\\music\\" + name + ".mp3\" 0123456789abcdef0123456789abcdef 1000 128 44100 300";
  };
  for (auto [client, nick, name] : {std::tuple{&*hanako, "hanako", kTestUtf8}, std::tuple{&*yuki, "yuki", kTestCp932}}) {
    SCOPED_TRACE(nick);
    client->send(frame_bytes(211, "taro"));
    ASSERT_TRUE(at_east.until_holding(*east, std::string(nick) + " taro")) << at_east.dump() << south_->err();
    east->send(link_frame_bytes(8100, "212 " + std::string(nick) + " " + entry(kTestCp932)) +
               link_frame_bytes(8100, "213 " + std::string(nick) + " taro 0"));
    const std::vector<Frame> got = frames_until(*client, 213);
    EXPECT_EQ(payloads_of(got, 212), std::vector<std::string>{entry(name)}) << south_->err();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Frame{213, "taro 0"}));
  }
}

// mods, a Moderator of south.example, whose bans go to every linked server.
class OlderPeerBansEndToEnd : public Cp932LinkPeersEndToEnd {
protected:
  void before_start() override {
    sqlite_exec(south_->database(),
                sealed_registered_account_sql(*south_, "B0570000000000000000000000000044", "mods", 2));
  }
};

// Bans by address (a range, a span) and by name from mods: east, a peer of the older
// dialect, is told of the ban by name alone, never of one naming an address, which its
// software cannot read.
TEST_F(OlderPeerBansEndToEnd, AnOperatorsAddressBanNeverReachesAnOlderPeer) {
  std::optional<Client> east = linked(kEast, "plain 1.0");
  ASSERT_TRUE(east.has_value()) << south_->err();
  Client mods(south_->port);
  ASSERT_EQ(login_answer(mods, "mods", "e2e-secret"), 3) << south_->err();
  (void)mods.until_quiet();
  for (const std::string ban : {"*!2001:db8::/48 range", "*!10.3.0.1-10.3.0.9 span", "villain named"}) {
    mods.send(frame_bytes(612, ban));
  }
  PeerReading at_east;
  // The ban by name comes last: the two before it would have come first.
  EXPECT_TRUE(at_east.until_holding(*east, " villain ")) << at_east.dump() << south_->err();
  EXPECT_FALSE(at_east.any_holding("2001:db8")) << at_east.dump();
  EXPECT_FALSE(at_east.any_holding("10.3.0.1")) << at_east.dump();
}

} // namespace
} // namespace cp932_link_peers_test
} // namespace kestrum::e2e
