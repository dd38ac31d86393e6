// What clients see of the statistics, keyword joins, transfers, voice and login notices,
// against the real `serve` on loopback: the statistics count the shared files;
// a keyword autojoin tells the client of its joins and refusals as a join by hand does,
// and completes a name without "#" when the server asks for it; an upload acceptance
// reaches only the user who asked for that file, once; voice needs a moderated channel,
// and an operator on a linked server is told of a voice change once; an administrator's
// login brings only its level notice; a Leech's transfer reports count.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/digests.hpp"
#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace client_visible_parity_test {
namespace {

using namespace std::chrono_literals;

// A share (100) of `path` with `size` bytes.
std::string share_frame(const std::string& path, std::uint64_t size) {
  return frame_bytes(100, "\"" + path + "\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(size) + " 128 44100 300");
}

std::vector<std::uint16_t> types_of(const std::vector<Frame>& frames) {
  std::vector<std::uint16_t> types;
  types.reserve(frames.size());
  for (const Frame& frame : frames) {
    types.push_back(frame.type);
  }
  return types;
}

class ClientVisibleParity : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("client-visible-parity", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") + no_reconnect_cooldown_sql() +
             no_chat_flood_sql() +
             registered_account_sql("5A000000000000000000000000000031", "Mona", 2) +
             registered_account_sql("5A000000000000000000000000000032", "Ada", 3) +
             registered_account_sql("5A000000000000000000000000000033", "Leechy", 0) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             runtime_settings_sql({{"keywordFileAutojoinEnabled", "json('true')"},
                                   {"keywordFileAutojoinPrefix", "'kw_'"},
                                   {"prependChannelHash", "json('true')"}});
    });
  }

  // Logs `nick` in (data port `data_port`) and reads its greeting and what follows it.
  Client user(const std::string& nick, const std::string& password = "x",
              unsigned short data_port = 0) {
    Client client(port_);
    EXPECT_EQ(login_answer(client, nick, password, data_port), 3) << nick << server_->err_so_far();
    return client;
  }

  // The same after offering the share-done extension, so a test can wait for its files.
  Client sharer(const std::string& nick) {
    Client client(port_);
    offer_share_done(client);
    EXPECT_EQ(login_answer(client, nick, "x"), 3) << nick << server_->err_so_far();
    return client;
  }
};

TEST_F(ClientVisibleParity, StatisticsCountTheSharedFiles) {
  Client alice = sharer("alice");
  // Three files of 512 MiB: 1.5 GiB in all, which the answer shows as 1 GB.
  constexpr std::uint64_t kHalfGiB = std::uint64_t{1} << 29;
  alice.send(share_frame("C:\\music\\one.mp3", kHalfGiB) + share_frame("C:\\music\\two.mp3", kHalfGiB) +
             share_frame("C:\\music\\three.mp3", kHalfGiB));
  share_done(alice);

  Client bob = user("bob");
  bob.send(frame_bytes(214, ""));
  // alice, bob and the console user.
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{214, "3 3 1"}}));

  Client mona = user("Mona", "e2e-secret");
  mona.send(frame_bytes(10115, ""));
  const std::vector<Frame> usage = mona.frames(1, 10s);
  ASSERT_EQ(usage.size(), 1U);
  ASSERT_EQ(usage[0].type, 10115);
  const std::vector<std::string> fields = fields_of(usage[0].payload);
  ASSERT_EQ(fields.size(), 16U) << usage[0];
  EXPECT_EQ(fields[3], "3") << usage[0]; // total files
  EXPECT_EQ(fields[4], "1") << usage[0]; // total gigabytes
}

