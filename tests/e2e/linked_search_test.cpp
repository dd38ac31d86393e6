// Searches and browses across a line of three linked servers, a - b - c, with users
// sharing on b and c: a search on a finds the files of both (each once, then one 202),
// MAX_RESULTS caps the total, a Leech gets the end alone, and a search still ends when c
// goes away meanwhile; a browse reaches a user on b and one on c (212 lines, one 213);
// a browse of a nick nobody has ends at once; a user on c finds a's files. After a link
// drops and comes back, a search across it ends as soon as the servers answer. On a line of
// two, a server's remote search limit caps what the other server adds to its users' searches,
// a browse of a user with forty files on the other server arrives whole, entry for entry
// as that server's own users see it (in each requester's own text encoding), and remote
// search switched off keeps its users' next search local. Servers that refuse a search
// say so before its end, whether it was sent or typed in a channel.

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string share_frame(const std::string& name, int size) {
  return frame_bytes(100, "\"C:\\music\\" + name + "\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(size) + " 128 44100 300");
}

class LinkedSearchEndToEnd : public NamedLineTest {
protected:
  void start_line() {
    const std::vector<LinkedServer*> line = add_named_line(3);
    for (LinkedServer* server : {a_, b_, c_}) {
      // The tests search again until every server of the line has the files.
      sqlite_exec(server->database(), repeated_searches_sql());
    }
    sqlite_exec(a_->database(), sealed_registered_account_sql(*a_, "4c454543480000000000000000000001", "leechy", 0));
    start_from_far_end(line);
  }

  // Logs `nick` in with a data port that answers the server's probe, offering the
  // share-done extension: a publisher's files are written once share_done is answered.
  void log_in(Client& client, const std::string& nick, const std::string& password = "x") {
    ASSERT_TRUE(client.connected());
    offer_share_done(client);
    ASSERT_NE(login_answer(client, nick, password, data_ports_.open()), -1);
  }

  // A new connection to `server` on which `nick` has logged in as log_in logs in.
  Client logged_in(const LinkedServer& server, const std::string& nick,
                   const std::string& password = "x") {
    Client client(server.port);
    log_in(client, nick, password);
    return client;
  }

  // Waits until a search of `query` by `client` shows `lines` results.
  static std::vector<Frame> search_for(Client& client, const std::string& query, std::size_t lines) {
    return search_until(client, query, lines);
  }

  LoopbackDataPorts data_ports_;
};

TEST_F(LinkedSearchEndToEnd, SearchesAndBrowsesReachEveryServerOfTheLine) {
  start_line();
  Client bob = logged_in(*b_, "bob");
  Client carol = logged_in(*c_, "carol");
  Client alice = logged_in(*a_, "alice");
  bob.send(share_frame("linked one.mp3", 1000) + share_frame("linked two.mp3", 2000));
  carol.send(share_frame("linked three.mp3", 3000));
  alice.send(share_frame("home tune.mp3", 4000));
  for (Client* publisher : {&bob, &carol, &alice}) {
    share_done(*publisher);
  }
  // The users reach the other servers (each is told of the asking, and drops it).
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  ASSERT_TRUE(wait_until_online(alice, "carol"));
  (void)bob.until_quiet();
  (void)carol.until_quiet();

  const std::vector<Frame> found = search_for(alice, "FILENAME CONTAINS \"linked\"", 3);
  const std::vector<std::string> lines = payloads_of(found, 201);
  ASSERT_EQ(lines.size(), 3U) << ::testing::PrintToString(found);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "each once";
  EXPECT_EQ(payloads_of(found, 202), std::vector<std::string>{""});
  EXPECT_EQ(found.back().type, 202);
  EXPECT_TRUE(alice.frames(1, 1s).empty()) << "one end only";

  alice.send(frame_bytes(200, "FILENAME CONTAINS \"linked\" MAX_RESULTS 2"));
  const std::vector<Frame> capped = frames_until(alice, 202);
  EXPECT_EQ(payloads_of(capped, 201).size(), 2U) << ::testing::PrintToString(capped);

  alice.send(frame_bytes(211, "bob"));
  const std::vector<Frame> of_bob = frames_until(alice, 213);
  EXPECT_EQ(payloads_of(of_bob, 212).size(), 2U) << ::testing::PrintToString(of_bob);
  EXPECT_EQ(of_bob.back(), (Frame{213, "bob 0"}));

  alice.send(frame_bytes(211, "carol"));
  const std::vector<Frame> of_carol = frames_until(alice, 213);
  EXPECT_EQ(payloads_of(of_carol, 212).size(), 1U) << ::testing::PrintToString(of_carol);
  EXPECT_EQ(of_carol.back(), (Frame{213, "carol 0"}));
  EXPECT_TRUE(alice.frames(1, 1s).empty()) << "one 213 each";

  alice.send(frame_bytes(211, "nobody"));
  const std::vector<Frame> unknown = frames_until(alice, 213);
  EXPECT_EQ(unknown.back(), (Frame{213, "nobody"}));

  const std::vector<Frame> from_c = search_for(carol, "FILENAME CONTAINS \"tune\"", 1);
  ASSERT_EQ(payloads_of(from_c, 201).size(), 1U) << ::testing::PrintToString(from_c);
  EXPECT_NE(payloads_of(from_c, 201)[0].find("home tune.mp3"), std::string::npos);
  EXPECT_EQ(from_c.back().type, 202);

  Client leech = logged_in(*a_, "leechy", "e2e-secret");
  leech.send(frame_bytes(200, "FILENAME CONTAINS \"linked\""));
  EXPECT_EQ(frames_until(leech, 202), (std::vector<Frame>{{202, ""}}));

  // c goes away: the search still ends, with what a and b could give.
  stop(*c_);
  alice.send(frame_bytes(200, "FILENAME CONTAINS \"linked\""));
  const std::vector<Frame> without_c = frames_until(alice, 202);
  EXPECT_EQ(without_c.back().type, 202);
  EXPECT_LE(payloads_of(without_c, 201).size(), 2U) << ::testing::PrintToString(without_c);
}

// a takes at most two results from the servers it is linked to, while its own results
// and b's searches stay under the default limit.
TEST_F(LinkedSearchEndToEnd, TheRemoteSearchLimitCapsWhatLinkedServersAdd) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  for (LinkedServer* server : line) {
    sqlite_exec(server->database(), repeated_searches_sql());
  }
  sqlite_exec(a_->database(), runtime_settings_sql({{"remoteSearchMaxResults", "2"}}));
  start_from_far_end(line);
  Client bob = logged_in(*b_, "bob");
  Client erin = logged_in(*a_, "erin");
  bob.send(share_frame("capped far one.mp3", 1000) + share_frame("capped far two.mp3", 2000) +
           share_frame("capped far three.mp3", 3000));
  erin.send(share_frame("capped near one.mp3", 4000) + share_frame("capped near two.mp3", 5000) +
            share_frame("capped near three.mp3", 6000));
  share_done(bob);
  share_done(erin);
  // Once a user on b sees all six files, both catalogues hold them.
  Client dave = logged_in(*b_, "dave");
  ASSERT_EQ(payloads_of(search_for(dave, "FILENAME CONTAINS \"capped\"", 6), 201).size(), 6U);

  Client alice = logged_in(*a_, "alice");
  const std::vector<Frame> found = search_for(alice, "FILENAME CONTAINS \"capped\"", 5);
  const std::vector<std::string> lines = payloads_of(found, 201);
  EXPECT_EQ(lines.size(), 5U) << ::testing::PrintToString(found);
  EXPECT_EQ(std::ranges::count_if(
                lines, [](const std::string& l) { return l.find(" far ") != std::string::npos; }),
            2)
      << ::testing::PrintToString(found);
  EXPECT_EQ(found.back().type, 202);
}

