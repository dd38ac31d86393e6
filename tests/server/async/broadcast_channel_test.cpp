/*
 * Checks what subscribers of a broadcast channel receive: values in order, a count of what they
 * missed, or the channel's end. The first two tests publish and then read by polling through
 * drain, so no coroutine runs. The last one parks a coroutine in recv and steps the io_context by
 * hand to fix when it wakes.
 */
#include "async/broadcast_channel.hpp"

#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;
using Received = BroadcastReceived<int>;

// Takes everything a subscriber has without waiting: lag reports as negative counts.
std::vector<int> drain(BroadcastSubscriber<int>& subscriber) {
  std::vector<int> seen;
  for (;;) {
    Received received = subscriber.try_recv();
    if (received.kind == Received::Kind::Value) {
      seen.push_back(*received.value);
    } else if (received.kind == Received::Kind::Lagged) {
      // A lag of 44 is stored as -44, distinct from the values because the tests publish no
      // negative numbers.
      seen.push_back(-static_cast<int>(received.missed));
    } else {
      // Nothing pending and a closed channel both end the loop, so callers cannot tell them apart
      // here.
      return seen;
    }
  }
}

TEST(BroadcastChannel, ASubscriberThatFallsBehindLearnsHowManyItMissedThenGetsTheNewest) {
  asio::io_context io;
  BroadcastChannel<int> channel(256);
  auto idle = channel.subscribe(io.get_executor());
  auto reader = channel.subscribe(io.get_executor());
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(channel.publish(i), 2U);
    // Draining after every tenth value keeps this reader far below the 256 limit, and the last
    // drain, at i = 299, leaves it empty.
    if (i % 10 == 9) {
      (void)drain(reader);
    }
  }
  // Of 300 values the channel keeps the newest 256, so 300 - 256 = 44 are lost (0 to 43) and
  // reading resumes at 44.
  std::vector<int> expected{-44};
  for (int i = 44; i < 300; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(drain(idle), expected);
  EXPECT_TRUE(drain(reader).empty()) << "a subscriber that kept up missed nothing";
}

TEST(BroadcastChannel, SubscribersSeeOnlyWhatIsPublishedAfterTheyJoin) {
  asio::io_context io;
  BroadcastChannel<int> channel(4);
  EXPECT_EQ(channel.publish(1), 0U) << "nobody subscribed: dropped";
  auto early = channel.subscribe(io.get_executor());
  channel.publish(2);
  auto late = channel.subscribe(io.get_executor());
  channel.publish(3);
  EXPECT_EQ(drain(early), (std::vector<int>{2, 3}));
  EXPECT_EQ(drain(late), (std::vector<int>{3}));
  {
    auto gone = channel.subscribe(io.get_executor());
    EXPECT_EQ(channel.subscriber_count(), 3U);
  }
  EXPECT_EQ(channel.subscriber_count(), 2U);
}

TEST(BroadcastChannel, AWaitingSubscriberWakesOnPublishAndEndsWhenTheChannelGoes) {
  asio::io_context io;
  // Held in an optional so that reset can destroy the channel while the subscriber is still alive.
  std::optional<BroadcastChannel<int>> channel(std::in_place, 8);
  auto subscriber = channel->subscribe(io.get_executor());
  std::vector<Received> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          Received received = co_await subscriber.recv();
          seen.push_back(received);
          if (received.kind == Received::Kind::Closed) {
            co_return;
          }
        }
      },
      asio::detached);
  // Runs the coroutine up to its first recv, so the publish below meets a subscriber that is
  // already waiting.
  io.poll();
  EXPECT_TRUE(seen.empty()) << "nothing published yet";
  channel->publish(7);
  io.poll();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].value, 7);
  channel->publish(8);
  // The context has not run since 8 was published, so the value is still untaken when the channel
  // goes.
  channel.reset();
  io.run();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[1].value, 8) << "what was published before the end is still taken";
  EXPECT_EQ(seen[2].kind, Received::Kind::Closed);
}

} // namespace
} // namespace kestrum
