// Nuke and unregister through the forwarded kinds: ranks, one's own account, attached
// consoles, what happens to an online target, its account and the operators.

#include "operator_commands/account_removal_commands.hpp"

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
using RemovalReply = std::vector<DecodedFrame>;

// Builds on the shared command world, whose database, outboxes and registry are ready before this
// constructor's body runs. The moderator `mod` doubles as the witness for operator notices.
class AccountRemovalTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  SessionHandle admin;
  SessionHandle mod;

  // Stored level 3 is Admin. `Linked` gets that level but never logs in here, so commands against
  // it work on the account alone.
  AccountRemovalTest() {
    db.add_account(1, "Member");
    db.add_account(2, "admin");
    db.add_account(3, "Linked");
    db.exec("UPDATE users SET level = 3 WHERE username IN ('admin', 'Linked')");
    install_relay();
    admin = outboxes.login({.name = "admin", .level = UserLevel::Admin, .account = AccountRef{2}});
    mod = outboxes.login({.name = "mod", .level = UserLevel::Moderator});
  }

  testing::EventReplyRun remove(SessionEventKind kind, const SessionHandle& who,
                                std::string payload) {
    // Each kind travels with its own message type, 611 for a nuke and 8124 for an unregister; the
    // relayed lines below begin with that number.
    return run(kind, who, kind == SessionEventKind::UserNuke ? 611 : 8124, std::move(payload));
  }
};

TEST_F(AccountRemovalTest, RefusalsTouchNothing) {
  const SessionHandle peer = outboxes.login({.name = "peer", .level = UserLevel::Moderator});
  // Ties the account `Linked` to a console on another server. The entry is in lower case while the
  // command says `Linked`, so the match must ignore case.
  relay->consoles = {LinkedConsole{"linked", "far.example", "farroot"}};
  // A Console outranks the Admin level of `Linked`, so rank cannot be what refuses this nuke: only
  // the attached console can.
  const SessionHandle root = outboxes.login({.name = "root", .level = UserLevel::Console});
  struct RemovalCase {
    SessionEventKind kind;
    SessionHandle actor;
    std::string payload;
    RemovalReply reply;
  };
  // The wording depends on the kind and the check that fails: with no target a nuke reports a
  // wrong number of arguments, an unregister invalid ones. A moderator's rank refusal carries the
  // server name and the command, an admin's refusal for the own account does not.
  const RemovalCase cases[] = {
      {SessionEventKind::UserNuke, mod, "peer", {{404, "[hub] nuke failed: permission denied"}}},
      {SessionEventKind::Unregister, mod, "peer", {{404, "[hub] unregister failed: permission denied"}}},
      {SessionEventKind::UserNuke, mod, "", {{404, "wrong number of arguments"}}},
      {SessionEventKind::Unregister, mod, "", {{404, "Invalid arguments"}}},
      // One's own account is not below one's level.
      {SessionEventKind::UserNuke, admin, "admin", {{404, "permission denied"}}},
      {SessionEventKind::Unregister, admin, "Admin", {{404, "permission denied"}}},
      {SessionEventKind::UserNuke, root, "Linked",
       {{404, "Permission denied. Admin Linked is attached to server far.example. Only farroot "
              "can change his level or nuke him."}}},
      // A name that is neither online nor registered ends silently.
      {SessionEventKind::UserNuke, admin, "nobody", {}},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(remove(c.kind, c.actor, c.payload).frames, c.reply);
  }
  // Accounts, sessions and relay are checked after all cases, so a refusal that had a side effect
  // on the way is caught here.
  EXPECT_TRUE(registered("admin"));
  EXPECT_TRUE(registered("Linked"));
  EXPECT_TRUE(reg().snapshot_by_session(admin).has_value());
  EXPECT_TRUE(reg().snapshot_by_session(peer).has_value());
  EXPECT_TRUE(relay->relayed.empty());
}

TEST_F(AccountRemovalTest, NukeKillsAndDeregisters) {
  const SessionHandle member = outboxes.login({.name = "Member", .account = AccountRef{1}});
  const SessionHandle guest = outboxes.login({.name = "guest"});
  (void)received(mod);
  // The first word is the target and the rest the reason. The operator gets no direct reply;
  // success shows only in the target's message, the operators' notice and the relay.
  EXPECT_EQ(remove(SessionEventKind::UserNuke, admin, "Member bye").frames, RemovalReply{});
  EXPECT_EQ(received(member), (RemovalReply{{404, "You were nuked."}}));
  EXPECT_FALSE(registered("Member"));
  // An online user without an account is killed and reported all the same.
  EXPECT_EQ(remove(SessionEventKind::UserNuke, admin, "guest").frames, RemovalReply{});
  EXPECT_EQ(received(guest), (RemovalReply{{404, "You were nuked."}}));
  // With no reason the notice still ends in a colon and a space, while the relayed line stops at
  // the name.
  EXPECT_EQ(received(mod), (RemovalReply{{404, "admin nuked Member's account: bye"},
                                         {404, "admin nuked guest's account: "}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"611 admin Member bye", "611 admin guest"}));
}

