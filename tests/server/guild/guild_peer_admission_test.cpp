// A guild connection past its handshake, run whole over a loopback socket: it holds the
// service's shutdown until its writer has sent the peer its close, and a refused one
// holds nothing once its close is written.

#include "guild/guild_peer_admission.hpp"

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "server/guild/guild_test_support.hpp"
#include "server/support/loopback_socket_pair.hpp"

namespace kestrum::guild_admission_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

GuildHandshakeOutcome south_outcome() {
  GuildHandshakeOutcome outcome;
  outcome.peer_key = "south.example";
  outcome.hostname = "south.example";
  outcome.initiator_key = "north.example";
  outcome.abbreviation = "-";
  outcome.capabilities = {protocol::CapabilityCode::Chat, protocol::CapabilityCode::Im};
  outcome.direction = GuildDirection::Outbound;
  return outcome;
}

// "type payload" of the frames the far end reads until the connection ends.
std::vector<std::string> read_until_end(asio::ip::tcp::socket& far) {
  std::vector<std::string> lines;
  for (;;) {
    std::array<unsigned char, 4> header{};
    boost::system::error_code error;
    asio::read(far, asio::buffer(header), error);
    if (error) {
      return lines;
    }
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    asio::read(far, asio::buffer(payload), error);
    if (error) {
      return lines;
    }
    lines.push_back(std::to_string(header[2] | (header[3] << 8)) + " " + payload);
  }
}

struct GuildAdmissionTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::GuildTestClock> clock = std::make_shared<testing::GuildTestClock>();
  std::shared_ptr<GuildService> guild =
      std::make_shared<GuildService>(testing::guild_test_parts(clock, "north.example", ""));
  testing::LoopbackSocketPair sockets = testing::loopback_socket_pair(io);

  GuildAdmissionTest() {
    testing::add_guild_test_peer(*guild, io, "south.example", testing::guild_test_key());
  }
};

TEST_F(GuildAdmissionTest, ShutdownWaitsUntilThePeerHasItsClose) {
  auto admitted = asio::co_spawn(
      io, admit_guild_peer(guild, std::move(sockets.near), south_outcome()), asio::use_future);
  // Registered: the attach snapshot is queued, and the session holds the shutdown.
  while (guild->running_sessions() == 0 ||
         guild->peer_status("south.example").state != admin_api::GuildPeerState::Connected) {
    io.run_one_for(100ms);
  }
  auto waited = asio::co_spawn(io, guild->wait_for_sessions(30s), asio::use_future);
  io.poll();
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

  guild->shutdown_signal().set(true);
  std::vector<std::string> lines;
  std::thread reader([&] { lines = read_until_end(sockets.far); });
  while (waited.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(100ms);
  }
  reader.join();
  EXPECT_TRUE(waited.get());
  admitted.get();
  EXPECT_EQ(guild->running_sessions(), 0u);
  // The snapshot, then the close for the shutdown (NormalClose) as the last frame.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "9008 north.example -");
  EXPECT_EQ(lines.back(), "9006 1");
}

TEST_F(GuildAdmissionTest, TheWaitEndsAtItsLimitWhileASessionHoldsOn) {
  clock->instant = true; // the limit's sleep returns at once
  const GuildService::SessionHold held = guild->hold_session();
  auto waited = asio::co_spawn(io, guild->wait_for_sessions(30s), asio::use_future);
  io.run();
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(guild->running_sessions(), 1u);
}

TEST_F(GuildAdmissionTest, ARefusedRegistrationHoldsNothingAfterItsClose) {
  {
    const std::lock_guard lock(guild->peer_table().mutex);
    guild->peer_table().entries.at("south.example").config.enabled = false;
  }
  auto admitted = asio::co_spawn(
      io, admit_guild_peer(guild, std::move(sockets.near), south_outcome()), asio::use_future);
  std::vector<std::string> lines;
  std::thread reader([&] { lines = read_until_end(sockets.far); });
  while (admitted.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(100ms);
  }
  reader.join();
  admitted.get();
  EXPECT_EQ(guild->running_sessions(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"9006 7"})); // PeerDisabled
}

} // namespace
} // namespace kestrum::guild_admission_test
