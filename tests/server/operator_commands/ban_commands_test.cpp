// The server-wide ban commands run through the forwarded ban-list kind: who may, the
// argument forms and time-outs, duplicates, unban and change, the two list forms, the
// operator notices and the relays to the linked servers.

#include "operator_commands/ban_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/access/ban_lists.hpp"
#include "persistence/access/ban_store.hpp"
#include "registry/session_registry.hpp"
#include "server/operator_commands/operator_command_world.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/recording_link_hook.hpp"
#include "server/support/scoped_time_zone.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using BanReply = std::vector<DecodedFrame>;

class BanCommandsTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  std::shared_ptr<testing::RecordingLinkHook> links =
      std::make_shared<testing::RecordingLinkHook>();
  SessionHandle user;
  SessionHandle mod;
  SessionHandle watcher;

  BanCommandsTest() {
    runtime.user_update_hook->hook = links;
    user = outboxes.login({.name = "plain"});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
    watcher = outboxes.login({.name = "watcher", .level = UserLevel::Admin});
  }

  testing::EventReplyRun ban(const SessionHandle& who, std::uint16_t type, std::string payload,
                             std::optional<std::string> note = std::nullopt) {
    return run(SessionEventKind::BanList, who, type, std::move(payload), std::move(note));
  }
  // The texts of every notice the watching operator got since the last call.
  std::vector<std::string> notices() {
    std::vector<std::string> texts;
    for (const auto& message : outboxes.messages(watcher)) {
      for (const DecodedFrame& frame : message) {
        texts.push_back(frame.payload);
      }
    }
    return texts;
  }
  std::vector<BanRecord> stored() {
    auto bans = list_active_bans(db.database(), 0);
    EXPECT_TRUE(bans.has_value());
    return bans ? *bans : std::vector<BanRecord>{};
  }
  const BanRecord* stored_ban(std::string_view user_mask) {
    static std::vector<BanRecord> last;
    last = stored();
    for (const BanRecord& ban : last) {
      if (ban.user_mask == user_mask) {
        return &ban;
      }
    }
    return nullptr;
  }
};