TEST_F(LinkedSearchEndToEnd, ABrowseAnsweredOverALinkArrivesWhole) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  start_from_far_end(line);
  Client bob = logged_in(*b_, "bob");
  std::string shares;
  for (int n = 0; n < 40; ++n) {
    shares += share_frame("whole " + std::to_string(n) + ".mp3", 1000 + n);
  }
  bob.send(shares);
  share_done(bob);
  Client dave = logged_in(*b_, "dave");
  dave.send(frame_bytes(211, "bob"));
  const std::vector<std::string> at_home = payloads_of(frames_until(dave, 213), 212);
  ASSERT_EQ(at_home.size(), 40U);

  Client alice = logged_in(*a_, "alice");
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  alice.send(frame_bytes(211, "bob"));
  const std::vector<Frame> across = frames_until(alice, 213);
  EXPECT_EQ(payloads_of(across, 212), at_home) << ::testing::PrintToString(across);
  EXPECT_EQ(across.back(), (Frame{213, "bob 0"}));
  EXPECT_TRUE(alice.frames(1, 1s).empty()) << "one end";
  EXPECT_EQ(occurrences(a_->err(), "KESTRUM_LINK_BROWSE_DEGRADED"), 0U) << a_->err();
}

// Each requester reads a browse answered over the link in its own text encoding, as the
// answering server's own users of that encoding read it: a CP932 client gets the CP932
// form of a Japanese name (not the link's UTF-8 bytes) and no entry CP932 cannot hold; a
// UTF-8 client gets every entry in UTF-8.
TEST_F(LinkedSearchEndToEnd, ABrowseOverALinkArrivesInEachRequestersEncoding) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  start_from_far_end(line);
  const std::string anime_utf8 = "\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1";
  const std::string anime_cp932 = "\x83\x41\x83\x6a\x83\x81";
  const std::string emoji_utf8 = "\xf0\x9f\x98\x80";
  const auto logged_in_utf8 = [this](const LinkedServer& server, const std::string& nick) {
    Client client(server.port);
    client.send(frame_bytes(9200, "1 9240 9290"));
    EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9201, "1 9240 9290"}}));
    EXPECT_NE(login_answer(client, nick, "x", data_ports_.open()), -1);
    return client;
  };
  Client bob = logged_in_utf8(*b_, "bob");
  bob.send(share_frame(anime_utf8 + " tune.mp3", 1000) + share_frame(emoji_utf8 + " tune.mp3", 2000));
  share_done(bob);

  Client dave = logged_in(*b_, "dave");
  dave.send(frame_bytes(211, "bob"));
  const std::vector<std::string> cp932_at_home = payloads_of(frames_until(dave, 213), 212);
  ASSERT_EQ(cp932_at_home,
            std::vector<std::string>{"bob \"C:\\music\\" + anime_cp932 +
                                     " tune.mp3\" 00000000000000000000000000000000 1000 128 44100 300"});
  Client erin = logged_in_utf8(*b_, "erin");
  erin.send(frame_bytes(211, "bob"));
  const std::vector<std::string> utf8_at_home = payloads_of(frames_until(erin, 213), 212);
  ASSERT_EQ(utf8_at_home.size(), 2U);

  Client alice = logged_in(*a_, "alice");
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  alice.send(frame_bytes(211, "bob"));
  const std::vector<Frame> cp932_across = frames_until(alice, 213);
  EXPECT_EQ(payloads_of(cp932_across, 212), cp932_at_home) << ::testing::PrintToString(cp932_across);
  EXPECT_EQ(cp932_across.back(), (Frame{213, "bob 0"}));

  Client carol = logged_in_utf8(*a_, "carol");
  carol.send(frame_bytes(211, "bob"));
  const std::vector<Frame> utf8_across = frames_until(carol, 213);
  EXPECT_EQ(payloads_of(utf8_across, 212), utf8_at_home) << ::testing::PrintToString(utf8_across);
  EXPECT_EQ(utf8_across.back(), (Frame{213, "bob 0"}));
}