TEST_F(AccountRemovalTest, UnregisterLeavesTheUserConnected) {
  const SessionHandle member = outboxes.login({.name = "Member", .account = AccountRef{1}});
  (void)received(mod);
  // Typed in lower case on purpose: the account `Member` is found all the same, and the notice and
  // the relay repeat the name as it was typed.
  EXPECT_EQ(remove(SessionEventKind::Unregister, admin, "member").frames, RemovalReply{});
  EXPECT_FALSE(registered("Member"));
  const std::optional<SessionSnapshot> still = reg().snapshot_by_session(member);
  ASSERT_TRUE(still.has_value());
  // The live session has to lose its account reference together with the stored account, or it
  // would go on pointing at a deleted one.
  EXPECT_FALSE(still->identity.account.has_value());
  // Unlike a nuke, an unregister tells the target nothing.
  EXPECT_EQ(received(member), RemovalReply{});
  EXPECT_EQ(received(mod), (RemovalReply{{404, "admin unregistered member's account: "}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"8124 admin member"}));
}

TEST_F(AccountRemovalTest, UnregisterOfAnOnlineUserWithoutAnAccount) {
  // Raised by an operator, without an account: the level goes, the rest runs.
  const SessionHandle raised = outboxes.login({.name = "raised", .level = UserLevel::Moderator});
  // A plain User or a Leech without an account has nothing to undo.
  const SessionHandle plain = outboxes.login({.name = "plain"});
  const SessionHandle leech = outboxes.login({.name = "leech", .level = UserLevel::Leech});
  (void)received(mod);
  // Only the first payload has a reason, `now`. All three end without a reply, so the differences
  // show only in the checks after the loop.
  for (const char* target : {"raised now", "plain", "leech"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(remove(SessionEventKind::Unregister, admin, target).frames, RemovalReply{});
  }
  // Gives no level when the session is gone, so a user who was disconnected by mistake fails the
  // comparisons too.
  const auto level_of = [&](const SessionHandle& handle) {
    const std::optional<SessionSnapshot> snapshot = reg().snapshot_by_session(handle);
    return snapshot ? std::optional(snapshot->identity.level) : std::nullopt;
  };
  EXPECT_EQ(level_of(raised), UserLevel::User);
  EXPECT_EQ(level_of(plain), UserLevel::User);
  // Resetting every target to User would have raised the leech's standing, so it must keep its
  // level.
  EXPECT_EQ(level_of(leech), UserLevel::Leech);
  EXPECT_EQ(received(raised), RemovalReply{});
  // One notice and one relayed line for three commands: the plain user and the leech caused
  // neither.
  EXPECT_EQ(received(mod), (RemovalReply{{404, "admin unregistered raised's account: now"}}));
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"8124 admin raised now"}));
}

TEST_F(AccountRemovalTest, UnregisterOfALinkedUserResetsItsEntry) {
  db.add_account(4, "far");
  db.exec("UPDATE users SET level = 2 WHERE username = 'far'");
  // This user is known only through the network directory and has no session here, so both the
  // account and the directory entry have to be reset.
  add_linked_user("far", UserLevel::Moderator);
  EXPECT_EQ(remove(SessionEventKind::Unregister, admin, "far").frames, RemovalReply{});
  EXPECT_FALSE(registered("far"));
  EXPECT_EQ(directory->lookup_network_user("far")->level, UserLevel::User);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"8124 admin far"}));
}

// Its own server ends a nuked linked user and reports a departure like any other: the
// entry is marked first, so that departure is known as the operator's kill.
TEST_F(AccountRemovalTest, ANukeOfALinkedUserMarksItsEntryBeforeTheRelay) {
  add_linked_user("far", UserLevel::User);
  // Starts as false, so the test also fails if the relay is never reached.
  bool marked_when_relayed = false;
  // Looks at the entry at the very moment of relaying. A check after the command would pass with
  // either order of marking and relaying.
  relay->while_relaying = [&] {
    marked_when_relayed = directory->lookup_terminal_user("far", 10)->killed_at.has_value();
  };
  EXPECT_EQ(remove(SessionEventKind::UserNuke, admin, "far").frames, RemovalReply{});
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"611 admin far"}));
  EXPECT_TRUE(marked_when_relayed);
}

} // namespace
} // namespace kestrum