TEST_F(BanCommandsTest, CommandFormsTimeoutsRefusalsAndRelays) {
  struct BanStep {
    bool by_moderator;
    std::uint16_t type;
    std::string payload;
    BanReply reply;
    std::vector<std::string> relayed;
    std::vector<std::string> notices;
  };
  const BanStep steps[] = {
      {false, 615, "", {{404, "permission denied"}}, {}, {}},
      // The argument count of a change is tested before the level.
      {false, 8117, "lamer", {{404, "wrong number of arguments"}}, {}, {}},
      {false, 612, "lamer", {{404, "permission denied"}}, {}, {}},
      {true, 612, "", {{404, "wrong number of arguments"}}, {}, {}},
      {true, 612, "lamer", {}, {"8116 mod lamer 2678400"},
       {"<mod> banned lamer for 31d 0h 0m 0s: n/a"}},
      {true, 612, "Lamer again", {{404, "already banned"}}, {}, {}},
      {true, 612, "spammer flooding 3600", {}, {"8116 mod spammer 3600 flooding"}, {}},
      {true, 612, "chan flooding channel 3600", {}, {"8116 mod chan 2678400 flooding channel 3600"}, {}},
      {true, 612, "big spam 9999999999", {}, {"8116 mod big 2678400 spam"}, {}},
      {true, 8116, "perm 0 bye", {}, {"8116 mod perm 0 bye"}, {"<mod> banned perm: bye"}},
      {true, 8116, "short 30 bye", {}, {}, {}},
      {true, 8116, "neg -5 bye", {}, {}, {}},
      {true, 8116, "wordy abc bye", {}, {"8116 mod wordy 2678400 bye"}, {}},
      {true, 612, "*!2001:db8::*", {{404, "Invalid command [*!2001:db8::*]"}}, {}, {}},
      // An unban of nothing is still relayed, with no notice.
      {true, 614, "nobody", {}, {"614 mod nobody"}, {}},
      {true, 614, "spammer was wrong", {}, {"614 mod spammer was wrong"},
       {"mod removed ban on spammer (flooding): was wrong"}},
      {true, 8117, "lamer x", {}, {}, {}},
      {true, 8117, "wordy 0", {}, {"8117 mod wordy 0 bye"},
       {"mod changed ban expiration time for wordy to never"}},
      {true, 8117, "perm 0 calmer", {}, {"8117 mod perm 0 calmer"},
       {"mod changed ban reason for perm to calmer"}},
  };
  for (const BanStep& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + step.payload);
    links->relayed.clear();
    (void)notices();
    const auto run = ban(step.by_moderator ? mod : user, step.type, step.payload);
    EXPECT_EQ(run.frames, step.reply);
    EXPECT_EQ(links->relayed, step.relayed);
    const std::vector<std::string> told = notices();
    if (step.notices.empty() && step.relayed.empty()) {
      EXPECT_TRUE(told.empty());
    }
    for (const std::string& expected : step.notices) {
      EXPECT_NE(std::find(told.begin(), told.end(), expected), told.end())
          << expected << " among " << ::testing::PrintToString(told);
    }
  }

  const BanRecord* lamer = stored_ban("lamer");
  ASSERT_NE(lamer, nullptr);
  EXPECT_EQ(lamer->address_mask, "*");
  EXPECT_EQ(lamer->reason, "n/a");
  EXPECT_EQ(lamer->admin, "mod");
  EXPECT_EQ(lamer->expires_at - lamer->banned_at, 2'678'400);
  const BanRecord* chan = stored_ban("chan");
  ASSERT_NE(chan, nullptr);
  EXPECT_EQ(chan->reason, "flooding channel 3600");
  EXPECT_EQ(stored_ban("spammer"), nullptr);
  EXPECT_EQ(stored_ban("short"), nullptr);
  EXPECT_EQ(stored_ban("neg"), nullptr);
  const BanRecord* wordy = stored_ban("wordy");
  ASSERT_NE(wordy, nullptr);
  EXPECT_EQ(wordy->expires_at, 0);
  EXPECT_EQ(stored().size(), 5u); // lamer, chan, big, perm, wordy
}

// A changed expiry is named in the server's local time, year first: JST here, nine hours
// ahead of the stored Unix time.
TEST_F(BanCommandsTest, AChangedExpiryIsNamedAsALocalTimestamp) {
  testing::ScopedTimeZone zone("JST-9");
  ASSERT_EQ(ban(mod, 8116, "timed 0 bye").frames, BanReply{});
  (void)notices();
  EXPECT_EQ(ban(mod, 8117, "timed 120").frames, BanReply{});
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "mod changed ban expiration time for timed to 1970-01-01 09:02:00"});
}

TEST_F(BanCommandsTest, ListsAsEntriesOrAsNoticeLinesAndBansFirstWithAnArgument) {
  EXPECT_EQ(ban(mod, 615, "").frames, (BanReply{{615, ""}}));
  ASSERT_EQ(ban(mod, 8116, "perm 0 bye").frames, BanReply{});

  // With an argument the list first bans it, as 612 does.
  const auto listed = ban(mod, 615, "newguy");
  ASSERT_TRUE(listed.frames);
  ASSERT_EQ(listed.frames->size(), 3u);
  const BanRecord* perm = stored_ban("perm");
  ASSERT_NE(perm, nullptr);
  EXPECT_EQ((*listed.frames)[0],
            (DecodedFrame{616, "perm * \"bye\" " + std::to_string(perm->banned_at) + " 0"}));
  EXPECT_EQ((*listed.frames)[1].payload.rfind("newguy * \"n/a\" ", 0), 0u);
  EXPECT_TRUE((*listed.frames)[1].payload.ends_with(" 2678400"));
  EXPECT_EQ((*listed.frames)[2], (DecodedFrame{615, ""}));

  // Through a channel: one readable line per ban, then the total.
  const auto lines = ban(mod, 615, "", std::string("#ops"));
  ASSERT_TRUE(lines.frames);
  ASSERT_EQ(lines.frames->size(), 3u);
  EXPECT_EQ((*lines.frames)[0].type, 403);
  EXPECT_NE((*lines.frames)[0].payload.find("perm!* mod "), std::string::npos);
  EXPECT_TRUE((*lines.frames)[0].payload.ends_with("-never: bye"));
  EXPECT_EQ((*lines.frames)[2], (DecodedFrame{403, "#ops Server Total: 2 items."}));
}

