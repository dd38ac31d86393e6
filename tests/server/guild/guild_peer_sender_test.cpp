// The guild peer sender's byte budget and its writer: admission up to the limit and no
// further, the lower limit of results, the counter given back as frames are written or
// refused, and the queue closed once the writer has ended.

#include "guild/guild_peer_sender.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "async/race.hpp"
#include "server/guild/guild_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

protocol::SharedBytes bytes_of_size(std::size_t size) { return protocol::SharedBytes::copy_of(std::string(size, 'f')); }

// Puts `bytes` of filler on the counter, as frames already admitted would.
void charge(const GuildPeerSender& sender, std::uint64_t bytes) {
  sender.queue()->queued_bytes.fetch_add(bytes);
}

TEST(GuildPeerSender, AdmitsUpToTheLimitAndNoFurther) {
  const GuildPeerSender sender = GuildPeerSender::create();
  charge(sender, kGuildPeerByteLimit - 10);
  EXPECT_FALSE(sender.send_frame(bytes_of_size(11), kGuildPeerByteLimit));
  EXPECT_EQ(sender.queued_bytes(), kGuildPeerByteLimit - 10) << "a refusal gives its charge back";
  EXPECT_TRUE(sender.send_frame(bytes_of_size(10), kGuildPeerByteLimit)) << "a total equal to the limit";
  EXPECT_EQ(sender.queued_bytes(), kGuildPeerByteLimit);

  // Results stop at the lower limit while control messages still pass.
  const GuildPeerSender other = GuildPeerSender::create();
  charge(other, kGuildPeerResultLimit - 40);
  EXPECT_FALSE(other.send_frame(bytes_of_size(100), kGuildPeerResultLimit));
  EXPECT_TRUE(other.send_frame(bytes_of_size(100), kGuildPeerByteLimit));

  // A message too long for one frame is refused before anything is charged.
  const GuildPeerSender fresh = GuildPeerSender::create();
  EXPECT_FALSE(fresh.send(protocol::GuildChannelTopic{"n.example", "#c", std::string(65536, 't')}));
  EXPECT_EQ(fresh.queued_bytes(), 0u);
}

TEST(GuildPeerSender, TheWriterWritesInOrderAndGivesTheCountBack) {
  asio::io_context io;
  auto sockets = testing::loopback_socket_pair(io);
  const auto near = std::make_shared<asio::ip::tcp::socket>(std::move(sockets.near));
  auto clock = std::make_shared<testing::GuildTestClock>();
  auto last_write = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<GuildPeerSender> sender = GuildPeerSender::create();
  const std::shared_ptr<GuildPeerQueue> queue = sender->queue();
  ASSERT_TRUE(sender->send(protocol::GuildPing{"1"}));
  std::string received;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    auto writer = run_guild_peer_writer(near, queue, clock, clock->now(), last_write);
    const auto read_all = [&]() -> asio::awaitable<void> {
      std::array<char, 64> buffer{};
      for (;;) {
        auto [error, n] = co_await sockets.far.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        received.append(buffer.data(), n);
        if (error) {
          co_return;
        }
        if (received.size() == 5) {
          // Queued while the writer waits: it wakes and writes it.
          EXPECT_TRUE(sender->send(protocol::GuildPong{"2"}));
        }
        if (received.size() == 10) {
          sender.reset(); // the last sender goes: the writer ends and shuts its side down
        }
      }
    };
    using namespace kestrum::race_operators;
    using kestrum::race_operators::operator&&;
    co_await (std::move(writer) && read_all());
  });
  EXPECT_EQ(received, std::string("\x01\x00\x2c\x23" "1" "\x01\x00\x2d\x23" "2", 10));
  EXPECT_EQ(queue->queued_bytes.load(), 0u);
  EXPECT_EQ(last_write->load(), 0u) << "the test clock did not move";
}

TEST(GuildPeerSender, AfterAFailedWriteEverySendIsRefused) {
  asio::io_context io;
  auto sockets = testing::loopback_socket_pair(io);
  const auto near = std::make_shared<asio::ip::tcp::socket>(std::move(sockets.near));
  near->shutdown(asio::ip::tcp::socket::shutdown_send);
  auto clock = std::make_shared<testing::GuildTestClock>();
  const GuildPeerSender sender = GuildPeerSender::create();
  ASSERT_TRUE(sender.send(protocol::GuildPing{"1"}));
  ASSERT_TRUE(sender.send(protocol::GuildPing{"2"}));
  testing::run_coro(io, [&] {
    return run_guild_peer_writer(near, sender.queue(), clock, clock->now(),
                                 std::make_shared<std::atomic<std::uint64_t>>(0));
  });
  EXPECT_EQ(sender.queued_bytes(), 0u);
  EXPECT_FALSE(sender.send(protocol::GuildPing{"3"}));
  EXPECT_EQ(sender.queued_bytes(), 0u);
}

} // namespace
} // namespace kestrum