// A keyword file joins its sharer as a join by hand of the same name would: the same
// frames for a new channel, the same refusal for one that cannot be joined.
TEST_F(ClientVisibleParity, AKeywordAutojoinTellsTheClientAsAHandJoinDoes) {
  Client alice = user("alice");
  Client bob = user("bob");
  // A full channel: Mona and carol fill its two places.
  Client mona = user("Mona", "e2e-secret");
  join_channel(mona, "#kwfull");
  mona.send(frame_bytes(826, "#kwfull 2"));
  (void)mona.until_quiet();
  Client carol = user("carol");
  join_channel(carol, "#kwfull");
  (void)mona.until_quiet();

  const std::string long_name(40, 'x');
  struct Case {
    std::string what;
    std::string file;    // shared by alice
    std::string by_hand; // what bob joins by hand (a different new channel, or the same)
    std::string joined;  // the channel alice ends up in; empty: refused
  };
  const std::vector<Case> cases{
      {"a name with its hash", "C:\\share\\kw_#kwjazz.mp3", "#handjazz", "#kwjazz"},
      {"a name the server completes", "D:/share/kw_blues.mp3", "handblues", "#blues"},
      {"a name too long for a channel", "kw_" + long_name + ".mp3", long_name, ""},
      {"a full channel", "kw_#kwfull.mp3", "#kwfull", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob.send(frame_bytes(400, c.by_hand));
    const std::vector<Frame> by_hand = bob.drain();
    alice.send(share_frame(c.file, 4096));
    const std::vector<Frame> auto_joined = alice.drain();
    ASSERT_FALSE(by_hand.empty());
    if (c.joined.empty()) {
      // The refusal text, exactly as a join by hand gets it.
      EXPECT_EQ(auto_joined, by_hand);
      EXPECT_EQ(by_hand.front().type, 404) << by_hand.front();
      continue;
    }
    ASSERT_FALSE(auto_joined.empty());
    EXPECT_EQ(auto_joined.front(), (Frame{405, c.joined}));
    EXPECT_EQ(types_of(auto_joined), types_of(by_hand)) << ::testing::PrintToString(auto_joined)
                                                        << ::testing::PrintToString(by_hand);
    // A later join by hand finds the member already there and answers nothing.
    alice.send(frame_bytes(400, c.joined));
    EXPECT_TRUE(alice.until_quiet().empty());
    // alice is a member: she hears the channel.
    bob.send(frame_bytes(400, c.joined));
    (void)bob.drain();
    (void)alice.until_quiet();
    bob.send(frame_bytes(402, c.joined + " hello"));
    EXPECT_TRUE(holds_frame(alice.drain(), Frame{403, c.joined + " bob hello"}));
    (void)bob.until_quiet();
  }
}

// An acceptance (608) or a refusal (609) of an upload reaches the downloader only for a
// request it made, and only once.
TEST_F(ClientVisibleParity, AnUploadAnswerReachesOnlyTheUserWhoAsked) {
  const LoopbackDataPort alice_data;
  const LoopbackDataPort bob_data;
  Client alice = user("alice", "x", alice_data.port());
  Client bob = user("bob", "x", bob_data.port());
  const Frame not_online{404, "user alice is not online"};

  struct Case {
    std::string what;
    bool requested;   // alice asked bob for the file first
    std::uint16_t answer;
    std::uint16_t delivered; // what alice gets of it; 0: nothing (bob is told she is not online)
  };
  const std::vector<Case> cases{
      {"an acceptance nobody asked for", false, 608, 0},
      {"a refusal nobody asked for", false, 609, 0},
      {"an acceptance of a request", true, 608, 204},
      {"a refusal of a request", true, 609, 609},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "\"C:\\share\\song " + std::to_string(++file) + ".mp3\"";
    if (c.requested) {
      alice.send(frame_bytes(203, "bob " + name));
      EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{607, "alice " + name + " 3"}}));
    }
    bob.send(frame_bytes(c.answer, "alice " + name));
    const std::vector<Frame> got = c.delivered == 0 ? alice.until_quiet() : alice.drain();
    if (c.delivered == 0) {
      EXPECT_TRUE(got.empty()) << ::testing::PrintToString(got);
      EXPECT_EQ(bob.drain(), (std::vector<Frame>{not_online}));
      continue;
    }
    ASSERT_EQ(got.size(), 1U) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0].type, c.delivered);
    EXPECT_TRUE(got[0].payload.starts_with("bob ")) << got[0];
    EXPECT_TRUE(bob.until_quiet().empty());
    // The same answer again finds no request.
    bob.send(frame_bytes(c.answer, "alice " + name));
    EXPECT_TRUE(alice.until_quiet().empty());
    EXPECT_EQ(bob.drain(), (std::vector<Frame>{not_online}));
  }
}

