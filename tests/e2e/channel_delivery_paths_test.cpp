// Deliveries between users and the commands typed into a channel, against the real
// `serve`, along paths no other test takes: private messages over the byte limit, blank
// or in rich text, the ignore list at its limit, muzzles and their toggle, a cloaked
// operator, wallops and the user mode help, the transfer and browse refusals, and the
// in-band channel and console commands with their refusals below the level they need.
// One table in order (a row may rely on what the rows before it changed): who sends what,
// the answer, and who else hears what; everybody else hears nothing.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

struct DeliveryPathCase {
  const char* sender;
  std::uint16_t type;
  std::string payload;
  std::vector<Frame> reply;
  // Who else hears what.
  std::vector<std::pair<std::string, std::vector<Frame>>> heard = {};
};

class ChannelDeliveryPathsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("channel-delivery-paths", [](unsigned short port) {
      return boss_without_cooldown_sql(port, "5A000000000000000000000000000061") +
             registered_account_sql("5A000000000000000000000000000062", "Mod", 2) +
             runtime_settings_sql({{"privateMessageByteLimit", "40"},
                                   {"maxIgnoreListEntries", "2"},
                                   {"chatFloodEnabled", "json('false')"}}) +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;";
    });
    for (const auto& [nick, password] : std::vector<std::pair<std::string, std::string>>{
             {"Boss", "e2e-secret"}, {"Mod", "e2e-secret"}, {"lamer", "pw1"}, {"vic", "pw2"},
             {"wan", "pw3"}}) {
      auto client = std::make_unique<Client>(port_);
      ASSERT_EQ(login_answer(*client, nick, password), 3) << nick;
      clients_[nick] = std::move(client);
    }
    for (const char* nick : {"Boss", "Mod", "lamer"}) {
      clients_.at(nick)->send(frame_bytes(400, "#room"));
      (void)clients_.at(nick)->drain();
    }
    for (auto& [nick, client] : clients_) {
      (void)client->until_quiet();
    }
  }

  std::map<std::string, std::unique_ptr<Client>> clients_;
};

