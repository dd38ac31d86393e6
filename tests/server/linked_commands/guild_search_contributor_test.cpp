// The guild as a contributor of local searches: its requests, the peers' results as 201
// lines under the names this server gives their owners, answers that come before the
// dispatch is recorded, and the withdrawal of what is still open.

#include "linked_commands/guild_search_contributor.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "guild/guild_service.hpp"
#include "linked_commands/guild_share_answers.hpp"
#include "protocol/guild/guild_codec.hpp"
#include "server/guild/guild_test_support.hpp"

namespace kestrum::guild_search_contributor_test {
namespace {

using protocol::CapabilityCode;

// One peer, south, is in session with search agreed and two users. The tests play the sides around
// the contributor: they record the dispatch in the table as the coordinator would, and answer as
// the peer on `link`. The table is shared with the contributor, so the results are read from where
// its answers end up.
struct GuildSearchContributorTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild = std::make_shared<GuildService>(testing::guild_test_parts(clock));
  std::shared_ptr<PendingSearchTable> table = std::make_shared<PendingSearchTable>();
  GuildSearchContributor contributor{guild, table, 2048};
  GuildPeerSender sender = GuildPeerSender::create();
  GuildPeerLink link{"south.example", "south.example", std::nullopt, 1, {CapabilityCode::Search}, sender};

  GuildSearchContributorTest() {
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
    // EXPECT_TRUE, since the fatal ASSERT form cannot be used in a constructor.
    EXPECT_TRUE(
        testing::place_guild_test_session(*guild, "south.example", 1, {CapabilityCode::Search}, sender));
    link.pending_queries = guild->pending_queries_of("south.example", 1);
    // Attaches south with the key and generation 1 under which its users are entered below.
    guild->presence().attach_peer("south.example", "south.example", std::nullopt, 1);
    // "bob" is taken here, so south's bob is shown under its qualified name.
    for (const char* nick : {"alice", "bob"}) {
      (void)guild->presence().upsert_peer_user(
          "south.example", 1,
          protocol::GuildUserAnnounce{"south.example", nick, 1, protocol::GuildUserLevel::User, 0, 0, "c", 0},
          false, [](std::string_view key) { return key == "bob"; });
    }
  }

