// Operator and account commands of users behind a link, through the executor: the same
// bodies as the local commands with a linked actor (ranks, protected consoles, the
// actor's re-check), their outcomes, and that nothing is re-sent from here.

#include "linked_commands/linked_operator_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "linked_commands/link_command_executor.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "server/operator_commands/operator_command_world.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using LinkedOutcome = LinkCommandOutcome;

// The link the operators come over: generation 1, their server on slot 10 (as
// OperatorCommandWorld::add_linked_user publishes them).
constexpr std::uint64_t kOperatorLink = 1;
constexpr std::int32_t kOperatorServer = 10;

class LinkedOperatorTest : public ::testing::Test, public testing::OperatorCommandWorld {
protected:
  std::shared_ptr<const SessionRuntime> shared{std::shared_ptr<void>{}, &runtime};

  LinkedOperatorTest() { install_relay(); }

  static LinkCommandOrigin flooded() {
    return LinkCommandOrigin{kLinkRouteBroadcast, kLinkTextUtf8, kOperatorServer, kOperatorLink};
  }
  LinkedOutcome linked(std::uint16_t type, std::string payload) {
    auto context = std::make_shared<const LinkedCommandContext>(LinkedCommandContext{shared, nullptr});
    LinkFrame frame{type, protocol::SharedBytes::freeze(std::move(payload))};
    const LinkCommandOrigin origin = flooded();
    return testing::run_coro(io, [&] { return run_link_command(context, origin, frame); });
  }
  SessionIdentity identity(const SessionHandle& who) {
    return reg().snapshot_by_session(who).value_or(SessionSnapshot{}).identity;
  }
  std::optional<NetworkUserView> entry(const std::string& nick) {
    return directory->lookup_network_user(nick);
  }
};

TEST_F(LinkedOperatorTest, RankTableAcrossTheCommands) {
  struct RankCase {
    std::uint16_t type;
    UserLevel actor;
    UserLevel target;
    std::string tail; // after the target's nick
    bool changed;
    LinkedOutcome outcome = LinkedOutcome::Executed;
    bool target_muzzled = false;
  };
  const RankCase cases[] = {
      {610, UserLevel::Moderator, UserLevel::Moderator, " noisy", false},
      {610, UserLevel::Admin, UserLevel::Moderator, " noisy", true},
      {611, UserLevel::Moderator, UserLevel::Moderator, "", false},
      {611, UserLevel::Admin, UserLevel::Moderator, "", true},
      {622, UserLevel::Moderator, UserLevel::Moderator, " spam", false},
      {622, UserLevel::Admin, UserLevel::Moderator, " spam", true},
      // Unmuzzling has no level rule.
      {623, UserLevel::Moderator, UserLevel::Admin, "", true, LinkedOutcome::Executed, true},
      {606, UserLevel::Moderator, UserLevel::Moderator, " leech", false},
      {606, UserLevel::Admin, UserLevel::Moderator, " leech", true},
      // 753 asks an Admin: a Moderator's is not run at all.
      {753, UserLevel::Moderator, UserLevel::User, " newpass1", false, LinkedOutcome::Dropped},
      {753, UserLevel::Admin, UserLevel::Moderator, " newpass1", true},
      {753, UserLevel::Admin, UserLevel::Admin, " newpass1", false},
      // 613 asks an Admin: a Moderator's ends Executed without effect.
      {613, UserLevel::Moderator, UserLevel::User, " 7000", false},
      {613, UserLevel::Admin, UserLevel::User, " 7000", true},
      {625, UserLevel::Moderator, UserLevel::User, " 5", true},
      {625, UserLevel::Moderator, UserLevel::Moderator, " 5", false},
  };
  unsigned char n = 1;
  for (const RankCase& c : cases) {
    const std::string actor = "op" + std::to_string(n);
    const std::string target = "user" + std::to_string(n);
    SCOPED_TRACE(std::to_string(c.type) + " by " + actor);
    const unsigned char id = n++;
    db.add_account(id, target);
    db.exec("UPDATE users SET level = " + std::to_string(user_level_number(c.target)) +
            " WHERE username = '" + target + "'");
    add_linked_user(actor, c.actor);
    const SessionHandle who =
        outboxes.login({.name = target, .level = c.target, .account = AccountRef{id}});
    if (c.target_muzzled) {
      ASSERT_EQ(reg().set_muzzled(who, false, true), MuzzleOutcome::Changed);
    }
    (void)received(who);

    EXPECT_EQ(linked(c.type, actor + " " + target + c.tail), c.outcome);

    const std::vector<DecodedFrame> got = received(who);
    bool changed = false;
    switch (c.type) {
    case 610:
      // The final notice, then the sentence that names the reason.
      changed = std::ranges::count(got, DecodedFrame{404, "You were killed."}) == 1 &&
                !got.empty() && got.back() == DecodedFrame{404, actor + " killed " + target + ": noisy"};
      break;
    case 611:
      // An operator target may hear of its own nuke after the notice.
      changed = std::ranges::count(got, DecodedFrame{404, "You were nuked."}) == 1 &&
                !registered(target);
      break;
    case 622:
    case 623:
      changed = identity(who).muzzled != c.target_muzzled;
      break;
    case 606:
      changed = identity(who).level == UserLevel::Leech;
      break;
    case 753:
      changed = password_is(target, "newpass1");
      break;
    case 613:
      changed = identity(who).data_port == 7000 && got == std::vector<DecodedFrame>{{613, "7000"}};
      break;
    case 625:
      changed = identity(who).link_speed == 5;
      break;
    default:
      break;
    }
    EXPECT_EQ(changed, c.changed);
  }
}

