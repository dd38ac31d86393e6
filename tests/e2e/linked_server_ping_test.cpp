// An Elite's ">server ping" in a channel of a real `serve` linked to a second one: each
// console pinged, this server's and the linked server's, answers with the channel's
// "Server Pong" line, beside the "Sending ping to" line of each server; the round trip is
// timed on the pinger's clock, whatever the linked server's clock says.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_server_ping_test {
namespace {

using namespace std::chrono_literals;

class LinkedServerPingEndToEnd : public NamedLineTest {
protected:
  // The texts after "#ops Server " of the lines `client` gets in #ops, until `count` have
  // come (or 20 s have passed) and the connection is quiet; the types of any other
  // frames go to `others`.
  static std::vector<std::string> ops_server_lines(Client& client, std::size_t count,
                                                   std::vector<std::uint16_t>& others) {
    const std::string prefix = "#ops Server ";
    std::vector<std::string> texts;
    const auto take = [&](const std::vector<Frame>& frames) {
      for (const Frame& frame : frames) {
        if (frame.type == 403 && frame.payload.starts_with(prefix)) {
          texts.push_back(frame.payload.substr(prefix.size()));
        } else {
          others.push_back(frame.type);
        }
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (texts.size() < count && std::chrono::steady_clock::now() < deadline) {
      take(client.frames(1, 1s));
    }
    take(client.until_quiet());
    return texts;
  }

  // The line of two servers started, with the Elite "boss" of a.example in #ops once the
  // linked console is known there.
  void start_with_boss_in_ops(const std::vector<LinkedServer*>& line) {
    allow_channel_creation({a_, b_});
    sqlite_exec(a_->database(),
                sealed_registered_account_sql(*a_, "454c4954450000000000000000000003", "boss", 4));
    start_from_far_end(line);
    boss_.emplace(a_->port);
    ASSERT_EQ(login_answer(*boss_, "boss", "e2e-secret"), 3) << a_->err();
    (void)boss_->until_quiet();
    ASSERT_TRUE(wait_until_online(*boss_, "BConsole")) << a_->err();
    ASSERT_NO_FATAL_FAILURE(join_channel(*boss_, "#ops"));
    (void)boss_->until_quiet();
  }

  std::optional<Client> boss_;
};

TEST_F(LinkedServerPingEndToEnd, EachPingedConsoleAnswersInTheChannel) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  ASSERT_NO_FATAL_FAILURE(start_with_boss_in_ops(line));
  Client& boss = *boss_;

  boss.send(frame_bytes(402, "#ops >server ping *"));
  std::vector<std::uint16_t> others;
  std::vector<std::string> lines = ops_server_lines(boss, 4, others);
  ASSERT_EQ(lines.size(), 4U) << ::testing::PrintToString(lines) << a_->err();
  // The pongs come as the consoles answer, before or after the command's own lines.
  const std::regex pong("Pong from ([ab])\\.example: [0-9,]+ Ms\\.");
  std::vector<std::string> ponged;
  std::vector<std::string> sent;
  for (const std::string& text : lines) {
    std::smatch match;
    if (std::regex_match(text, match, pong)) {
      ponged.push_back(match[1]);
    } else {
      sent.push_back(text);
    }
  }
  std::ranges::sort(ponged);
  std::ranges::sort(sent);
  EXPECT_EQ(ponged, (std::vector<std::string>{"a", "b"})) << ::testing::PrintToString(lines);
  EXPECT_EQ(sent, (std::vector<std::string>{"Sending ping to a.example", "Sending ping to b.example"}));
  EXPECT_TRUE(others.empty()) << "no bare pong besides: " << ::testing::PrintToString(others);

  // A pattern names the servers it pings: the linked one alone.
  boss.send(frame_bytes(402, "#ops >server ping b*"));
  lines = ops_server_lines(boss, 2, others);
  std::ranges::sort(lines);
  ASSERT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Pong from b\\.example: [0-9,]+ Ms\\."))) << lines[0];
  EXPECT_EQ(lines[1], "Sending ping to b.example");
}

// The linked server's monotonic clock runs 100,000 s ahead (a time namespace of its own):
// its console's pong is still timed on the pinging server's clock, as a round trip.
TEST_F(LinkedServerPingEndToEnd, ALinkedConsolesPongIsTimedOnThePingersClock) {
  const std::filesystem::path unshare = "/usr/bin/unshare";
  if (!std::filesystem::exists(unshare) ||
      run_to_end(unshare, {"--time", "--monotonic", "1", "/bin/true"},
                 fresh_scratch("time-namespace"))
              .exit_code != 0) {
    GTEST_SKIP() << "this machine gives a process no clock of its own (unshare --time)";
  }
  const std::vector<LinkedServer*> line = add_named_line(2);
  b_->launcher = {unshare.string(), "--time", "--monotonic", "100000"};
  ASSERT_NO_FATAL_FAILURE(start_with_boss_in_ops(line));

  boss_->send(frame_bytes(402, "#ops >server ping b*"));
  std::vector<std::uint16_t> others;
  const std::vector<std::string> lines = ops_server_lines(*boss_, 2, others);
  std::smatch match;
  const auto pong = std::ranges::find_if(lines, [&match](const std::string& text) {
    return std::regex_match(text, match, std::regex("Pong from b\\.example: ([0-9.,]+) Ms\\."));
  });
  ASSERT_NE(pong, lines.end()) << ::testing::PrintToString(lines) << a_->err();
  std::string digits = match[1];
  std::erase_if(digits, [](char c) { return c == ',' || c == '.'; });
  EXPECT_LT(std::stoull(digits), 60'000U) << *pong;
  EXPECT_TRUE(others.empty()) << "no bare pong besides: " << ::testing::PrintToString(others);
}

} // namespace
} // namespace linked_server_ping_test
} // namespace kestrum::e2e