TEST_F(ClientVisibleParity, VoiceNeedsAModeratedChannel) {
  Client mona = user("Mona", "e2e-secret");
  join_channel(mona, "#plain");
  Client amy = user("amy");
  join_channel(amy, "#plain");
  (void)mona.until_quiet();

  mona.send(frame_bytes(10211, "#plain amy"));
  EXPECT_EQ(mona.drain(), (std::vector<Frame>{{404, "Channel #plain is not moderated."}}));
  EXPECT_TRUE(amy.until_quiet().empty());

  mona.send(frame_bytes(10209, "#plain +m"));
  (void)mona.until_quiet();
  (void)amy.until_quiet();
  mona.send(frame_bytes(10211, "#plain amy"));
  const std::vector<Frame> told = amy.drain();
  EXPECT_EQ(count_holding(told, 403, "gave you permission to speak on channel #plain"), 1U)
      << ::testing::PrintToString(told);
  amy.send(frame_bytes(402, "#plain may I"));
  EXPECT_TRUE(holds_frame(mona.drain(), Frame{403, "#plain amy may I"}));
}

// Login notices and transfer reports.
TEST_F(ClientVisibleParity, AnAdministratorIsToldItsLevelOnlyAndALeechsReportsCount) {
  Client ada(port_);
  ada.send(frame_bytes(2, "Ada e2e-secret 0 \"e2e client 1.0\" 3"));
  std::vector<Frame> greeting = ada.drain(1000ms);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.front().type, 3);
  EXPECT_EQ(payloads_of(greeting, 404),
            std::vector<std::string>{"Server e2e.example set your user level to Admin (3)."});

  Client leech = user("Leechy", "e2e-secret");
  leech.send(frame_bytes(218, "") + frame_bytes(220, "") + frame_bytes(220, "") +
             frame_bytes(221, ""));
  EXPECT_TRUE(leech.until_quiet().empty());
  // The totals (one download, two uploads) and the transfers still running (one each)
  // count. (ada, an operator, was told of the Leech's login first.)
  EXPECT_EQ(ada.drain(), (std::vector<Frame>{{404, "e2e.example set Leechy to level 0 (Leech)"}}));
  ada.send(frame_bytes(8113, "Leechy"));
  EXPECT_EQ(ada.frames(1, 10s), (std::vector<Frame>{{8113, "Leechy 2 3 -1 -1"}}));
}

// A voice change made on a.example reaches b.example's operator in the channel once.
class LinkedVoiceParity : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(2);
    allow_channel_creation({a_, b_});
    sqlite_exec(a_->database(),
                sealed_registered_account_sql(*a_, "5A000000000000000000000000000041", "alice", 2));
    sqlite_exec(b_->database(),
                sealed_registered_account_sql(*b_, "5A000000000000000000000000000042", "bob", 2));
    start_from_far_end(line);
  }
};

TEST_F(LinkedVoiceParity, AnOperatorOnTheOtherServerIsToldOnce) {
  Client alice(a_->port);
  ASSERT_EQ(login_answer(alice, "alice", "e2e-secret"), 3) << a_->err();
  Client amy(a_->port);
  ASSERT_EQ(login_answer(amy, "amy", "x"), 3) << a_->err();
  Client bob(b_->port);
  ASSERT_EQ(login_answer(bob, "bob", "e2e-secret"), 3) << b_->err();
  Client ben(b_->port);
  ASSERT_EQ(login_answer(ben, "ben", "x"), 3) << b_->err();
  for (Client* client : {&alice, &amy, &bob, &ben}) {
    client->send(frame_bytes(400, "#chat"));
    (void)client->until_quiet();
  }
  const std::vector<std::string> all{"alice", "amy", "bob", "ben"};
  ASSERT_TRUE(members_become(alice, "#chat", all)) << a_->err();
  ASSERT_TRUE(members_become(bob, "#chat", all)) << b_->err();
  alice.send(frame_bytes(10209, "#chat +m"));
  for (Client* client : {&alice, &amy, &bob, &ben}) {
    (void)client->until_quiet();
  }

  alice.send(frame_bytes(10211, "#chat amy"));
  const std::string notice = "#chat Server alice gave amy permission to speak on this channel.";
  const std::vector<Frame> bob_got = frames_until_holding_then_quiet(bob, 403, notice, 20s);
  EXPECT_EQ(count_holding(bob_got, 403, notice), 1U) << ::testing::PrintToString(bob_got) << b_->err();
  // ben holds no operator rights: he is not told.
  EXPECT_EQ(count_holding(ben.until_quiet(), 403, "permission to speak"), 0U);
  const std::vector<Frame> amy_got = amy.drain();
  EXPECT_EQ(count_holding(amy_got, 403, "gave you permission to speak on channel #chat"), 1U)
      << ::testing::PrintToString(amy_got);
}