TEST_F(LinkedOperatorTest, ALinkedCommandIsRelayedOnlyWithTheFromLinkFlag) {
  add_linked_user("op", UserLevel::Admin);
  (void)outboxes.login({.name = "carol"});
  EXPECT_EQ(linked(610, "op carol bye"), LinkedOutcome::Executed);
  EXPECT_EQ(relay->relayed, (std::vector<std::string>{"610 op carol bye (from a link)"}));
}

TEST_F(LinkedOperatorTest, AConsoleAttachedEliteCannotBeKilledEvenByTheConsole) {
  add_linked_user("root", UserLevel::Console);
  relay->consoles = {LinkedConsole{"Far", "far.example", "farroot"}};
  const SessionHandle far = outboxes.login({.name = "far", .level = UserLevel::Elite});
  EXPECT_EQ(linked(610, "root far"), LinkedOutcome::Executed);
  EXPECT_TRUE(reg().snapshot_by_session(far).has_value());
  EXPECT_TRUE(received(far).empty());
  EXPECT_TRUE(relay->relayed.empty());
}

TEST_F(LinkedOperatorTest, AnythingThatChangesDuringAnAwaitStopsTheCommand) {
  add_linked_user("root", UserLevel::Console);
  const SessionHandle leaving = outboxes.login({.name = "leaving", .level = UserLevel::Elite});
  relay->while_listing = [&] { ASSERT_TRUE(reg().end_session(leaving, false).has_value()); };
  EXPECT_EQ(linked(610, "root leaving"), LinkedOutcome::Executed);
  EXPECT_TRUE(relay->relayed.empty());

  // The actor's own entry changing level while the consoles are listed: its level
  // change is stopped as well.
  add_linked_user("admin", UserLevel::Admin);
  const SessionHandle bob = outboxes.login({.name = "bob", .level = UserLevel::User});
  relay->while_listing = [&] { add_linked_user("admin", UserLevel::Moderator); };
  EXPECT_EQ(linked(606, "admin bob leech"), LinkedOutcome::Executed);
  EXPECT_EQ(identity(bob).level, UserLevel::User);
  EXPECT_TRUE(relay->relayed.empty());
}

TEST_F(LinkedOperatorTest, NukeCases) {
  add_linked_user("op", UserLevel::Admin);
  db.add_account(1, "Offline");
  // Offline and registered: the account goes.
  EXPECT_EQ(linked(611, "op Offline gone"), LinkedOutcome::Executed);
  EXPECT_FALSE(registered("Offline"));
  // Online and unregistered: disconnected.
  const SessionHandle guest = outboxes.login({.name = "guest"});
  EXPECT_EQ(linked(611, "op guest"), LinkedOutcome::Executed);
  EXPECT_EQ(received(guest).back(), (DecodedFrame{404, "You were nuked."}));
  // Neither: nothing, and the command still goes on through the network.
  EXPECT_EQ(linked(611, "op nobody"), LinkedOutcome::Executed);
  // One's own nick: judged by the account alone (the actor is not online here).
  db.add_account(2, "op");
  db.exec("UPDATE users SET level = 3 WHERE username = 'op'");
  EXPECT_EQ(linked(611, "op op"), LinkedOutcome::Executed);
  EXPECT_TRUE(registered("op"));
}

TEST_F(LinkedOperatorTest, MuzzleOfAnOfflineAccountAndOfAnAlreadyMuzzledUser) {
  add_linked_user("op", UserLevel::Admin);
  db.add_account(1, "Quiet");
  EXPECT_EQ(linked(622, "op Quiet spam"), LinkedOutcome::Executed);
  const auto account = testing::run_coro(io, [&] { return runtime.login_authority->lookup_account("Quiet"); });
  ASSERT_TRUE(account && *account);
  EXPECT_NE((*account)->state_bits & 0x1, 0u);
  relay->relayed.clear();
  EXPECT_EQ(linked(622, "op Quiet again"), LinkedOutcome::Executed);
  EXPECT_TRUE(relay->relayed.empty());
}

