// Searches and browses across a guild pair: alice shares on north, bob on south finds
// her files as result lines naming her, then one end (a MAX_RESULTS bound holds across
// the guild), and browses her files; alice finds bob's file the other way.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSharesPairKey = "north and south share this key!!";

std::string guild_share_frame(const std::string& name, int size) {
  return frame_bytes(100, "\"C:\\music\\" + name + "\" 0123456789abcdef0123456789abcdef " +
                              std::to_string(size) + " 128 44100 300");
}

class GuildSharesEndToEnd : public GuildPairTest {};

TEST_F(GuildSharesEndToEnd, ASearchOnSouthFindsWhatAliceSharesOnNorth) {
  // The test searches again while the catalogue has yet to take alice's files.
  both_servers_sql_ = repeated_searches_sql();
  ASSERT_NO_FATAL_FAILURE(start_connected_pair("guild-pair-search", kSharesPairKey));
  Client alice(north_.port);
  offer_share_done(alice);
  log_in(alice, "alice");
  Client bob(south_.port);
  offer_share_done(bob);
  log_in(bob, "bob");
  alice.send(guild_share_frame("guild one.mp3", 1000) + guild_share_frame("guild two.mp3", 2000) +
             guild_share_frame("guild three.mp3", 3000));
  bob.send(guild_share_frame("home tune.mp3", 4000));
  share_done(alice);
  share_done(bob);

  const std::vector<Frame> found = search_until(bob, "FILENAME CONTAINS \"guild\"", 3);
  const std::vector<std::string> lines = payloads_of(found, 201);
  ASSERT_EQ(lines.size(), 3U) << ::testing::PrintToString(found);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("\"C:\\music\\guild ")) << line;
    EXPECT_NE(line.find(" alice "), std::string::npos) << line;
  }
  EXPECT_EQ(payloads_of(found, 202), std::vector<std::string>{""});
  EXPECT_EQ(found.back().type, 202);

  bob.send(frame_bytes(200, "FILENAME CONTAINS \"guild\" MAX_RESULTS 2"));
  const std::vector<Frame> capped = frames_until(bob, 202);
  EXPECT_EQ(payloads_of(capped, 201).size(), 2U) << ::testing::PrintToString(capped);

  // Bob browses alice: her three files, then one end naming her.
  bob.send(frame_bytes(211, "alice"));
  const std::vector<Frame> browsed = frames_until(bob, 213);
  const std::vector<std::string> entries = payloads_of(browsed, 212);
  ASSERT_EQ(entries.size(), 3U) << ::testing::PrintToString(browsed);
  for (const std::string& entry : entries) {
    EXPECT_TRUE(entry.starts_with("alice \"C:\\music\\guild ")) << entry;
  }
  EXPECT_EQ(payloads_of(browsed, 213), std::vector<std::string>{"alice 0"});

  // Alice finds bob's file the other way.
  const std::vector<Frame> back = search_until(alice, "FILENAME CONTAINS \"home\"", 1);
  ASSERT_EQ(payloads_of(back, 201).size(), 1U) << ::testing::PrintToString(back);
  EXPECT_NE(payloads_of(back, 201)[0].find(" bob "), std::string::npos);
  stop_pair();
}

} // namespace
} // namespace kestrum::e2e