// south.example with a scripted peer, east.example, whose user taro (a Moderator there)
// sits in a channel of south: south's own voice command tells taro over the link, as it
// tells its local operators.
class ScriptedPeerVoiceParity : public LinkedServersTest {
protected:
  static constexpr unsigned short kEastPort = 7777;
  static constexpr const char* kEastId = "4242";

  void SetUp() override {
    south_ = &add_server("south.example", "SouthConsole", 60'000);
    LinkedServer east;
    east.name = "east.example";
    configure_link(*south_, east, scripted_peer_row("peer-secret"), kEastPort);
    allow_channel_creation({south_});
    sqlite_exec(south_->database(), sealed_registered_account_sql(
                                        *south_, "5A000000000000000000000000000043", "alice", 2));
    start(*south_);
  }

  // east links by password, reads south's sync and sends its own: taro at level 2.
  std::optional<Client> linked_east() {
    Client link(south_->port, true);
    const std::string id = kEastId;
    link.send(link_frame_bytes(920, "00") +
              link_frame_bytes(8000, "east.example " + std::to_string(kEastPort) + " east.example 19 " +
                                         id + " PeerConsole" + id + " \"Peer 1.0\" PeerConsole" + id +
                                         " " + id));
    const std::vector<Frame> challenge = link.frames(1, 10s);
    if (challenge.size() != 1 || challenge[0].type != 8005) {
      return std::nullopt;
    }
    link.send(link_frame_bytes(8006, md5_upper_hex(challenge[0].payload + "peer-secret")));
    if (!admitted_through_sync_end(link)) {
      return std::nullopt;
    }
    link.send(link_frame_bytes(8012, "taro pw \"Peer 1.0\" 2 0 0 0 0 0 0 0 0 0 0 " + id + " 0 0") +
              link_frame_bytes(8003, "214 " + id + " 0 0 0"));
    return link;
  }

  LinkedServer* south_ = nullptr;
};

TEST_F(ScriptedPeerVoiceParity, AnOperatorBehindALinkIsToldOfAVoiceChange) {
  std::optional<Client> east = linked_east();
  ASSERT_TRUE(east.has_value()) << south_->err();
  Client alice(south_->port);
  ASSERT_EQ(login_answer(alice, "alice", "e2e-secret"), 3) << south_->err();
  Client amy(south_->port);
  ASSERT_EQ(login_answer(amy, "amy", "x"), 3) << south_->err();
  for (Client* client : {&alice, &amy}) {
    client->send(frame_bytes(400, "#chat"));
    (void)client->until_quiet();
  }
  east->send(link_frame_bytes(8003, std::string("400 ") + kEastId + " taro #chat"));
  ASSERT_TRUE(members_become(alice, "#chat", {"alice", "amy", "taro"})) << south_->err();
  alice.send(frame_bytes(10209, "#chat +m"));
  (void)alice.until_quiet();
  (void)east->until_quiet();

  alice.send(frame_bytes(10211, "#chat amy"));
  const std::string notice = "gave amy permission to speak on this channel.";
  const std::vector<Frame> at_east = frames_until_holding_then_quiet(*east, 8100, notice, 20s);
  // One 403 addressed to taro; the relayed command itself names no text.
  EXPECT_EQ(count_holding(at_east, 8100, notice), 1U) << ::testing::PrintToString(at_east) << south_->err();
  EXPECT_TRUE(holds_frame(at_east, Frame{8100, "403 taro #chat Server alice " + notice}))
      << ::testing::PrintToString(at_east);
  EXPECT_EQ(count_holding(amy.drain(), 403, "gave you permission to speak on channel #chat"), 1U);
}

} // namespace
} // namespace client_visible_parity_test
} // namespace kestrum::e2e
