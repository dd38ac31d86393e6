// Set user level through the forwarded kind: the level words, the rank rules, attached
// consoles, offline accounts and what a change updates.

#include "operator_commands/set_level_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "login/transfers/transfer_flood_enforcement.hpp"
#include "registry/session_registry.hpp"
#include "server/support/async_test_support.hpp"
#include "server/operator_commands/operator_command_world.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using LevelReply = std::vector<DecodedFrame>;

class SetLevelTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle admin;
  SessionHandle root;

  SetLevelTest() {
    db.add_account(1, "Away");
    db.add_account(2, "Linked");
    db.exec("UPDATE users SET level = 3 WHERE username = 'Linked'");
    install_relay();
    relay->consoles = {LinkedConsole{"linked", "far.example", "farroot"}};
    admin = outboxes.login({.name = "admin", .level = UserLevel::Admin});
    root = outboxes.login({.name = "root", .level = UserLevel::Console});
  }

  testing::EventReplyRun level(const SessionHandle& who, std::string payload) {
    return run(SessionEventKind::SetUserLevel, who, 606, std::move(payload));
  }
  std::int64_t stored_level(const std::string& name) {
    return testing::number(db, "SELECT level FROM users WHERE username = '" + name + "'");
  }
};

TEST_F(SetLevelTest, WordsRanksAndAttachedConsoles) {
  const SessionHandle plain = outboxes.login({.name = "plain"});
  const SessionHandle other = outboxes.login({.name = "other", .level = UserLevel::Admin});
  struct LevelCase {
    SessionHandle actor;
    std::string payload;
    LevelReply reply;
  };
  const LevelCase cases[] = {
      {plain, "other 0", {{404, "permission denied"}}},
      {admin, "plain", {{404, "wrong number of arguments"}}},
      {admin, "", {{404, "wrong number of arguments"}}},
      {admin, "plain ", {{404, "wrong number of arguments"}}},
      {admin, "plain 9", {{404, "Invalid user level: 9"}}},
      {admin, "plain admin", {{404, "permission denied"}}},
      {admin, "other leech", {{404, "permission denied"}}},
      {admin, "nobody user", {{404, "No such user"}}},
      {root, "Linked admin",
       {{404, "Permission denied. Admin Linked is attached to server far.example. Only farroot "
              "can change his level or nuke him."}}},
      {root, "Linked user",
       {{404, "Permission denied. Admin Linked is attached to server far.example. Only farroot "
              "can change his level or nuke him."}}},
      // An attached console may be made Elite.
      {root, "Linked elite", {}},
      {admin, "plain moderator", {}},
      {root, "other elite", {}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(level(c.actor, c.payload).frames, c.reply);
  }
  EXPECT_EQ(stored_level("Linked"), 4);
  EXPECT_EQ(reg().snapshot_by_session(plain)->identity.level, UserLevel::Moderator);
  EXPECT_EQ(reg().snapshot_by_session(other)->identity.level, UserLevel::Elite);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"606 root Linked elite",
                                                      "606 admin plain moderator",
                                                      "606 root other elite"}));
}

TEST_F(SetLevelTest, OfflineAccountsAreStoredAndOperatorsTold) {
  const SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});
  EXPECT_EQ(level(admin, "away 2").frames, LevelReply{});
  EXPECT_EQ(stored_level("Away"), 2);
  EXPECT_EQ(received(watcher), (LevelReply{{404, "admin set Away's user level to Moderator (2)."}}));
}

TEST_F(SetLevelTest, ALinkedUsersEntryTakesTheLevel) {
  add_linked_user("far", UserLevel::User);
  add_linked_user("chief", UserLevel::Admin);
  EXPECT_EQ(level(admin, "chief user").frames, (LevelReply{{404, "permission denied"}}));
  EXPECT_EQ(level(admin, "far moderator").frames, LevelReply{});
  EXPECT_EQ(directory->lookup_network_user("far")->level, UserLevel::Moderator);
  EXPECT_EQ(relay->relayed, std::vector<std::string>{"606 admin far moderator"});
}

TEST_F(SetLevelTest, TheFloodDemotionRunsTheCommandAsTheConsole) {
  const SessionHandle dan = outboxes.login({.name = "dan"});
  const SessionHandle watcher = outboxes.login({.name = "watcher", .level = UserLevel::Moderator});
  runtime.console_username.store("Console");
  runtime.set_user_level_command = &set_user_level_as_console;
  const auto notice = testing::run_coro(io, [&] {
    return enforce_transfer_flood_limit(runtime, TransferFloodVerdict{TransferFloodKind::Demote, 0}, "dan",
                                        FloodReason::Download, true);
  });
  EXPECT_TRUE(notice.has_value());
  EXPECT_EQ(reg().snapshot_by_session(dan)->identity.level, UserLevel::Leech);
  EXPECT_EQ(received(watcher), (LevelReply{{404, "Console set dan's user level to Leech (0)."}}));
  EXPECT_EQ(relay->relayed, std::vector<std::string>{"606 Console dan 0"});

  // A name nobody holds is refused; the console has no session to be answered on, and
  // nobody is told.
  (void)received(admin);
  const auto refused = testing::run_coro(io, [&] {
    return set_user_level_as_console(runtime, "Console", UserLevel::Console, "nobody 0", true);
  });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(received(admin).empty());
  EXPECT_TRUE(received(watcher).empty());
}

} // namespace
} // namespace kestrum