// Remote search switched off on a while it runs: a's next search answers with a's own
// files alone, and a no longer sends it to b.
TEST_F(LinkedSearchEndToEnd, RemoteSearchSwitchedOffKeepsTheNextSearchLocal) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  for (LinkedServer* server : line) {
    sqlite_exec(server->database(), repeated_searches_sql());
  }
  start_from_far_end(line);
  Client bob = logged_in(*b_, "bob");
  bob.send(share_frame("switch far.mp3", 1000));
  share_done(bob);
  Client erin = logged_in(*a_, "erin");
  erin.send(share_frame("switch near.mp3", 2000));
  share_done(erin);
  Client alice = logged_in(*a_, "alice");
  ASSERT_EQ(payloads_of(search_for(alice, "FILENAME CONTAINS \"switch\"", 2), 201).size(), 2U);

  const unsigned short a_admin = listening_port(a_->err());
  ASSERT_NE(a_admin, 0);
  std::string page = http_body(admin_call(a_admin, "GET", "/api/v1/admin/settings/search"));
  const std::string revision_key = R"("revision":)";
  const std::size_t revision_at = page.find(revision_key);
  ASSERT_NE(revision_at, std::string::npos) << page;
  const std::size_t revision_end = page.find_first_not_of("0123456789", revision_at + revision_key.size());
  const std::string revision =
      page.substr(revision_at + revision_key.size(), revision_end - revision_at - revision_key.size());
  page.erase(revision_at, page.find(',', revision_at) + 1 - revision_at);
  const std::string on = R"("remoteSearchEnabled":true)";
  const std::size_t on_at = page.find(on);
  ASSERT_NE(on_at, std::string::npos) << page;
  page.replace(on_at, on.size(), R"("remoteSearchEnabled":false)");
  const std::string saved = admin_call(a_admin, "PUT", "/api/v1/admin/settings/search",
                                       "If-Match: \"" + revision + "\"\r\n", page);
  ASSERT_TRUE(saved.starts_with("HTTP/1.1 200 ")) << saved;

  alice.send(frame_bytes(200, "FILENAME CONTAINS \"switch\""));
  const std::vector<Frame> found = frames_until(alice, 202);
  const std::vector<std::string> lines = payloads_of(found, 201);
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(found);
  EXPECT_NE(lines[0].find("switch near.mp3"), std::string::npos) << lines[0];
}

