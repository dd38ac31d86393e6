// A download arranged across a guild pair: bob on south asks for alice's file on north,
// alice is asked to upload it to bob, and her acceptance tells bob where to connect.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kTransfersPairKey = "north and south share this key!!";

class GuildTransfersEndToEnd : public GuildPairTest {};

TEST_F(GuildTransfersEndToEnd, ADownloadRequestCrossesThePairAndItsAcceptanceComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_connected_pair("guild-pair-transfer", kTransfersPairKey));
  Client alice(north_.port);
  log_in(alice, "alice");
  Client bob(south_.port);
  log_in(bob, "bob");
  ASSERT_TRUE(wait_until_online(alice, "bob")); // the announcements cross
  ASSERT_TRUE(wait_until_online(bob, "alice"));
  const std::string file = "\"C:\\music\\guild song.mp3\"";

  bob.send(frame_bytes(203, "alice " + file));
  const std::vector<Frame> asked = frames_until(alice, 607);
  ASSERT_FALSE(asked.empty()) << north_.process->err_so_far();
  EXPECT_EQ(asked.back(), (Frame{607, "bob " + file + " 3"}));

  alice.send(frame_bytes(608, "bob " + file));
  const std::vector<Frame> told = frames_until(bob, 204);
  ASSERT_FALSE(told.empty()) << south_.process->err_so_far();
  const std::string& ack = told.back().payload;
  EXPECT_TRUE(ack.starts_with("alice ")) << ack;
  EXPECT_NE(ack.find(" " + file + " 00000000000000000000000000000000 3"), std::string::npos) << ack;
  stop_pair();
}

} // namespace
} // namespace kestrum::e2e
