// The '>' channel commands against the real `serve` on loopback: members get "Server"
// lines in the channel for help, version and unknown words, a Moderator reaches the admin
// and server consoles, sets the channel's limit and level by their words, and a user who
// is not in the channel gets nothing. A '>' line whose
// word is empty, or digits that name no message type, is said to the channel; one that
// names a word no command takes reaches nobody.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapInbandCommandsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-inband", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A000000000000000000000000000012", "Mod", 2);
    });
  }

  void log_in(Client& client, const std::string& nick, const std::string& password = "x") {
    log_in_for_greeting(client, nick, password, 4);
  }

  // The texts of the "Server" lines in #cmd among `frames`.
  static std::vector<std::string> server_texts(const std::vector<Frame>& frames) {
    std::vector<std::string> texts;
    const std::string prefix = "#cmd Server ";
    for (const Frame& frame : frames) {
      EXPECT_EQ(frame.type, 403) << frame.payload;
      EXPECT_TRUE(frame.payload.starts_with(prefix)) << frame.payload;
      texts.push_back(frame.payload.substr(std::min(prefix.size(), frame.payload.size())));
    }
    return texts;
  }

  std::vector<std::string> command(Client& client, const std::string& line) {
    client.send(frame_bytes(402, "#cmd " + line));
    return server_texts(client.drain());
  }
};

TEST_F(OpenNapInbandCommandsEndToEnd, MembersAndOperatorsGetServerLines) {
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  Client mod(port_);
  log_in(mod, "Mod", "e2e-secret");
  Client outsider(port_);
  log_in(outsider, "outsider");
  (void)mod.until_quiet(); // the level notice after the login
  join_channel(alice, "#cmd");
  join_channel(bob, "#cmd");
  join_channel(mod, "#cmd");
  (void)alice.until_quiet();
  (void)bob.until_quiet();

  const std::vector<std::string> help = command(alice, ">help");
  ASSERT_GT(help.size(), 10U);
  EXPECT_TRUE(help.front().ends_with(" help."));
  EXPECT_EQ(help.back(), ".");

  const std::vector<std::string> version = command(alice, ">version");
  ASSERT_EQ(version.size(), 1U);
  EXPECT_TRUE(version[0].starts_with("KESTRUM-SERVER ")) << version[0];

  EXPECT_EQ(command(alice, ">foo bar"),
            std::vector<std::string>{"Unknown command \"foo\". Type \">help\" for list of commands"});

  // None of it reached the other member as channel text.
  EXPECT_TRUE(bob.until_quiet().empty());

  const std::vector<std::string> admin_help = command(mod, ">admin help");
  ASSERT_GT(admin_help.size(), 5U);
  EXPECT_EQ(admin_help.back(), ".");
  const std::vector<std::string> server_version = command(mod, ">server version");
  EXPECT_EQ(server_version, version);
  EXPECT_EQ(command(alice, ">admin help"), std::vector<std::string>{"permission denied"});

  // The statistics and the debug counters: the four clients and the server's console.
  const std::vector<std::string> stats = command(mod, ">server stats");
  ASSERT_EQ(stats.size(), 17U);
  EXPECT_TRUE(stats[0].starts_with("Statistics for ")) << stats[0];
  EXPECT_EQ(stats[1], "Local: 5/8 users, 0 files, 0 GB.");
  EXPECT_EQ(stats[5], "Maximum users: 5 local, 5 network.");
  EXPECT_TRUE(stats[13].starts_with("Uptime: ")) << stats[13];
  EXPECT_EQ(stats[16], ".");
  EXPECT_EQ(command(alice, ">server stats"), std::vector<std::string>{"permission denied"});
  const std::vector<std::string> debug = command(mod, ">admin debug");
  ASSERT_EQ(debug.size(), 13U);
  EXPECT_EQ(debug[0], "DB_Online Items = 5");
  EXPECT_EQ(debug[1], "DB_Local.Count = 5");
  EXPECT_EQ(debug[4], "DB_Registered Items = 1");
  EXPECT_EQ(debug[5], "DB_Bans.Count = 0");
  EXPECT_EQ(debug[10], "127.0.0.1");
  EXPECT_EQ(debug[11], "yep");
  EXPECT_EQ(debug[12], ":-b");
  // A ban whose time has run out (stored until a login lifts it) is not in force.
  sqlite_exec(root_ / "main.sqlite",
              "INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) VALUES "
              "(x'0102030405060708090a0b0c0d0e0f10', 'gone', NULL, '2026-01-01T00:00:00.000Z', "
              "'over'), (x'1102030405060708090a0b0c0d0e0f10', 'kept', NULL, "
              "'2026-01-01T00:00:00.000Z', 'for good');"
              "INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) VALUES "
              "(x'0102030405060708090a0b0c0d0e0f10', 'Mod', 1767225600, 1767229200), "
              "(x'1102030405060708090a0b0c0d0e0f10', 'Mod', 1767225600, 0);");
  EXPECT_EQ(command(mod, ">admin debug").at(5), "DB_Bans.Count = 1");

  // Not a member: nothing at all.
  outsider.send(frame_bytes(402, "#cmd >help"));
  EXPECT_TRUE(outsider.until_quiet().empty());
  EXPECT_FALSE(outsider.closed_within(100ms));
  EXPECT_FALSE(alice.closed_within(100ms));
}

