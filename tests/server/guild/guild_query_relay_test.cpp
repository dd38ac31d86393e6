// Local searches and browses relayed to guild peers: which peers are asked and with
// what, the peers' answers matched to their request on their own session, withdrawals
// that never reach a newer session, and the requests that end with their session.

#include "guild/guild_query_relay.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_query_relay_test {
namespace {

using protocol::CapabilityCode;

// Records what reaches a request, as text.
class RecordingSink final : public GuildQuerySink {
public:
  // Turns each kind of reply into one line, so a test can compare order and content at once. A hit
  // whose owner has no visible name is written with "-". The end of a search has an empty nick,
  // which is why it reads "end 0  1" with two spaces.
  void deliver(GuildQueryReply reply) override {
    if (const auto* hit = std::get_if<GuildSearchHit>(&reply)) {
      got.push_back("hit " + hit->owner.visible_name.value_or("-") + " " + protocol::entry_text(hit->entry));
    } else if (const auto* entry = std::get_if<protocol::GuildBrowseEntry>(&reply)) {
      got.push_back("entry " + protocol::entry_text(*entry));
    } else if (const auto* end = std::get_if<GuildQueryEnd>(&reply)) {
      got.push_back("end " + std::to_string(end->code) + " " + end->nick + " " + std::to_string(end->count));
    } else if (const auto* gone = std::get_if<GuildPeerGone>(&reply)) {
      got.push_back("gone " + gone->peer + " " + std::to_string(gone->query_id));
    }
  }
  std::vector<std::string> got;
};

// The test's own handles on a session it has placed. The queue and the close signal are shared
// with the service, so the test can read what was sent and whether a close was asked for.
struct Session {
  GuildPeerSender sender = GuildPeerSender::create();
  std::shared_ptr<PeerCloseSignal> close = std::make_shared<PeerCloseSignal>(std::nullopt);
  std::uint64_t generation = 0;
};

struct GuildQueryRelayTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  // South is configured in mixed case but addressed by the key "south.example" below, so the tests
  // also cover the difference between a peer's key and its displayed name.
  GuildQueryRelayTest() {
    testing::add_guild_test_peer(*guild, io, "South.Example", testing::guild_test_key());
    testing::add_guild_test_peer(*guild, io, "east.example", testing::guild_test_key());
    testing::add_guild_test_peer(*guild, io, "west.example", testing::guild_test_key());
  }

  // Places a session without a handshake. Placing a second one under the same key with another
  // generation stands for a reconnect, after which the earlier generation's requests must have no
  // effect on the new session.
  Session place(const std::string& key, std::uint64_t generation, std::vector<CapabilityCode> capabilities) {
    Session made;
    made.generation = generation;
    GuildPeerSession session;
    session.generation = generation;
    session.capabilities = std::move(capabilities);
    session.sender = made.sender;
    session.close_signal = made.close;
    EXPECT_TRUE(guild->place_peer_session(key, std::move(session)));
    return made;
  }
  // The peer's session as its dispatch sees it.
  GuildPeerLink link_of(const std::string& key, const Session& session) {
    // The link claims Browse and Search whatever the session was placed with, so an answer that is
    // dropped in these tests is dropped for its id or kind and not for a missing capability.
    GuildPeerLink link{key, key == "south.example" ? "South.Example" : key, std::nullopt, session.generation,
                       {CapabilityCode::Browse, CapabilityCode::Search}, session.sender};
    // The table is picked by key and generation when the link is made. Build the link after place,
    // and build a new one for a newer session, or answers are matched against the wrong table.
    link.pending_queries = guild->pending_queries_of(key, session.generation);
    return link;
  }
  void announce(const std::string& key, std::uint64_t generation, const std::string& nick) {
    testing::announce_guild_peer_user(*guild, key, generation, nick);
  }
  // The search asked of every search-capable peer, as the search contributors ask it.
  std::vector<GuildRelayedRequest> search(std::string_view requester, std::string_view query,
                                          std::uint64_t limit) {
    std::vector<GuildRelayedRequest> made;
    for (const GuildService::RelayPeer& peer : guild->peers_for_relay(CapabilityCode::Search)) {
      // A peer that is not asked gives an empty result and is left out, so the size of the
      // returned list is the number of peers that really hold a request.
      if (auto request = relay_guild_search_to(*guild, peer, requester, query, limit, sink)) {
        made.push_back(std::move(*request));
      }
    }
    return made;
  }
  static std::vector<std::string> take_lines(const Session& session) {
    return testing::take_queued_lines(session.sender);
  }
};