TEST_F(ChannelDeliveryPathsEndToEnd, EachRequestIsAnsweredAndHeardByWhomItConcerns) {
  const Frame denied{404, "permission denied"};
  const Frame invalid{404, "Invalid arguments"};
  const std::string thirty(30, 'x');
  const std::vector<DeliveryPathCase> cases{
      // Private messages: the byte limit, blank text and rich text drop the message
      // without a word.
      {"lamer", 205, "vic " + thirty, {}, {{"vic", {{205, "lamer " + thirty}}}}},
      {"lamer", 205, "vic " + std::string(60, 'x'), {}},
      {"lamer", 205, "vic    ", {}},
      {"lamer", 205, "vic {\\rtf1 hi}", {}},
      // The ignore list: a second add is told apart, the limit refuses a third name; an
      // ignored sender meets an offline recipient, for a message and for a ping.
      {"vic", 322, "lamer", {{322, "lamer"}}},
      {"vic", 322, "lamer", {{325, "lamer"}}},
      {"vic", 322, "wan", {{322, "wan"}}},
      {"vic", 322, "Boss", {{324, "Boss"}}},
      {"lamer", 205, "vic hi", {{404, "user vic is not online"}}},
      {"lamer", 751, "vic", {{404, "user vic is not online"}}},
      {"vic", 323, "nobody", {{324, "nobody"}}},
      {"vic", 326, "", {{326, "2"}}},
      {"vic", 326, "", {{326, "0"}}},
      {"vic", 320, "", {{320, "0"}}},
      // A muzzled user reaches only operators, in private, and no channel.
      {"Boss", 622, "lamer spamming", {{404, "lamer was muzzled by Boss : spamming"}},
       {{"Mod", {{404, "lamer was muzzled by Boss : spamming"}}},
        {"lamer", {{404, "You were muzzled: spamming"}}}}},
      {"lamer", 205, "vic hi", {denied}},
      {"lamer", 205, "Boss hi", {}, {{"Boss", {{205, "lamer hi"}}}}},
      {"lamer", 402, "#room hi", {{404, "You are muzzled"}}},
      {"Boss", 623, "lamer", {{404, "lamer was unmuzzled by Boss"}},
       {{"Mod", {{404, "lamer was unmuzzled by Boss"}}}, {"lamer", {{404, "You were unmuzzled."}}}}},
      {"Boss", 8108, "lamer", {{404, "lamer was muzzled by Boss"}},
       {{"Mod", {{404, "lamer was muzzled by Boss"}}}, {"lamer", {{404, "You were muzzled: "}}}}},
      {"Boss", 8108, "lamer", {{404, "lamer was unmuzzled by Boss"}},
       {{"Mod", {{404, "lamer was unmuzzled by Boss"}}}, {"lamer", {{404, "You were unmuzzled."}}}}},
      // A cloaked operator is offline for a user, and leaves the channel for its users.
      {"Mod", 652, "1", {{404, "You are now cloaked."}, {404, "Mod has cloaked"}},
       {{"Boss", {{404, "Mod has cloaked"}}}, {"lamer", {{407, "#room Mod 0 3"}}}}},
      {"lamer", 205, "Mod hi", {{404, "user Mod is not online"}}},
      {"Mod", 652, "0", {{404, "You are no longer cloaked."}, {404, "Mod has uncloaked"}},
       {{"Boss", {{404, "Mod has uncloaked"}}}, {"lamer", {{406, "#room Mod 0 3"}}}}},
      // Wallops are the operators'; the user modes a user may see, and their help.
      {"lamer", 627, "hi", {denied}},
      {"Mod", 627, "hi ops", {{627, "Mod hi ops"}}, {{"Boss", {{627, "Mod hi ops"}}}}},
      {"lamer", 10203, "", {{10203, "ERROR ANNOUNCE"}}},
      {"lamer", 10203, "HELP",
       {{404, "UserMode help. List of available modes:"},
        {404, "ERROR    \t - show/hide error messages"},
        {404, "ANNOUNCE \t - show/hide announcements"},
        {404, "other modes are available only for mods+"},
        {404, "."}}},
      // Transfers, browses, queue limits and the small user queries.
      {"lamer", 203, "vic \"file.mp3\"",
       {{609, "vic \"file.mp3\""}, {404, "Both users are behind a firewall"}}},
      {"lamer", 640, "nobody", {{642, "nobody \"user nobody is not online\""}}},
      {"lamer", 641, "vic",
       {{642, "vic \"Both you and $1 are firewalled; you cannot browse or download from them.\""}}},
      {"lamer", 619, "vic \"f.mp3\" 3", {}, {{"vic", {{620, "lamer \"f.mp3\" 0 3"}}}}},
      {"lamer", 619, "nobody \"f.mp3\" 3", {{404, "user nobody is not online"}}},
      {"lamer", 619, "x", {invalid}},
      {"lamer", 600, "vic", {{601, "vic 3"}}},
      {"lamer", 600, "", {invalid}},
      {"lamer", 10119, "vic", {denied}},
      {"lamer", 700, "99", {{404, "invalid speed"}}},
      {"lamer", 703, "abc", {invalid}},
      {"lamer", 703, "70000", {invalid}},
      // Typed in the channel: settings, the channel's bans, and the console words.
      {"Boss", 402, "#room >oplist", {{403, "#room Server ."}}},
      {"Boss", 402, "#room >level", {{403, "#room Server channel level is User"}}},
      {"Boss", 402, "#room >limit", {{403, "#room Server channel limit is 100"}}},
      {"Boss", 402, "#room >ban lamer", {{404, "Boss banned lamer!* on #room"}},
       {{"Mod", {{404, "Boss banned lamer!* on #room"}}}}},
      {"Boss", 402, "#room >banip lamer", {{404, "Boss banned lamer!127.0.0.1 on #room"}},
       {{"Mod", {{404, "Boss banned lamer!127.0.0.1 on #room"}}}}},
      {"Boss", 402, "#room >banlist",
       {{403, "#room Server lamer!*"}, {403, "#room Server lamer!127.0.0.1"}, {403, "#room Server ."}}},
      // An unban takes the word the ban was made with, in any case, or the ban in full.
      {"Boss", 402, "#room >unban nobody",
       {{403, "#room Server channel unban failed: no such ban"}}},
      {"Boss", 402, "#room >unban LAMER", {{404, "Boss unbanned lamer!* on #room"}},
       {{"Mod", {{404, "Boss unbanned lamer!* on #room"}}}}},
      {"Boss", 402, "#room >unban lamer", {{403, "#room Server channel unban failed: no such ban"}}},
      {"Boss", 402, "#room >ban 10.1.2.3", {{404, "Boss banned *!10.1.2.3 on #room"}},
       {{"Mod", {{404, "Boss banned *!10.1.2.3 on #room"}}}}},
      {"Boss", 402, "#room >unban 10.1.2.3", {{404, "Boss unbanned *!10.1.2.3 on #room"}},
       {{"Mod", {{404, "Boss unbanned *!10.1.2.3 on #room"}}}}},
      {"Boss", 402, "#room >banlist",
       {{403, "#room Server lamer!127.0.0.1"}, {403, "#room Server ."}}},
      {"Boss", 402, "#room >banclear", {{404, "Boss cleared the ban list on #room"}},
       {{"Mod", {{404, "Boss cleared the ban list on #room"}}}}},
      {"Boss", 402, "#room >wallop hi ops", {{627, "Boss hi ops"}}, {{"Mod", {{627, "Boss hi ops"}}}}},
      {"Boss", 402, "#room >a ip lamer", {{403, "#room Server IP for lamer is 127.0.0.1"}}},
      {"Boss", 402, "#room >a cycle lamer meta", {{403, "#room Server permission denied"}}},
      {"Boss", 402, "#room >s pingall", {}},
      {"Boss", 402, "#room >emote waves", {{824, "#room Boss \"waves\""}},
       {{"Mod", {{824, "#room Boss \"waves\""}}}, {"lamer", {{824, "#room Boss \"waves\""}}}}},
      {"Boss", 402, "#room >opsay psst", {{403, "#room ops/Boss psst"}},
       {{"Mod", {{403, "#room ops/Boss psst"}}}}},
      {"Boss", 402, "#room >opemote grins", {{824, "#room ops/Boss \"grins\""}},
       {{"Mod", {{824, "#room ops/Boss \"grins\""}}}}},
      {"lamer", 402, "#room >oplist", {{403, "#room Server permission denied"}}},
      {"lamer", 402, "#room >a ip Boss", {{403, "#room Server permission denied"}}},
      {"lamer", 402, "#room >a rl", {{403, "#room Server permission denied"}, {403, "#room Server ."}}},
      {"lamer", 402, "#room >wallop x", {{403, "#room Server permission denied"}}},
      {"Boss", 402, "#room >part", {{401, "#room"}},
       {{"Mod", {{407, "#room Boss 0 3"}}}, {"lamer", {{407, "#room Boss 0 3"}}}}},
  };
  for (const DeliveryPathCase& row : cases) {
    SCOPED_TRACE(std::string(row.sender) + " " + std::to_string(row.type) + " '" + row.payload +
                 "'");
    Client& sender = *clients_.at(row.sender);
    sender.send(frame_bytes(row.type, row.payload));
    if (row.reply.empty()) {
      EXPECT_EQ(without_server_pushes(sender.until_quiet(1000ms)), std::vector<Frame>{});
    } else {
      EXPECT_EQ(without_server_pushes(sender.drain()), row.reply) << server_->err_so_far();
    }
    for (auto& [nick, client] : clients_) {
      if (nick == row.sender) {
        continue;
      }
      std::vector<Frame> expected;
      for (const auto& [who, frames] : row.heard) {
        if (who == nick) {
          expected = frames;
        }
      }
      EXPECT_EQ(without_server_pushes(client->until_quiet(100ms)), expected) << nick;
    }
  }
}

} // namespace
} // namespace kestrum::e2e
