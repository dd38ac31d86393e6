// Muzzle, unmuzzle and the toggle through the forwarded kind: the rank rule (none for an
// unmuzzle), the state answers, an offline account's stored flag, the notices and the
// relay.

#include "operator_commands/muzzle_command.hpp"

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
using MuzzleReply = std::vector<DecodedFrame>;

class MuzzleCommandTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  // One command and the reply its actor gets.
  struct MuzzleStep {
    SessionHandle actor;
    std::uint16_t type;
    std::string payload;
    MuzzleReply reply;
  };

  SessionHandle mod;
  SessionHandle watcher;

  MuzzleCommandTest() {
    db.add_account(1, "Away");
    db.exec("UPDATE user_link_sync SET state_bits = 0");
    install_relay();
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
    watcher = outboxes.login({.name = "watcher", .level = UserLevel::Admin});
  }

  testing::EventReplyRun muzzle(const SessionHandle& who, std::uint16_t type, std::string payload) {
    return run(SessionEventKind::UserMuzzle, who, type, std::move(payload));
  }
  bool stored_muzzled(const std::string& name) {
    return testing::number(db, "SELECT user_link_sync.state_bits & 1 FROM user_link_sync JOIN users ON "
                        "users.id = user_link_sync.user_id WHERE users.username = '" + name + "'") == 1;
  }
};

TEST_F(MuzzleCommandTest, RanksStatesAndAnswers) {
  const SessionHandle loud = outboxes.login({.name = "loud"});
  const SessionHandle boss = outboxes.login({.name = "boss", .level = UserLevel::Admin});
  const SessionHandle leech = outboxes.login({.name = "leech", .level = UserLevel::Leech});
  ASSERT_EQ(reg().set_muzzled(boss, false, true), MuzzleOutcome::Changed);
  const MuzzleStep steps[] = {
      {leech, 622, "loud", {{404, "permission denied"}}},
      {mod, 622, "", {{404, "wrong number of arguments"}}},
      {mod, 622, "boss", {{404, "permission denied"}}},
      {mod, 622, "loud spam", {}},
      {mod, 622, "loud", {{404, "Already muzzled"}}},
      {mod, 8108, "nobody", {{404, "No such user"}}},
      {mod, 622, "nobody", {{404, "No such user"}}},
      // Unmuzzling has no level rule.
      {mod, 623, "boss", {}},
      {mod, 623, "boss", {{404, "Not muzzled"}}},
      {mod, 8108, "loud", {}},
  };
  for (const MuzzleStep& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + step.payload);
    EXPECT_EQ(muzzle(step.actor, step.type, step.payload).frames, step.reply);
  }
  EXPECT_FALSE(reg().snapshot_by_session(loud)->identity.muzzled);
  EXPECT_FALSE(reg().snapshot_by_session(boss)->identity.muzzled);
  EXPECT_EQ(received(loud),
            (MuzzleReply{{404, "You were muzzled: spam"}, {404, "You were unmuzzled."}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"622 mod loud spam", "623 mod boss",
                                                      "623 mod loud"}));
  const MuzzleReply told = received(watcher);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], (DecodedFrame{404, "loud was muzzled by mod : spam"}));
  EXPECT_EQ(told[1], (DecodedFrame{404, "boss was unmuzzled by mod"}));
}

TEST_F(MuzzleCommandTest, AnOfflineAccountKeepsItsFlag) {
  EXPECT_EQ(muzzle(mod, 622, "Away").frames, MuzzleReply{});
  EXPECT_TRUE(stored_muzzled("Away"));
  EXPECT_EQ(received(watcher), (MuzzleReply{{404, "Away was muzzled by mod"}}));
  EXPECT_EQ(muzzle(mod, 622, "away").frames, (MuzzleReply{{404, "Already muzzled"}}));
  EXPECT_EQ(muzzle(mod, 623, "away").frames, MuzzleReply{});
  EXPECT_FALSE(stored_muzzled("Away"));
}

TEST_F(MuzzleCommandTest, ALinkedUsersEntryCarriesTheFlag) {
  add_linked_user("far", UserLevel::User);
  const MuzzleStep steps[] = {
      {mod, 622, "far", {}},
      {mod, 622, "far", {{404, "Already muzzled"}}},
      {mod, 8108, "far", {}},
      {mod, 623, "far", {{404, "Not muzzled"}}},
  };
  for (const MuzzleStep& step : steps) {
    SCOPED_TRACE(std::to_string(step.type) + " " + step.payload);
    EXPECT_EQ(muzzle(step.actor, step.type, step.payload).frames, step.reply);
  }
  EXPECT_FALSE(directory->lookup_network_user("far")->muzzled);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"622 mod far", "623 mod far"}));
  EXPECT_EQ(received(watcher), (MuzzleReply{{404, "far was muzzled by mod"},
                                            {404, "far was unmuzzled by mod"}}));
}

} // namespace
} // namespace kestrum
