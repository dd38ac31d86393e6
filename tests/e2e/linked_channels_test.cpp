// One channel spanning two linked servers: two members on each side hear every line once,
// whichever side it was said on; a channel operator on one server changes the topic, the
// member limit and the moderation that the other server's members then live under, kicks
// a member of the other server, whom every server then parts once, and makes one of its
// users an operator; a drop on one server parts every member once; an offline message
// left on one server is read on the other; a cloak on one server hides the operator
// from the other server's plain members. A channel registered on one server that lists
// users of the other among its operators and voices gives them those rights on their
// own server as they join, unannounced. An invitation from one server shows the
// channel's topic on the other. A server that links later brings its channels' members
// to the far end of the line too, and the operators and voices of its moderated channel, unannounced as
// its own link takes them. A channel registered as anonymous on one server shows the
// other server's members numbers there too, never a nick. A cloaked operator lowered to
// User is no longer cloaked: she comes back into view, and into the member lists, on
// both servers; so does one unregistered.

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_channels_test {
namespace {

using namespace std::chrono_literals;

// What `client` gets until a frame of `type` holding `part` has come (at most 20 s: the
// far server may be slow under load) and then nothing for a second.
std::vector<Frame> frames_until_seen(Client& client, std::uint16_t type, const std::string& part) {
  return frames_until_holding_then_quiet(client, type, part, 20s);
}

class LinkedChannelsEndToEnd : public NamedLineTest {
protected:
  void SetUp() override {
    const std::vector<LinkedServer*> line = add_named_line(2);
    allow_channel_creation({a_, b_});
    before_start();
    // bob is a Moderator, registered on b.example; alice one on a.example.
    sqlite_exec(b_->database(),
                sealed_registered_account_sql(*b_, "5A000000000000000000000000000021", "bob", 2));
    sqlite_exec(a_->database(),
                sealed_registered_account_sql(*a_, "5A000000000000000000000000000022", "alice", 2));
    start_from_far_end(line);
  }

  // alice and amy on a.example, bob and ben on b.example, all four in #chat as both
  // servers see it; every greeting read.
  void four_members() {
    alice_.emplace(a_->port);
    ASSERT_EQ(login_answer(*alice_, "alice", "e2e-secret"), 3) << a_->err();
    amy_.emplace(a_->port);
    ASSERT_EQ(login_answer(*amy_, "amy", "x"), 3) << a_->err();
    bob_.emplace(b_->port);
    ASSERT_EQ(login_answer(*bob_, "bob", "e2e-secret"), 3) << b_->err();
    ben_.emplace(b_->port);
    ASSERT_EQ(login_answer(*ben_, "ben", "x"), 3) << b_->err();
    for (Client* client : members()) {
      client->send(frame_bytes(400, "#chat"));
      (void)client->until_quiet();
    }
    const std::vector<std::string> all{"alice", "amy", "bob", "ben"};
    ASSERT_TRUE(members_become(*alice_, "#chat", all)) << a_->err();
    ASSERT_TRUE(members_become(*bob_, "#chat", all)) << b_->err();
    for (Client* client : members()) {
      (void)client->until_quiet();
    }
  }

  std::vector<Client*> members() { return {&*alice_, &*amy_, &*bob_, &*ben_}; }

  // What a fixture changes in the servers' databases before they start.
  virtual void before_start() {}

  std::optional<Client> alice_;
  std::optional<Client> amy_;
  std::optional<Client> bob_;
  std::optional<Client> ben_;
};

TEST_F(LinkedChannelsEndToEnd, EveryLineReachesEveryMemberOnce) {
  four_members();

  struct Line {
    Client* speaker;
    std::string nick;
    std::string text;
  };
  const std::vector<Line> lines{{&*alice_, "alice", "hello from a"}, {&*ben_, "ben", "hello from b"}};
  for (const Line& line : lines) {
    line.speaker->send(frame_bytes(402, "#chat " + line.text));
    const std::string heard = "#chat " + line.nick + " " + line.text;
    for (Client* client : members()) {
      const std::vector<Frame> got = frames_until_holding_then_quiet(*client, 403, heard, 20s);
      EXPECT_EQ(payloads_of(got, 403), std::vector<std::string>{heard}) << line.nick;
    }
  }
}

// b.example's channel message byte limit is 10 bytes; a.example's the default.
class LinkedChannelByteLimitEndToEnd : public LinkedChannelsEndToEnd {
protected:
  void before_start() override {
    sqlite_exec(b_->database(), "UPDATE channel_runtime_policy SET max_channel_public_bytes = 10;");
  }
};

// A line said on a.example reaches a.example's members whole and b.example's cut to
// b.example's own limit, as b.example cuts its own members' lines.
TEST_F(LinkedChannelByteLimitEndToEnd, ALinkedLineIsCutToTheReceivingServersLimit) {
  four_members();
  struct Line {
    std::uint16_t type;
    std::string sent;
    std::string whole;
    std::string cut;
  };
  const std::vector<Line> lines{
      {402, "#chat 0123456789abcdef", "#chat alice 0123456789abcdef", "#chat alice 0123456789"},
      // An emote's words are cut between its quotes, which it keeps.
      {824, "#chat \"waves at everyone\"", "#chat alice \"waves at everyone\"",
       "#chat alice \"waves at e\""},
  };
  const std::uint16_t heard_type[] = {403, 824};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    alice_->send(frame_bytes(line.type, line.sent));
    EXPECT_EQ(payloads_of(frames_until_seen(*amy_, heard_type[i], line.whole), heard_type[i]),
              std::vector<std::string>{line.whole});
    for (Client* client : {&*bob_, &*ben_}) {
      EXPECT_EQ(payloads_of(frames_until_seen(*client, heard_type[i], line.cut), heard_type[i]),
                std::vector<std::string>{line.cut})
          << b_->err();
    }
  }
}

// a.example announces staff operators ("show operators" on) and writes operator messages
// in the older say style ("old op say" on); b.example does neither.
class LinkedOperatorSettingsEndToEnd : public LinkedChannelsEndToEnd {
protected:
  void before_start() override {
    sqlite_exec(a_->database(), runtime_settings_sql({{"showOperators", "json('true')"},
                                                      {"oldOpSay", "json('true')"}}));
  }
};

// bob, a Moderator of b.example, joins a channel alice (a Moderator of a.example) is in:
// a.example, which announces staff operators, tells alice that bob is an operator of it.
TEST_F(LinkedOperatorSettingsEndToEnd, ALinkedModeratorsJoinIsAnnouncedToTheChannelsOperators) {
  alice_.emplace(a_->port);
  ASSERT_EQ(login_answer(*alice_, "alice", "e2e-secret"), 3) << a_->err();
  bob_.emplace(b_->port);
  ASSERT_EQ(login_answer(*bob_, "bob", "e2e-secret"), 3) << b_->err();
  alice_->send(frame_bytes(400, "#chat"));
  (void)alice_->until_quiet();
  ASSERT_TRUE(members_become(*bob_, "#chat", {"alice"})) << b_->err();
  bob_->send(frame_bytes(400, "#chat"));
  const std::vector<Frame> got =
      frames_until_seen(*alice_, 403, "set bob as operator on channel #chat.");
  EXPECT_EQ(count_holding(got, 403, "set bob as operator on channel #chat."), 1U)
      << testing::PrintToString(got) << a_->err();
}

// bob's channel wallop on b.example reaches a.example's operator alice in a.example's own
// say style (the 404 line), as a wallop said on a.example would; amy, no operator, gets
// nothing.
TEST_F(LinkedOperatorSettingsEndToEnd, ALinkedWallopReachesOperatorsInThisServersSayStyle) {
  four_members();
  bob_->send(frame_bytes(10208, "#chat hello ops"));
  const std::string line = "bob [ops/#chat]: hello ops";
  const std::vector<Frame> got = frames_until_seen(*alice_, 404, line);
  EXPECT_EQ(count_holding(got, 404, line), 1U) << testing::PrintToString(got) << a_->err();
  const std::vector<Frame> amys = amy_->until_quiet();
  EXPECT_EQ(count_holding(amys, 403, "hello ops") + count_holding(amys, 404, "hello ops"), 0U);
}

TEST_F(LinkedChannelsEndToEnd, AnOperatorOnBSetsTopicLimitAndModerationForA) {
  four_members();

  // Each command from bob on b.example, and what alice and amy on a.example see of it.
  struct Step {
    std::uint16_t type;
    std::string payload;
    std::uint16_t seen_type;
    std::string seen; // part of one frame of that type each of them gets
  };
  const std::vector<Step> steps{
      {410, "#chat linked topic", 410, "#chat linked topic"},
      {826, "#chat 50", 403, "bob changed limit on channel #chat to 50"},
      {10209, "#chat +m", 0, ""},
  };
  // Moderation tells the members nothing: alice, a Moderator there, asks a.example for
  // the channel's modes until they show it.
  const auto moderated_on_a = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      alice_->send(frame_bytes(10209, "#chat"));
      for (std::vector<Frame> got = alice_->frames(1, 10s); !got.empty(); got = alice_->frames(1, 10s)) {
        if (holds(got[0], 404, "mode for channel #chat")) {
          if (got[0].payload.find("MODERATED") != std::string::npos) {
            return true;
          }
          break;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  for (const Step& step : steps) {
    bob_->send(frame_bytes(step.type, step.payload));
    if (step.seen_type == 0) {
      EXPECT_TRUE(moderated_on_a()) << step.payload << a_->err();
    } else {
      for (Client* client : {&*alice_, &*amy_}) {
        const std::vector<Frame> got = frames_until_seen(*client, step.seen_type, step.seen);
        EXPECT_EQ(count_holding(got, step.seen_type, step.seen), 1U)
            << step.payload << " " << testing::PrintToString(got) << a_->err();
      }
    }
    (void)ben_->until_quiet();
    (void)bob_->until_quiet();
  }
  // The channel is moderated on a.example too: a plain member there may no longer speak,
  // and nobody hears the line.
  amy_->send(frame_bytes(402, "#chat may I"));
  EXPECT_TRUE(payloads_of(amy_->until_quiet(1500ms), 403).empty());
  EXPECT_TRUE(payloads_of(alice_->until_quiet(), 403).empty());
  EXPECT_TRUE(payloads_of(ben_->until_quiet(), 403).empty());
}

TEST_F(LinkedChannelsEndToEnd, AnOperatorOnBKicksAMemberOnA) {
  four_members();
  bob_->send(frame_bytes(829, "#chat amy \"go away\""));
  const std::vector<Frame> kicked = frames_until_seen(*amy_, 401, "#chat");
  EXPECT_EQ(payloads_of(kicked, 401).size(), 1U) << testing::PrintToString(kicked) << a_->err();
  for (Client* client : {&*alice_, &*bob_, &*ben_}) {
    const std::vector<Frame> got = frames_until_seen(*client, 407, "#chat amy");
    const std::vector<std::string> parts = payloads_of(got, 407);
    ASSERT_EQ(parts.size(), 1U) << testing::PrintToString(got);
    EXPECT_TRUE(parts[0].starts_with("#chat amy")) << parts[0];
  }
  EXPECT_TRUE(members_become(*alice_, "#chat", {"alice", "bob", "ben"})) << a_->err();
  EXPECT_TRUE(members_become(*ben_, "#chat", {"alice", "bob", "ben"})) << b_->err();
}

TEST_F(LinkedChannelsEndToEnd, AnOperatorOnBMakesAUserOnAnOperatorAndAsMembersHearItOnce) {
  four_members();
  bob_->send(frame_bytes(10204, "#chat amy"));
  // alice holds operator rights as a Moderator and reads the operators' notice; amy is
  // told she is one now.
  const std::vector<std::pair<Client*, std::string>> told{
      {&*alice_, "opped amy on channel #chat"}, {&*amy_, "operator on channel #chat"}};
  for (const auto& [client, part] : told) {
    const std::vector<Frame> got = frames_until_seen(*client, 404, part);
    EXPECT_EQ(count_holding(got, 404, part), 1U) << testing::PrintToString(got) << a_->err();
  }
  // amy may now kick on a.example.
  (void)bob_->until_quiet();
  (void)ben_->until_quiet();
  amy_->send(frame_bytes(829, "#chat ben out"));
  const std::vector<Frame> kicked = frames_until_seen(*ben_, 401, "#chat");
  EXPECT_EQ(payloads_of(kicked, 401).size(), 1U) << testing::PrintToString(kicked) << b_->err();
}

// bob on b.example invites cody of a.example: the invitation cody reads shows the
// channel's topic, and an empty one for a channel that no server holds yet.
TEST_F(LinkedChannelsEndToEnd, AnInvitationFromBShowsTheChannelsTopicOnA) {
  four_members();
  Client cody(a_->port);
  ASSERT_EQ(login_answer(cody, "cody", "x"), 3) << a_->err();
  (void)cody.until_quiet();
  const struct {
    std::string channel;
    std::string invitation;
  } cases[] = {
      {"#chat", "bob #chat \"Welcome to the #chat channel.\" 0 0"},
      {"#nowhere", "bob #nowhere \"\" 0 0"},
  };
  for (const auto& c : cases) {
    bob_->send(frame_bytes(430, "cody " + c.channel));
    const std::vector<Frame> got = frames_until_seen(cody, 430, "bob " + c.channel);
    EXPECT_EQ(payloads_of(got, 430), std::vector<std::string>{c.invitation})
        << testing::PrintToString(got) << a_->err();
    EXPECT_EQ(count_holding(got, 404, "You were invited to channel " + c.channel + " by bob"), 1U)
        << testing::PrintToString(got);
  }
}

TEST_F(LinkedChannelsEndToEnd, ACloakOnAIsSeenOnB) {
  four_members();
  alice_->send(frame_bytes(652, "1"));
  // ben, a plain member on b.example, sees alice leave #chat once; bob, a Moderator
  // there, reads the operators' notice once and still sees her.
  const std::vector<Frame> ben_got = frames_until_seen(*ben_, 407, "#chat alice ");
  EXPECT_EQ(count_holding(ben_got, 407, "#chat alice "), 1U) << testing::PrintToString(ben_got) << b_->err();
  const std::vector<Frame> bob_got = frames_until_seen(*bob_, 404, "alice has cloaked");
  EXPECT_EQ(count_holding(bob_got, 404, "alice has cloaked"), 1U) << testing::PrintToString(bob_got) << b_->err();
  EXPECT_EQ(count_holding(bob_got, 407, "#chat alice "), 0U);

  alice_->send(frame_bytes(652, "0"));
  const std::vector<Frame> back = frames_until_seen(*ben_, 406, "#chat alice ");
  EXPECT_EQ(count_holding(back, 406, "#chat alice "), 1U) << testing::PrintToString(back) << b_->err();
}

TEST_F(LinkedChannelsEndToEnd, ADropOnAPartsEveryMemberOnce) {
  four_members();
  alice_->send(frame_bytes(10207, "#chat closing"));
  const std::vector<std::pair<Client*, std::string>> nicks{
      {&*alice_, "alice"}, {&*amy_, "amy"}, {&*bob_, "bob"}, {&*ben_, "ben"}};
  for (const auto& [client, nick] : nicks) {
    const std::vector<Frame> got = frames_until_seen(*client, 401, "#chat");
    EXPECT_EQ(payloads_of(got, 401).size(), 1U) << nick << testing::PrintToString(got) << a_->err();
    for (const std::string& part : payloads_of(got, 407)) {
      EXPECT_FALSE(part.starts_with("#chat " + nick + " ")) << nick << " told of its own part: " << part;
    }
  }
  EXPECT_TRUE(members_of(*alice_, "#chat").empty());
  EXPECT_TRUE(members_of(*ben_, "#chat").empty());
}

TEST_F(LinkedChannelsEndToEnd, AnOfflineMessageLeftOnAIsReadOnB) {
  alice_.emplace(a_->port);
  ASSERT_EQ(login_answer(*alice_, "alice", "e2e-secret"), 3) << a_->err();
  (void)alice_->until_quiet();
  alice_->send(frame_bytes(10502, "dan see you on b"));
  EXPECT_EQ(alice_->frames(1, 20s), (std::vector<Frame>{{205, "MsgServ Message stored."}}));
  // b.example has stored it before dan logs in there.
  (void)sqlite_answer_becomes(
      b_->database(), "SELECT count(*) FROM msgserv_messages WHERE recipient = 'dan'", "1", 20s);

  Client dan(b_->port);
  dan.send(frame_bytes(2, "dan x 0 \"e2e client 1.0\" 3"));
  std::vector<Frame> greeting = dan.frames(1, 20s);
  ASSERT_FALSE(greeting.empty()) << b_->err();
  ASSERT_EQ(greeting[0].type, 3) << b_->err();
  for (Frame& frame : frames_until_holding_then_quiet(dan, 205, "alice [msg] ", 20s)) {
    greeting.push_back(std::move(frame));
  }
  std::vector<std::string> from_alice;
  for (const std::string& payload : payloads_of(greeting, 205)) {
    if (payload.starts_with("alice [msg] ")) {
      from_alice.push_back(payload);
    }
  }
  ASSERT_EQ(from_alice.size(), 1U) << testing::PrintToString(greeting) << b_->err();
  EXPECT_TRUE(from_alice[0].ends_with(" see you on b")) << from_alice[0];
}

// a.example and b.example linked once a.example stored one registered channel, which
// b.example then knows from a's sync alone: its name, topic, privacy, level, order,
// operators, moderation and voices, and the `extra` columns' values after them.
class RegisteredChannelLineTest : public NamedLineTest {
protected:
  void link_after_registering(const std::string& extra_columns, const std::string& values) {
    const std::vector<LinkedServer*> line = add_named_line(2);
    allow_channel_creation({a_, b_});
    sqlite_exec(a_->database(),
                "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order, "
                "operators_json, is_moderated, voices_json" + extra_columns + ") VALUES (" +
                    values + ");");
    start_from_far_end(line);
  }
};

// #ops is registered on a.example, moderated, with ben among its operators and bea among
// its voices; ben and bea log in on b.example, which knows #ops from a's sync alone.
class LinkedChannelGrantsEndToEnd : public RegisteredChannelLineTest {
protected:
  void SetUp() override {
    link_after_registering("", "'#ops', 'ops topic', 0, 1, 0, '[\"ben\"]', 1, '[\"bea\"]'");
  }
};

TEST_F(LinkedChannelGrantsEndToEnd, ARemoteJoinGetsTheRightsTheChannelGivesItHereOnItsOwnServer) {
  Client alice(a_->port);
  log_in(alice, "alice", *a_);
  Client ben(b_->port);
  log_in(ben, "ben", *b_);
  Client bea(b_->port);
  log_in(bea, "bea", *b_);
  alice.send(frame_bytes(400, "#ops"));
  (void)alice.until_quiet();

  // b.example knows from a.example's sync whom #ops makes an operator and whom it voices,
  // as a.example's own members would: ben and bea join with those rights, and nobody on
  // either server is told that anyone gave them.
  for (Client* member : {&ben, &bea}) {
    join_channel(*member, "#ops");
  }
  ASSERT_TRUE(members_become(ben, "#ops", {"alice", "ben", "bea"})) << b_->err();
  for (Client* member : {&ben, &bea}) {
    EXPECT_EQ(count_holding(member->until_quiet(), 403, "Server a.example"), 0U) << b_->err();
  }

  // b.example itself lets bea speak in the moderated channel...
  bea.send(frame_bytes(402, "#ops may I"));
  const std::vector<Frame> heard = frames_until_seen(ben, 403, "#ops bea may I");
  EXPECT_EQ(count_holding(heard, 403, "#ops bea may I"), 1U)
      << testing::PrintToString(heard) << b_->err();
  // ...and ben kick there.
  (void)bea.until_quiet();
  ben.send(frame_bytes(829, "#ops bea out"));
  const std::vector<Frame> kicked = frames_until_seen(bea, 401, "#ops");
  EXPECT_EQ(payloads_of(kicked, 401).size(), 1U) << testing::PrintToString(kicked) << b_->err();

  // a.example held those rights already: nobody on a.example was told anyone was made
  // operator, and nothing had to be told back.
  const std::vector<Frame> alice_got = alice.until_quiet();
  EXPECT_EQ(count_holding(alice_got, 403, "as operator on channel #ops"), 0U)
      << testing::PrintToString(alice_got);
  EXPECT_EQ(occurrences(a_->err(), "channel-operator-route"), 0U) << a_->err();
}

// a.example and b.example are linked; c.example, which dials b.example only when told,
// is apart, with carol in #room.
class LaterLinkedChannelsEndToEnd : public LaterLinkedLineTest {
protected:
  void SetUp() override {
    add_later_line();
    before_start();
    start_later_line();
  }

  // What a fixture changes in the servers' databases before they start.
  virtual void before_start() {}
};

// c.example's sync tells b.example who is in #room; a.example, two links away, learns it
// too: alice is told that carol joined, lists her, hears her, and whois names her channel.
TEST_F(LaterLinkedChannelsEndToEnd, TheMembersOfAServerThatLinksLaterReachTheFarEnd) {
  Client alice(a_->port);
  log_in(alice, "alice", *a_);
  join_channel(alice, "#room");
  Client bob(b_->port);
  log_in(bob, "bob", *b_);
  join_channel(bob, "#room");
  ASSERT_TRUE(members_become(alice, "#room", {"alice", "bob"})) << a_->err();
  Client carol(c_->port);
  log_in(carol, "carol", *c_);
  join_channel(carol, "#room");

  ASSERT_NO_FATAL_FAILURE(link_c_to_b());
  EXPECT_TRUE(members_become(bob, "#room", {"alice", "bob", "carol"})) << b_->err();
  const std::vector<Frame> joined = frames_until_seen(alice, 406, "#room carol ");
  EXPECT_EQ(count_holding(joined, 406, "#room carol "), 1U) << testing::PrintToString(joined);
  EXPECT_TRUE(members_become(alice, "#room", {"alice", "bob", "carol"})) << a_->err();

  (void)carol.until_quiet();
  carol.send(frame_bytes(402, "#room hello from c"));
  const std::vector<Frame> heard = frames_until_seen(alice, 403, "#room carol hello from c");
  EXPECT_EQ(count_holding(heard, 403, "#room carol hello from c"), 1U)
      << testing::PrintToString(heard) << a_->err();
  alice.send(frame_bytes(603, "carol"));
  const std::vector<Frame> whois = frames_until_seen(alice, 604, "carol ");
  EXPECT_EQ(count_holding(whois, 604, "\"#room \""), 1U) << testing::PrintToString(whois);
}

// alice, a Moderator of a.example, and cmod, one of c.example, each run #mod on their
// own server.
class LaterLinkedModeratedChannelEndToEnd : public LaterLinkedChannelsEndToEnd {
protected:
  void before_start() override {
    sqlite_exec(a_->database(),
                sealed_registered_account_sql(*a_, "5A000000000000000000000000000031", "alice", 2));
    sqlite_exec(c_->database(),
                sealed_registered_account_sql(*c_, "5A000000000000000000000000000032", "cmod", 2));
  }

  // `moderator` (registered on `server` as one) and the plain `users` log in there and
  // join #mod, which the moderator then moderates: the clients, the moderator first.
  static std::deque<Client> moderated_channel_on(const LinkedServer& server,
                                                 const std::string& moderator,
                                                 const std::vector<std::string>& users) {
    std::deque<Client> clients;
    EXPECT_EQ(login_answer(clients.emplace_back(server.port), moderator, "e2e-secret"), 3)
        << server.err();
    for (const std::string& nick : users) {
      log_in(clients.emplace_back(server.port), nick, server);
    }
    for (Client& member : clients) {
      join_channel(member, "#mod");
    }
    clients.front().send(frame_bytes(10209, "#mod +m"));
    return clients;
  }
};

// On c.example cmod made carol an operator of the moderated #mod and gave dave a voice
// before c.example linked to b.example. Both servers of the line take those rights from
// the link as c.example holds them: the operators and voices the administration lists,
// and whom a plain member hears in the moderated channel. Neither server's members are
// told that anybody gave anyone rights: they see carol and dave join, then speak.
TEST_F(LaterLinkedModeratedChannelEndToEnd,
       TheOperatorsAndVoicesOfAServerThatLinksLaterReachTheFarEnd) {
  Client ben(b_->port);
  log_in(ben, "ben", *b_);
  join_channel(ben, "#mod");
  std::deque<Client> on_a = moderated_channel_on(*a_, "alice", {"amy"});
  Client& alice = on_a[0];
  Client& amy = on_a[1];
  for (const LinkedServer* server : {a_, b_}) {
    ASSERT_NE(channel_row_once(*server, "#mod", {"\"moderated\":true"}).find("\"moderated\":true"),
              std::string::npos)
        << server->err();
  }

  std::deque<Client> on_c = moderated_channel_on(*c_, "cmod", {"carol", "dave"});
  Client& cmod = on_c[0];
  Client& carol = on_c[1];
  Client& dave = on_c[2];
  cmod.send(frame_bytes(10204, "#mod carol"));
  cmod.send(frame_bytes(10211, "#mod dave"));
  (void)frames_until_seen(dave, 403, "gave you permission to speak");
  for (Client* client : {&alice, &amy, &ben, &cmod, &carol}) {
    (void)client->until_quiet();
  }

  ASSERT_NO_FATAL_FAILURE(link_c_to_b());
  ASSERT_TRUE(members_become(alice, "#mod", {"alice", "amy", "ben", "carol", "cmod", "dave"}))
      << a_->err();
  for (const LinkedServer* server : {b_, a_}) {
    const std::string row =
        channel_row_once(*server, "#mod", {"\"operators\":[\"carol\"]", "\"voices\":[\"dave\"]"});
    EXPECT_NE(row.find("\"operators\":[\"carol\"]"), std::string::npos)
        << server->name << " " << row;
    EXPECT_NE(row.find("\"voices\":[\"dave\"]"), std::string::npos) << server->name << " " << row;
  }

  // The operator and the voiced member are heard on both servers; what each plain member
  // there was shown of them, from the link on, is their joins and their lines.
  carol.send(frame_bytes(402, "#mod carol speaks"));
  dave.send(frame_bytes(402, "#mod dave speaks"));
  for (Client* member : {&amy, &ben}) {
    const std::vector<Frame> got = frames_until_seen(*member, 403, "#mod dave dave speaks");
    for (const std::string nick : {"carol", "dave"}) {
      EXPECT_EQ(count_holding(got, 406, "#mod " + nick + " "), 1U)
          << nick << testing::PrintToString(got);
      const std::string line = "#mod " + nick + " " + nick + " speaks";
      EXPECT_EQ(count_holding(got, 403, line), 1U) << testing::PrintToString(got) << a_->err();
      for (const Frame& frame : got) {
        if ((frame.type == 403 || frame.type == 404) && frame.payload != line) {
          EXPECT_EQ(frame.payload.find(nick), std::string::npos) << frame;
        }
      }
    }
  }
}

// #masked is registered on a.example as an anonymous channel labelled Mask; b.example
// knows it from a's sync alone.
class LinkedAnonymousChannelEndToEnd : public RegisteredChannelLineTest {
protected:
  void SetUp() override {
    link_after_registering(", is_anonymous, anonymous_label",
                           "'#masked', 'masked', 0, 1, 0, '[]', 0, '[]', 1, 'Mask'");
  }
};

TEST_F(LinkedAnonymousChannelEndToEnd, TheLinkedServerShowsNumbersAndNoNick) {
  Client ben(b_->port);
  log_in(ben, "ben", *b_);
  ben.send(frame_bytes(400, "#masked"));
  const std::vector<Frame> joined = frames_until(ben, 409);
  ASSERT_TRUE(holds_frame(joined, Frame{405, "#masked"})) << b_->err();
  for (const std::string& line : payloads_of(joined, 408)) {
    EXPECT_TRUE(line.starts_with("#masked [") && line.find("]Mask 0 ") != std::string::npos)
        << line;
  }
  (void)ben.until_quiet();

  Client alice(a_->port);
  log_in(alice, "alice", *a_);
  alice.send(frame_bytes(400, "#masked"));
  (void)alice.until_quiet();
  const std::vector<Frame> arrival = frames_until_seen(ben, 406, "]Mask 0 ");
  const std::vector<std::string> arrivals = payloads_of(arrival, 406);
  ASSERT_EQ(arrivals.size(), 1U) << testing::PrintToString(arrival) << b_->err();
  const std::string shown = fields_of(arrivals[0])[1];
  EXPECT_TRUE(shown.starts_with("[") && shown.ends_with("]Mask")) << shown;

  alice.send(frame_bytes(402, "#masked who am I"));
  const std::string heard = "#masked " + shown + " who am I";
  EXPECT_EQ(payloads_of(frames_until_seen(ben, 403, heard), 403), std::vector<std::string>{heard});
}

// ada, an Admin on a.example, sets levels there.
class LinkedLevelVisibilityEndToEnd : public LinkedChannelsEndToEnd {
protected:
  void before_start() override {
    sqlite_exec(a_->database(),
                sealed_registered_account_sql(*a_, "5A000000000000000000000000000023", "ada", 3));
  }

  // alice, cloaked, is made a User by ada's `request`: the plain members of both servers
  // see her come back once, and a User is not cloaked, so the member lists of both
  // servers show her.
  void cloaked_alice_made_a_user_by(const std::string& request) {
    four_members();
    Client ada(a_->port);
    ASSERT_EQ(login_answer(ada, "ada", "e2e-secret"), 3) << a_->err();
    (void)ada.until_quiet();
    alice_->send(frame_bytes(652, "1"));
    (void)frames_until_seen(*ben_, 407, "#chat alice ");
    (void)frames_until_seen(*amy_, 407, "#chat alice ");

    ada.send(request);
    for (Client* plain : {&*amy_, &*ben_}) {
      const std::vector<Frame> back = frames_until_seen(*plain, 406, "#chat alice ");
      EXPECT_EQ(count_holding(back, 406, "#chat alice "), 1U)
          << testing::PrintToString(back) << a_->err() << b_->err();
    }
    const std::vector<std::string> all{"alice", "amy", "bob", "ben"};
    EXPECT_TRUE(members_become(*amy_, "#chat", all)) << a_->err();
    EXPECT_TRUE(members_become(*ben_, "#chat", all)) << b_->err();
  }
};

TEST_F(LinkedLevelVisibilityEndToEnd, ACloakedOperatorSetToUserComesBackOnBothServers) {
  ASSERT_NO_FATAL_FAILURE(cloaked_alice_made_a_user_by(frame_bytes(606, "alice user")));
  // A later joiner's list shows her too.
  Client cal(b_->port);
  ASSERT_EQ(login_answer(cal, "cal", "x"), 3) << b_->err();
  (void)cal.until_quiet();
  cal.send(frame_bytes(400, "#chat"));
  const std::vector<Frame> listed = frames_until(cal, 409);
  EXPECT_TRUE(std::ranges::any_of(listed, [](const Frame& frame) {
    return frame.type == 408 && frame.payload.starts_with("#chat alice ");
  })) << testing::PrintToString(listed);
}

TEST_F(LinkedLevelVisibilityEndToEnd, ACloakedOperatorUnregisteredComesBackOnBothServers) {
  cloaked_alice_made_a_user_by(frame_bytes(8124, "alice enough"));
}

} // namespace
} // namespace linked_channels_test
} // namespace kestrum::e2e