TEST_F(GuildQueryRelayTest, ASearchGoesToThePeersThatAgreedOnSearch) {
  const Session south = place("south.example", 1, {CapabilityCode::Search, CapabilityCode::Browse});
  const Session east = place("east.example", 2, {CapabilityCode::Im});
  const Session west = place("west.example", 3, {CapabilityCode::Search});
  announce("south.example", 1, "carol");

  struct Case {
    const char* why;
    std::string requester;
    std::uint64_t limit;
    std::vector<std::string> south_lines;
  };
  // The limit sent is the smaller of the asked limit and 1000: 5000 becomes 1000, while 5 stays 5.
  // The ids 1 and 2 show that the two searches share south's counter. Carol is refused as
  // requester under both her names because she is south's own user.
  const std::vector<Case> cases = {
      {"a large limit asks for 1000", "bob", 5000, {"9050 north.example 1 bob 1000 beatles"}},
      {"a small limit asks for itself", "bob", 5, {"9050 north.example 2 bob 5 beatles"}},
      {"a limit of 0 asks nobody", "bob", 0, {}},
      {"a guild user is never relayed back", "carol", 10, {}},
      {"nor by its qualified name", "carol(south.example)", 10, {}},
      {"a requester that is no UTF-8", "b\xff", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto made = search(c.requester, "beatles", c.limit);
    EXPECT_EQ(take_lines(south), c.south_lines);
    // Two requests are made when the search goes out, one to south and one to west. East agreed on
    // Im alone and must stay silent in every case.
    EXPECT_EQ(made.size(), c.south_lines.empty() ? 0U : 2U);
    EXPECT_EQ(take_lines(west).size(), c.south_lines.size());
    EXPECT_TRUE(take_lines(east).empty());
  }
}

TEST_F(GuildQueryRelayTest, AnswersReachTheirRequestOnlyOnTheirSession) {
  const Session south = place("south.example", 1, {CapabilityCode::Search, CapabilityCode::Browse});
  announce("south.example", 1, "alice");
  const GuildPeerLink link = link_of("south.example", south);
  const auto searched = search("bob", "beatles", 10);
  ASSERT_EQ(searched.size(), 1U);
  const auto browse_sink = std::make_shared<RecordingSink>();
  // The peer is found in spite of the odd case of its name. The browse gets id 2 because it draws
  // from the same counter as the search before it, whose line is still queued; hence the check of
  // the last line below.
  const auto browse = relay_guild_browse(*guild, "bob", "south.EXAMPLE", "alice", 50, browse_sink);
  ASSERT_TRUE(browse);
  EXPECT_EQ(take_lines(south).back(), "9040 north.example 2 bob 50 alice");

  const protocol::GuildSearchEntry file{"a.mp3", "m 1 2 3 4", "alice", 7, "3"};
  const std::uint32_t s = searched[0].request_id;
  const std::uint32_t b = browse->request_id;
  // The order matters, since an end releases its id and what follows for that id is dropped. Of
  // these nine answers, four get through: the first search hit, the search end, the fifth answer
  // with the browse entry, and the first browse end. A wrong kind or an unknown owner is dropped
  // without closing the request, so the right answers after it still arrive.
  const std::vector<protocol::GuildMessage> answers = {
      protocol::GuildSearchResult{"South.Example", s, file},
      protocol::GuildSearchResult{"South.Example", s, {"b.mp3", "m 1 2 3 4", "dave", 7, "3"}}, // never announced
      protocol::GuildBrowseResult{"South.Example", s, {"alice", "c.mp3", "m 1 2 3 4"}},        // a search's id
      protocol::GuildSearchResult{"South.Example", b, file},                                    // a browse's id
      protocol::GuildBrowseResult{"South.Example", b, {"alice", "c.mp3", "m 1 2 3 4"}},
      protocol::GuildSearchEnd{"South.Example", s, 0, 1},
      protocol::GuildSearchResult{"South.Example", s, file}, // after its end
      protocol::GuildBrowseEnd{"South.Example", b, 0, "Alice", 1},
      protocol::GuildBrowseEnd{"South.Example", b, 0, "Alice", 1},
  };
  for (const auto& answer : answers) {
    deliver_guild_query_answer(*guild, link, answer);
  }
  // The first "alice" is the owner's visible name here and the rest is the entry's own text, in
  // which the owner appears again.
  EXPECT_EQ(sink->got, (std::vector<std::string>{"hit alice \"a.mp3\" m 1 2 3 4 alice 7 3", "end 0  1"}));
  EXPECT_EQ(browse_sink->got,
            (std::vector<std::string>{"entry alice \"c.mp3\" m 1 2 3 4", "end 0 Alice 1"}));

  // The same ids over a newer session of the peer reach nothing.
  const auto again = search("bob", "beatles", 10);
  ASSERT_EQ(again.size(), 1U);
  // The request made just above stays with generation 1. The new session has its own table, so the
  // same id number finds nothing there, and the sink keeps the two lines it had.
  const Session newer = place("south.example", 4, {CapabilityCode::Search});
  announce("south.example", 4, "alice");
  deliver_guild_query_answer(*guild, link_of("south.example", newer),
                             protocol::GuildSearchResult{"South.Example", again[0].request_id, file});
  EXPECT_EQ(sink->got.size(), 2U);
}

TEST_F(GuildQueryRelayTest, AWithdrawalReachesOnlyTheSessionThatHoldsTheRequest) {
  const Session south = place("south.example", 1, {CapabilityCode::Search});
  const auto made = search("bob", "beatles", 10);
  ASSERT_EQ(made.size(), 1U);
  (void)take_lines(south);
  // The withdrawal both tells the peer, with 9043 and the id, and removes the entry, so an answer
  // already on its way would find no request.
  cancel_guild_requests(*guild, made);
  EXPECT_EQ(take_lines(south), (std::vector<std::string>{"9043 north.example 1"}));
  EXPECT_EQ(guild->pending_queries_of("south.example", 1)->open(), 0U);
  // The caller's list still names the request, but its entry is gone, so a repeated cancel sends
  // nothing.
  cancel_guild_requests(*guild, made);
  EXPECT_TRUE(take_lines(south).empty()) << "withdrawn once";

  const auto reconnecting = search("bob", "beatles", 10);
  ASSERT_EQ(reconnecting.size(), 1U);
  const Session newer = place("south.example", 2, {CapabilityCode::Search});
  // The request was made under generation 1 and the peer is now at generation 2. Sending the id on
  // would risk withdrawing an unrelated request of the new session.
  cancel_guild_requests(*guild, reconnecting);
  EXPECT_TRUE(take_lines(newer).empty()) << "the new session never saw the request";
}

TEST_F(GuildQueryRelayTest, RequestsStillOpenWhenTheSessionEndsLearnThePeerIsGone) {
  const Session south = place("south.example", 1, {CapabilityCode::Search});
  const GuildPeerLink link = link_of("south.example", south);
  ASSERT_EQ(search("bob", "one", 10).size(), 1U);
  ASSERT_EQ(search("bob", "two", 10).size(), 1U);
  // Empties the table in id order and tells each waiting sink. The name reported is the link's
  // displayed "South.Example", not its key.
  end_pending_guild_queries(link);
  EXPECT_EQ(sink->got, (std::vector<std::string>{"gone South.Example 1", "gone South.Example 2"}));
  EXPECT_TRUE(search("bob", "late", 10).empty())
      << "a drained table takes nothing more, so no request waits on a peer that is gone";
}

TEST_F(GuildQueryRelayTest, APeerThatCannotTakeTheRequestKeepsNoEntry) {
  const Session south = place("south.example", 1, {CapabilityCode::Search});
  // A query the guild line cannot carry: refused before anything is queued; the peer stays.
  EXPECT_TRUE(search("bob", "bad\nline", 10).empty());
  // A failed send must leave no entry behind, since it would count towards the session's 16 open
  // requests and no answer would come for it.
  EXPECT_EQ(guild->pending_queries_of("south.example", 1)->open(), 0U);
  EXPECT_FALSE(south.close->get());

  // A closed queue: the peer is closed as overflowed.
  {
    // The lock lasts for this block alone. The search below runs on the same thread and may need
    // the mutex itself.
    const std::lock_guard lock(south.sender.queue()->mutex);
    south.sender.queue()->writer_gone = true;
  }
  EXPECT_TRUE(search("bob", "beatles", 10).empty());
  EXPECT_EQ(guild->pending_queries_of("south.example", 1)->open(), 0U);
  // Asserted before it is read, because the signal is empty until a close is asked for. The bad
  // query above left it empty: a fault of the message does not cost the peer its session, but a
  // queue that takes nothing does.
  ASSERT_TRUE(south.close->get());
  EXPECT_EQ(south.close->get()->detail, "send-queue-overflow");

  // The seventeenth open request of a session is not made.
  const Session west = place("west.example", 2, {CapabilityCode::Browse});
  // Nothing answers or withdraws these, so they all stay open and fill the table.
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(relay_guild_browse(*guild, "bob", "west.example", "x", 1, sink)) << i;
  }
  EXPECT_FALSE(relay_guild_browse(*guild, "bob", "west.example", "x", 1, sink));
  // Sixteen lines for seventeen calls: the refused request is not queued either.
  EXPECT_EQ(take_lines(west).size(), 16U);
}

} // namespace
} // namespace kestrum::guild_query_relay_test