  // Enters the search in the table before any dispatch, so that early answers have a place to go.
  // Key, sequence and utf8 flag are given to both the table and the ForwardedSearch and must
  // agree. The contributor number 1 returns as the first half of the pair passed to
  // mark_dispatched().
  ForwardedSearch search(bool utf8 = true) {
    ForwardedSearch made;
    made.key = PendingSearchKey{"zed", SessionHandle{}};
    made.sequence = table->next_sequence();
    made.requester = "zed";
    made.query = "FILENAME CONTAINS \"beatles\"";
    made.result_limit = 10;
    made.contributor = 1;
    made.utf8 = utf8;
    EXPECT_TRUE(table->insert(made.key, made.sequence, [] {}, utf8));
    return made;
  }
  void answer(const protocol::GuildMessage& message) { deliver_guild_query_answer(*guild, link, message); }
  std::vector<std::string> results(const ForwardedSearch& s) {
    std::vector<std::string> lines;
    for (const protocol::SharedBytes& frame : table->take_results(s.key, s.sequence)) {
      // Drops the four bytes before the payload and copies the rest into a string of its own.
      lines.emplace_back(frame.view().substr(4));
    }
    return lines;
  }
};

// dispatch() returns one number for the one peer asked, which mark_dispatched() records beside
// contributor 1. Two results and the end arrive before that call, yet all of them count once it is
// made. South's `bob` is shown as `bob(south.example)`, while `alice`, whose nick is free here,
// keeps her plain name.
TEST_F(GuildSearchContributorTest, AnswersGivenBeforeTheDispatchIsRecordedAreKept) {
  ASSERT_TRUE(contributor.reachable());
  const ForwardedSearch s = search();
  const std::vector<std::uint64_t> peers = contributor.dispatch(s);
  ASSERT_EQ(peers.size(), 1U);
  EXPECT_EQ(testing::queued_lines(sender),
            (std::vector<std::string>{"9050 north.example 1 zed 10 FILENAME CONTAINS \"beatles\""}));

  // The peer answers at once, before the coordinator records the dispatch.
  answer(protocol::GuildSearchResult{"south.example", 1, {"a.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  answer(protocol::GuildSearchResult{"south.example", 1, {"b.mp3", "m 1 2 3 4", "bob", 7, "3"}});
  answer(protocol::GuildSearchEnd{"south.example", 1, 0, 2});
  ASSERT_TRUE(table->mark_dispatched(s.key, s.sequence, {{1, peers[0]}}, 10));
  EXPECT_EQ(results(s), (std::vector<std::string>{"\"a.mp3\" m 1 2 3 4 alice 7 3",
                                                  "\"b.mp3\" m 1 2 3 4 bob(south.example) 7 3"}));
  EXPECT_TRUE(table->all_parts_ended(s.key, s.sequence));
  // The peer's end has closed the request, so nothing is left to withdraw.
  EXPECT_EQ(contributor.open_requests(), 0U);
}

// The requester is marked as not using UTF-8, and the first file name begins with a four-byte
// UTF-8 character. That result is left out without an error, and the plain one after it still
// arrives.
TEST_F(GuildSearchContributorTest, AResultTheRequestersEncodingCannotHoldIsDropped) {
  const ForwardedSearch s = search(false);
  const std::vector<std::uint64_t> peers = contributor.dispatch(s);
  ASSERT_TRUE(table->mark_dispatched(s.key, s.sequence, {{1, peers[0]}}, 10));
  answer(protocol::GuildSearchResult{"south.example", 1, {"\xF0\x9F\x8E\xB5.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  answer(protocol::GuildSearchResult{"south.example", 1, {"a.mp3", "m 1 2 3 4", "alice", 7, "3"}});
  EXPECT_EQ(results(s), (std::vector<std::string>{"\"a.mp3\" m 1 2 3 4 alice 7 3"}));
  // No end was delivered, so the part is still open; dropping a result does not close it.
  EXPECT_FALSE(table->all_parts_ended(s.key, s.sequence));
}

// cancel() gets the numbers that dispatch() returned. The withdrawal, 9043, names request 1 and is
// looked for at the back of the queue because the 9050 request was queued before it. The request
// must be gone in two places, the contributor's own count and the pending queries of the peer's
// session.
TEST_F(GuildSearchContributorTest, WhatIsStillOpenAtTheEndIsWithdrawn) {
  const ForwardedSearch s = search();
  const std::vector<std::uint64_t> peers = contributor.dispatch(s);
  ASSERT_TRUE(table->mark_dispatched(s.key, s.sequence, {{1, peers[0]}}, 10));
  contributor.cancel(s, peers);
  EXPECT_EQ(testing::queued_lines(sender).back(), "9043 north.example 1");
  EXPECT_EQ(contributor.open_requests(), 0U);
  EXPECT_EQ(link.pending_queries->open(), 0U);
}

// Both readers take a text line apart, using the quotes to tell where a file name with spaces
// ends. In the search line the last three fields are the owner `alice`, a number and a short text,
// and what stands between them and the file name is kept as one string. A search line with fields
// missing, or a browse line without quotes, gives no entry.
TEST(GuildShareAnswersLinesTest, CatalogueLinesReadAsGuildEntries) {
  const auto hit = guild_search_entry_of("\"music\\a b.mp3\" 0123abcd 4000 128 44100 300 alice 16777343 3");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (protocol::GuildSearchEntry{"music\\a b.mp3", "0123abcd 4000 128 44100 300", "alice",
                                               16777343, "3"}));
  EXPECT_FALSE(guild_search_entry_of("\"a.mp3\" 0123abcd 4000"));
  const auto entry = guild_browse_entry_of("alice \"a b.mp3\" 0123abcd 4000 128 44100 300");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (protocol::GuildBrowseEntry{"alice", "a b.mp3", "0123abcd 4000 128 44100 300"}));
  EXPECT_FALSE(guild_browse_entry_of("alice a.mp3"));
}

} // namespace
} // namespace kestrum::guild_search_contributor_test
