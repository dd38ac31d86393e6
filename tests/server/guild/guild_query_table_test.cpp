/*
 * Checks how open requests to a peer are numbered, found and released. The first two tests work on
 * a bare GuildQueryTable through register_guild_query, to reach its counter and entries; the
 * others use GuildPendingQueries, where a request is registered with a kind, looked up with find,
 * removed with take and finally emptied out by drain. Draining is final, so registering afterwards
 * fails.
 */
#include "guild/guild_query_table.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

class CountingSink final : public GuildQuerySink {
public:
  void deliver(GuildQueryReply reply) override { got.push_back(std::move(reply)); }
  std::vector<GuildQueryReply> got;
};

class GuildQueryTableTest : public ::testing::Test {
protected:
  // Keeps each new sink in order of creation, so sinks[0] is the one given to the first
  // registration and pointers can be compared.
  GuildQuerySender sink() { return sinks.emplace_back(std::make_shared<CountingSink>()); }

  std::vector<std::shared_ptr<CountingSink>> sinks;
  GuildQueryTable table;
};

TEST_F(GuildQueryTableTest, IdsCountUpSkippingZeroAndIdsInUse) {
  EXPECT_EQ(register_guild_query(table, 0, sink()), 1U);
  EXPECT_EQ(register_guild_query(table, 1, sink()), 2U);
  EXPECT_EQ(register_guild_query(table, 0, sink()), 3U);
  EXPECT_EQ(table.requests.at(2).kind, 1);

  // The counter stands at its largest value. The next step wraps to 0, which is skipped, then 1 is
  // in use, so the new request gets 2 and last_id follows it.
  GuildQueryTable wrapping;
  wrapping.last_id = 4294967295U;
  wrapping.requests.emplace(1, GuildPendingQuery{sink(), 0});
  EXPECT_EQ(register_guild_query(wrapping, 0, sink()), 2U);
  EXPECT_EQ(wrapping.last_id, 2U);
}

TEST_F(GuildQueryTableTest, TheSeventeenthIsRefused) {
  for (std::uint32_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(register_guild_query(table, 0, sink()), i);
  }
  EXPECT_EQ(register_guild_query(table, 0, sink()), std::nullopt);
  EXPECT_EQ(table.requests.size(), 16U);
}

TEST_F(GuildQueryTableTest, ARequestIsFoundByItsKindAndTakenOnce) {
  GuildPendingQueries pending;
  const auto search = pending.register_query(kGuildQuerySearch, sink());
  const auto browse = pending.register_query(kGuildQueryBrowse, sink());
  ASSERT_TRUE(search && browse);
  EXPECT_EQ(pending.find(*search, kGuildQuerySearch), sinks[0]);
  // Looking up with the wrong kind finds nothing and leaves the entry in place; the search is
  // still the one open request at the end.
  EXPECT_EQ(pending.find(*search, kGuildQueryBrowse), nullptr) << "a browse answer for a search's id";
  EXPECT_EQ(pending.take(*browse, kGuildQueryBrowse), sinks[1]);
  EXPECT_EQ(pending.take(*browse, kGuildQueryBrowse), nullptr);
  EXPECT_EQ(pending.open(), 1U);
}

TEST_F(GuildQueryTableTest, DrainReturnsEveryRequestOnceAndTakesNoMore) {
  GuildPendingQueries pending;
  ASSERT_TRUE(pending.register_query(0, sink()));
  ASSERT_TRUE(pending.register_query(1, sink()));
  const auto drained = pending.drain();
  ASSERT_EQ(drained.size(), 2U);
  // The pairs come in ascending id order, each with the sink it was registered with.
  EXPECT_EQ(drained[0], (std::pair<std::uint32_t, GuildQuerySender>{1, sinks[0]}));
  EXPECT_EQ(drained[1], (std::pair<std::uint32_t, GuildQuerySender>{2, sinks[1]}));
  EXPECT_EQ(pending.open(), 0U);
  EXPECT_EQ(pending.register_query(0, sink()), std::nullopt) << "nothing may wait on a session that ended";
  EXPECT_TRUE(pending.drain().empty());
}

} // namespace
} // namespace kestrum