TEST_F(OpenNapInbandCommandsEndToEnd, ALineWhoseWordIsNoCommandIsSaidToTheChannel) {
  Client alice(port_);
  log_in(alice, "alice");
  Client bob(port_);
  log_in(bob, "bob");
  join_channel(alice, "#cmd");
  join_channel(bob, "#cmd");
  (void)alice.until_quiet();
  (void)bob.until_quiet();
  // (">123 x" would be the raw frame of type 123; type 0 is none.)
  for (const char* line : {">", "> as quoted", ">0 x", ">kw bob", ">raw 402 x"}) {
    alice.send(frame_bytes(402, std::string("#cmd ") + line));
  }
  alice.send(frame_bytes(402, "#cmd the end"));
  std::vector<Frame> heard;
  while (heard.empty() || heard.back().payload != "#cmd alice the end") {
    std::vector<Frame> more = bob.frames(1, 10s);
    if (more.empty()) {
      ADD_FAILURE() << "the last line never came";
      break;
    }
    heard.push_back(std::move(more[0]));
  }
  EXPECT_EQ(heard, (std::vector<Frame>{{403, "#cmd alice >"},
                                       {403, "#cmd alice > as quoted"},
                                       {403, "#cmd alice >0 x"},
                                       {403, "#cmd alice the end"}}));
}

// The channel's limit and level typed in the channel by a Moderator are set as 826 and
// 823 set them, and read back by the same words without an argument.
TEST_F(OpenNapInbandCommandsEndToEnd, AModeratorSetsTheLimitAndLevelByTheirWords) {
  Client mod(port_);
  log_in(mod, "Mod", "e2e-secret");
  Client alice(port_);
  log_in(alice, "alice");
  (void)mod.until_quiet();
  join_channel(mod, "#cmd");
  join_channel(alice, "#cmd");
  (void)mod.until_quiet();

  mod.send(frame_bytes(402, "#cmd >limit 8"));
  const auto limit_told = [](const Frame& frame) { return holds(frame, 403, "#cmd Server "); };
  const std::optional<Frame> told = next_frame_where(alice, limit_told, 10s);
  ASSERT_TRUE(told.has_value()) << server_->err_so_far();
  EXPECT_NE(told->payload.find("8"), std::string::npos) << told->payload;
  (void)mod.until_quiet();
  EXPECT_EQ(command(mod, ">limit"), std::vector<std::string>{"channel limit is 8"});

  mod.send(frame_bytes(402, "#cmd >level 2"));
  EXPECT_TRUE(next_frame_where(alice, limit_told, 10s).has_value()) << server_->err_so_far();
  (void)mod.until_quiet();
  EXPECT_EQ(command(mod, ">level"), std::vector<std::string>{"channel level is Moderator"});
}

} // namespace
} // namespace kestrum::e2e