TEST_F(LinkedOperatorTest, OwnPasswordChanges) {
  add_linked_user("alice", UserLevel::User);
  const std::string longest(1024, 'p');
  struct PasswordCase {
    std::string password;
    bool kept;
  };
  const PasswordCase cases[] = {
      {longest, true},
      {longest + "p", false},
      {"with\ttab", false},
      {"plain1", true},
      // The whole rest is the password, never its first word.
      {"new pass", true},
      {"\"quoted\" word", true},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.password.size());
    const std::string before = entry("alice")->legacy_password;
    EXPECT_EQ(linked(701, "alice " + c.password), LinkedOutcome::Executed);
    const std::string after = entry("alice")->legacy_password;
    EXPECT_EQ(after == encode_legacy_password(c.password), c.kept);
    if (!c.kept) {
      EXPECT_EQ(after, before);
    }
  }
  // Without an account here only the entry changed; with one, the account too.
  EXPECT_FALSE(registered("alice"));
  db.add_account(1, "alice");
  EXPECT_EQ(linked(701, "alice secret22"), LinkedOutcome::Executed);
  EXPECT_TRUE(password_is("alice", "secret22"));
  // A sender the link does not report changes nothing.
  EXPECT_EQ(linked(701, "mallory secret33"), LinkedOutcome::Executed);
}

TEST_F(LinkedOperatorTest, UnregisterAndRegister) {
  add_linked_user("mod", UserLevel::Moderator);
  add_linked_user("admin", UserLevel::Admin);
  db.add_account(1, "Member");
  db.add_account(2, "Boss");
  db.exec("UPDATE users SET level = 3 WHERE username = 'Boss'");
  EXPECT_EQ(linked(8124, "mod Boss"), LinkedOutcome::Executed);
  EXPECT_TRUE(registered("Boss"));
  EXPECT_EQ(linked(8124, "mod Member"), LinkedOutcome::Executed);
  EXPECT_FALSE(registered("Member"));

  // Register: refusals are Answered (not passed on), a made account Executed.
  EXPECT_EQ(linked(10200, "admin bob"), LinkedOutcome::Answered); // offline, no password
  EXPECT_EQ(linked(10200, "admin bob secret1 - admin"), LinkedOutcome::Answered);
  EXPECT_FALSE(registered("bob"));
  EXPECT_EQ(linked(10200, "admin bob secret1"), LinkedOutcome::Executed);
  EXPECT_TRUE(registered("bob"));
  EXPECT_EQ(linked(10200, "admin bob secret1"), LinkedOutcome::Answered);
  // An online unregistered user registered without a password becomes registered.
  const SessionHandle carol = outboxes.login({.name = "carol", .secret = std::string("carolpw1")});
  EXPECT_EQ(linked(10200, "admin carol"), LinkedOutcome::Executed);
  EXPECT_TRUE(registered("carol"));
  EXPECT_TRUE(identity(carol).account.has_value());

  // A user behind a link keeps the password its server published (in the legacy form the
  // link carries); one whose server published none is not registered.
  for (const auto& [nick, published] : {std::pair{"erin", "erinpw1"}, std::pair{"fay", ""}}) {
    SCOPED_TRACE(nick);
    NetworkUserView user;
    user.name = nick;
    user.link_id = 1;
    user.link_slot = kOperatorServer;
    user.mode_mask = 0x4;
    user.legacy_password = *published == '\0' ? "" : encode_legacy_password(published);
    (void)directory->upsert_remote_user(std::move(user), nullptr);
    const bool made = *published != '\0';
    EXPECT_EQ(linked(10200, std::string("admin ") + nick),
              made ? LinkedOutcome::Executed : LinkedOutcome::Answered);
    EXPECT_EQ(registered(nick), made);
    if (made) {
      EXPECT_TRUE(password_is(nick, published));
    }
  }
}

TEST_F(LinkedOperatorTest, PayloadsAndSendersRefusedBeforeTheBody) {
  add_linked_user("mod", UserLevel::Moderator);
  struct RefusalCase {
    std::uint16_t type;
    std::string payload;
    LinkedOutcome outcome;
    std::vector<std::string> lines;
  };
  const RefusalCase cases[] = {
      {613, "mod bob", LinkedOutcome::NotExecuted,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=invalid-payload message_type=613\n"}},
      {613, "mod bob 7000", LinkedOutcome::Executed,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=insufficient-level message_type=613 "
        "origin=10 generation=1\n"}},
      {625, "MOD bob 3", LinkedOutcome::NotExecuted,
       {"KESTRUM_LINK_PRIVILEGED_TARGET_DROPPED error_id=sender-spelling-mismatch "
        "message_type=625 origin=10 generation=1\n"}},
      {753, "mod bob", LinkedOutcome::NotExecuted, {}},
      {610, "mallory bob", LinkedOutcome::Dropped,
       {"KESTRUM_SERVER_LINK_COMMAND_DISCARDED error_id=unknown-sender\n"}},
      // Nothing after the sender's name: no command to run.
      {610, "mod ", LinkedOutcome::NotExecuted, {}},
      {8124, "mod", LinkedOutcome::NotExecuted, {}},
      // A rest that does not read is the command's to answer, as from a client.
      {606, "mod bob", LinkedOutcome::Executed, {}},
      {611, "mod \"\"", LinkedOutcome::Executed, {}},
      {622, "mod \"\" spam", LinkedOutcome::Executed, {}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.payload);
    testing::CapturedLines captured;
    EXPECT_EQ(linked(c.type, c.payload), c.outcome);
    EXPECT_EQ(captured.lines, c.lines);
  }
}

} // namespace
} // namespace kestrum