TEST_F(LinkedSearchEndToEnd, ASearchOverARelinkedLinkEndsWhenItsServersAnswer) {
  start_line();
  Client alice = logged_in(*a_, "alice");
  {
    Client bob = logged_in(*b_, "bob");
    bob.send(share_frame("before the drop.mp3", 1000));
    share_done(bob);
    ASSERT_EQ(payloads_of(search_for(alice, "FILENAME CONTAINS \"drop\"", 1), 201).size(), 1U);
  }
  // The link drops and comes back three ways: b takes it off while both keep running
  // (a dials again), b restarts (a keeps what it knew of the old link), a restarts (b
  // does).
  const unsigned short b_admin = listening_port(b_->err());
  ASSERT_NE(b_admin, 0);
  for (LinkedServer* restarted : {static_cast<LinkedServer*>(nullptr), b_, a_}) {
    SCOPED_TRACE(restarted == nullptr ? "taken off" : restarted->name);
    const std::size_t dials = occurrences(a_->err(), dialled_line(*b_));
    if (restarted == nullptr) {
      const std::string closed =
          admin_call(b_admin, "POST", "/api/v1/admin/linked-servers/disconnect", "",
                     R"({"hostname":"a.example","port":)" + std::to_string(a_->port) + "}");
      ASSERT_TRUE(closed.starts_with("HTTP/1.1 204 ")) << closed << b_->err();
    } else {
      stop(*restarted);
      start(*restarted);
    }
    ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), restarted == a_ ? 1 : dials + 1)) << a_->err();
    // Alice searched before the drop and stays on a while b comes back; a fresh user
    // searches once a itself came back.
    std::optional<Client> fresh;
    if (restarted == a_) {
      log_in(fresh.emplace(a_->port), "searcher");
    }
    Client& searcher = fresh ? *fresh : alice;
    Client bob = logged_in(*b_, "bob");
    bob.send(share_frame("after the relink.mp3", 2000));
    share_done(bob);
    // frames_until fails when no frame comes for 10 s: the end must not wait out the
    // search's deadline.
    const std::vector<Frame> found = search_for(searcher, "FILENAME CONTAINS \"relink\"", 1);
    EXPECT_EQ(payloads_of(found, 201).size(), 1U) << ::testing::PrintToString(found);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().type, 202);
  }
}

// a is linked to b, which refuses alice's searches for the files she does not share, and
// to c, where sharing and searching are paused: each refusal reaches alice before the
// search's one 202, which comes once both have ended their part; sent directly or typed
// in a channel as ">raw 200", the refusals are the servers' own 404s.
TEST_F(LinkedSearchEndToEnd, LinkedServersRefusalsComeBeforeTheSearchsEnd) {
  a_ = &add_server("a.example", "AConsole");
  b_ = &add_server("b.example", "BConsole");
  c_ = &add_server("c.example", "CConsole");
  link(*a_, *b_);
  link(*a_, *c_);
  allow_channel_creation({a_});
  sqlite_exec(b_->database(), points_enabled_sql() +
                                  settings_change_sql("points", {{"searchBlock.shareCount",
                                                                  R"(json('{"enabled":true,"value":5}'))"}}));
  sqlite_exec(c_->database(), runtime_settings_sql({{"shareSearchPaused", "json('true')"}}));
  start(*c_);
  start(*b_);
  start(*a_);
  ASSERT_TRUE(wait_for_count(*a_, dialled_line(*b_), 1)) << a_->err();
  ASSERT_TRUE(wait_for_count(*a_, dialled_line(*c_), 1)) << a_->err();
  Client alice = logged_in(*a_, "alice");
  join_channel(alice, "#g");
  Client bob = logged_in(*b_, "bob");
  Client carol = logged_in(*c_, "carol");
  ASSERT_TRUE(wait_until_online(bob, "alice"));
  ASSERT_TRUE(wait_until_online(carol, "alice"));
  (void)alice.until_quiet();

  const std::vector<Frame> refusals{
      {404, "<b.example> Remote search denied: insufficient shared files (0/5)"},
      {404, "Sharing and searching are paused for maintenance. Please try again later."}};
  for (const Frame& request : {Frame{200, "FILENAME CONTAINS \"nothing\""},
                               Frame{402, "#g >raw 200 FILENAME CONTAINS \"nothing\""}}) {
    SCOPED_TRACE(request.payload);
    for (int round = 0; round < 3; ++round) {
      alice.send(frame_bytes(request.type, request.payload));
      std::vector<Frame> answer = frames_until(alice, 202);
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer.back(), (Frame{202, ""}));
      answer.pop_back();
      std::ranges::sort(answer, {}, &Frame::payload);
      EXPECT_EQ(answer, refusals);
      EXPECT_TRUE(alice.until_quiet().empty()) << "one end";
    }
  }
}

} // namespace
} // namespace kestrum::e2e
