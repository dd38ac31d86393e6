// An Elite's ">server ping" in a channel of a real `serve` linked to a second one: each
// console pinged, this server's and the linked server's, answers with the channel's
// "Server Pong" line, beside the "Sending ping to" line of each server.

#include <algorithm>
#include <chrono>
#include <cstdint>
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
};

TEST_F(LinkedServerPingEndToEnd, EachPingedConsoleAnswersInTheChannel) {
  const std::vector<LinkedServer*> line = add_named_line(2);
  allow_channel_creation({a_, b_});
  sqlite_exec(a_->database(),
              sealed_registered_account_sql(*a_, "454c4954450000000000000000000003", "boss", 4));
  start_from_far_end(line);

  Client boss(a_->port);
  ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << a_->err();
  (void)boss.until_quiet();
  ASSERT_TRUE(wait_until_online(boss, "BConsole")) << a_->err();
  ASSERT_NO_FATAL_FAILURE(join_channel(boss, "#ops"));
  (void)boss.until_quiet();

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

} // namespace
} // namespace linked_server_ping_test
} // namespace kestrum::e2e
