#include "guild/guild_query_table.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

class GuildQueryTableTest : public ::testing::Test {
protected:
  // A new reply queue: its sender, and its receiver kept by the test.
  GuildQuerySender queue() {
    auto [sender, receiver] = make_reply_queue<GuildQueryReply>(io.get_executor(), 4);
    receivers.push_back(std::move(receiver));
    return std::move(sender);
  }

  boost::asio::io_context io;
  std::vector<ReplyReceiver<GuildQueryReply>> receivers;
  GuildQueryTable table;
};

TEST_F(GuildQueryTableTest, IdsCountUpSkippingZeroAndIdsInUse) {
  EXPECT_EQ(register_guild_query(table, 0, queue()), 1U);
  EXPECT_EQ(register_guild_query(table, 1, queue()), 2U);
  EXPECT_EQ(register_guild_query(table, 0, queue()), 3U);
  EXPECT_EQ(table.requests.at(2).kind, 1);

  GuildQueryTable wrapping;
  wrapping.last_id = 4294967295U;
  wrapping.requests.emplace(1, GuildPendingQuery{queue(), 0});
  EXPECT_EQ(register_guild_query(wrapping, 0, queue()), 2U);
  EXPECT_EQ(wrapping.last_id, 2U);
}

TEST_F(GuildQueryTableTest, TheSeventeenthIsRefusedAndItsQueueClosed) {
  for (std::uint32_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(register_guild_query(table, 0, queue()), i);
  }
  EXPECT_EQ(register_guild_query(table, 0, queue()), std::nullopt);
  EXPECT_TRUE(receivers.back().closed()) << "the refused request's only sender was dropped";
  EXPECT_FALSE(receivers.front().closed());
  EXPECT_EQ(table.requests.size(), 16U);
}

TEST_F(GuildQueryTableTest, DrainReturnsEveryRequestOnce) {
  ASSERT_TRUE(register_guild_query(table, 0, queue()));
  ASSERT_TRUE(register_guild_query(table, 1, queue()));
  table.waiters.emplace(9, queue());

  auto drained = drain_guild_queries(table);
  EXPECT_TRUE(table.requests.empty());
  EXPECT_TRUE(table.waiters.empty());
  EXPECT_TRUE(receivers[2].closed()) << "a drained waiter is dropped";
  ASSERT_EQ(drained.size(), 2U);
  for (auto& [id, sender] : drained) {
    EXPECT_TRUE(sender.try_send(GuildPeerGone{"peer.example", id}));
  }
  drained.clear();
  for (std::uint32_t id = 1; id <= 2; ++id) {
    ReplyReceiver<GuildQueryReply>& receiver = receivers[id - 1];
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.try_next(), GuildQueryReply(GuildPeerGone{"peer.example", id}))
        << "the failure still arrives after the queue closed";
    EXPECT_EQ(receiver.try_next(), std::nullopt);
  }
  EXPECT_TRUE(drain_guild_queries(table).empty());
}

} // namespace
} // namespace kestrum
