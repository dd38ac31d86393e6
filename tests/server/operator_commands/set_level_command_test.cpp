// Set user level through the forwarded kind: the level words, the rank rules, attached
// consoles, offline accounts and what a change updates.

#include "operator_commands/set_level_command.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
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
    relay->consoles = {AttachedConsole{"linked", "far.example", "farroot"}};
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

} // namespace
} // namespace kestrum