TEST_F(BanCommandsTest, ABanWithAnExpiryBeforeItsStartListsANegativeLength) {
  db.exec("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, expires_at_utc, "
          "reason) VALUES (x'00112233445566778899aabbccddeeff', 'odd', NULL, "
          "'2033-05-18T03:33:20Z', '2033-05-18T03:33:10Z', 'clock')");
  db.exec("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at, tries) VALUES "
          "(x'00112233445566778899aabbccddeeff', 'mod', 2000000000, 1999999990, 0)");
  EXPECT_EQ(ban(mod, 615, "").frames,
            (BanReply{{616, "odd * \"clock\" 2000000000 -10"}, {615, ""}}));
}

TEST_F(BanCommandsTest, ABannedNickIsRefusedAtLoginUntilUnbanned) {
  ASSERT_EQ(ban(mod, 612, "lamer flooding 3600").frames, BanReply{});
  auto found = find_stored_ban_for_login(db.database(), "Lamer", "192.0.2.1", 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->has_value());
  ASSERT_EQ(ban(mod, 614, "lamer").frames, BanReply{});
  found = find_stored_ban_for_login(db.database(), "Lamer", "192.0.2.1", 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

// A ban a linked server relays for its operator: the argument forms and the default
// duration the executor chose, an IPv6 mask taken as given, a two-word change ignored,
// and nothing ever relayed on (the linked servers flood the command themselves).
TEST_F(BanCommandsTest, ALinkedOperatorsBansAreStoredHereAndNeverRelayedOn) {
  struct Step {
    std::uint16_t type;
    std::string payload;
    std::string user_mask; // the ban then stored under it, "" none
    std::int64_t lasts;    // its expiry minus its start, 0 never
    std::string reason;
    std::vector<std::string> notices;
  };
  const Step steps[] = {
      {612, "alice 30", "alice", 604800, "30", {"<remote> banned alice for 7d 0h 0m 0s: 30"}},
      {612, "bob spam 30", "", 0, "", {}},
      {612, "carol spam 0", "carol", 0, "spam", {"<remote> banned carol: spam"}},
      {8116, "dave 3600 flooding the channel", "dave", 3600, "flooding the channel",
       {"<remote> banned dave for 1h 0m 0s: flooding the channel"}},
      {8117, "dave 0", "dave", 3600, "flooding the channel", {}},
      {8117, "dave -5 calmer", "dave", 3600, "calmer", {"remote changed ban reason for dave to calmer"}},
      {614, "alice cleanup", "", 0, "", {"remote removed ban on alice (30): cleanup"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + step.payload);
    (void)notices();
    BanCommand command{.actor = "remote",
                       .payload = step.payload,
                       .default_timeout = 604800,
                       .message_type = step.type,
                       .utf8 = true,
                       .linked = true};
    (void)testing::run_coro(io, [&] { return execute_ban_command(runtime, std::move(command)); });
    EXPECT_TRUE(links->relayed.empty());
    EXPECT_EQ(notices(), step.notices);
    const std::string name = step.user_mask.empty()
                                 ? step.payload.substr(0, step.payload.find(' '))
                                 : step.user_mask;
    const BanRecord* ban = stored_ban(name);
    if (step.user_mask.empty()) {
      EXPECT_EQ(ban, nullptr);
      continue;
    }
    ASSERT_NE(ban, nullptr);
    EXPECT_EQ(ban->expires_at == 0 ? 0 : ban->expires_at - ban->banned_at, step.lasts);
    EXPECT_EQ(ban->reason, step.reason);
  }
  BanCommand ipv6{.actor = "remote", .payload = "*!2001:db8::*", .default_timeout = 604800,
                  .message_type = 612, .utf8 = true, .linked = true};
  (void)testing::run_coro(io, [&] { return execute_ban_command(runtime, std::move(ipv6)); });
  EXPECT_EQ(stored().size(), 3U) << "carol, dave and the IPv6 mask";
}

// A typed IPv6 address bans its /64, by every ban command that takes a target (and a
// change or an unban names that /64); the notice and the relay name the network, so a
// linked server stores the same ban. Other
// targets are stored as typed, and a linked server's bare address as it came.
TEST_F(BanCommandsTest, ATypedIpv6AddressBansItsNetwork) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    bool linked;
    std::string stored; // the address mask then stored
    std::vector<std::string> relayed;
  };
  const Case cases[] = {
      {612, "2001:db8:1:2:3:4:5:6 flooding", false, "2001:db8:1:2::/64",
       {"8116 mod 2001:db8:1:2::/64 2678400 flooding"}},
      {8116, "2001:DB8:0:7::1 0 bye", false, "2001:db8:0:7::/64",
       {"8116 mod 2001:db8:0:7::/64 0 bye"}},
      {615, "fe80::1234", false, "fe80::/64", {"8116 mod fe80::/64 2678400"}},
      {612, "2001:db8:aa::/48", false, "2001:db8:aa::/48", {"8116 mod 2001:db8:aa::/48 2678400"}},
      {612, "192.0.2.9", false, "192.0.2.9", {"8116 mod 192.0.2.9 2678400"}},
      {612, "2001:db8:5::9", true, "2001:db8:5::9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.payload);
    links->relayed.clear();
    const std::size_t before = stored().size();
    if (c.linked) {
      BanCommand command{.actor = "remote", .payload = c.payload, .default_timeout = 2678400,
                         .message_type = c.type, .utf8 = true, .linked = true};
      (void)testing::run_coro(io, [&] { return execute_ban_command(runtime, std::move(command)); });
    } else {
      (void)ban(mod, c.type, c.payload);
    }
    EXPECT_EQ(links->relayed, c.relayed);
    const std::vector<BanRecord> bans = stored();
    ASSERT_EQ(bans.size(), before + 1);
    EXPECT_EQ(std::ranges::count(bans, c.stored, &BanRecord::address_mask), 1) << c.stored;
  }
  // The user's next address in the network is banned, one outside it is not.
  for (const auto& [address, banned] :
       {std::pair{"2001:db8:1:2:ffff::1", true}, std::pair{"2001:db8:1:3::1", false}}) {
    const auto found = find_stored_ban_for_login(db.database(), "newnick", address, 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->has_value(), banned) << address;
  }

  // Changing and lifting a ban by another address of the network reach the /64, here and
  // on the links.
  links->relayed.clear();
  (void)ban(mod, 8117, "2001:db8:1:2::77 0 calmer");
  EXPECT_EQ(links->relayed, (std::vector<std::string>{"8117 mod 2001:db8:1:2::/64 0 calmer"}));
  links->relayed.clear();
  const std::size_t before = stored().size();
  (void)ban(mod, 614, "2001:DB8:1:2::9 moved on");
  EXPECT_EQ(links->relayed, (std::vector<std::string>{"614 mod 2001:db8:1:2::/64 moved on"}));
  EXPECT_EQ(stored().size(), before - 1);
  EXPECT_EQ(std::ranges::count(stored(), "2001:db8:1:2::/64", &BanRecord::address_mask), 0);
}

} // namespace
} // namespace kestrum
