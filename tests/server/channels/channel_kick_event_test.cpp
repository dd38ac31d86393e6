/*
 * The tests first check the kick rule as a plain function of levels and operator rights, then send
 * whole kick events through a channel bench. The fixture fills "#Room" with two Moderators, a User
 * operator, one user on two terminals and a plain watcher, and drains the frames their joins
 * caused. A kick then shows on two paths: the reply that kick() returns for the actor, and the
 * frames the channel delivers, read per session with received(). Refusals use the first path; a
 * successful kick leaves it empty and uses the second.
 */
#include "channels/channel_kick_event.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

TEST(KickPermission, LowerRanksGoAndUsersKickOnlyPlainUsers) {
  struct PermissionCase {
    std::uint64_t actor;
    std::uint64_t target;
    bool target_operator;
    bool permitted;
  };
  // A lower target level is enough by itself: 2 against 1 passes even when the target is an
  // operator. At equal levels only 1 against 1 without rights passes, while 2 against 2 and 0
  // against 0 fail.
  const std::vector<PermissionCase> cases = {
      {2, 1, true, true},   // a Moderator kicks a User, operator or not
      {2, 2, false, false}, // but not another Moderator
      {3, 2, true, true},
      {1, 1, false, true},  // a User operator kicks a User without rights
      {1, 1, true, false},  // but not one with rights
      {1, 0, true, true},   // a Leech always goes
      {1, 2, true, false},  // a Moderator has operator rights
      {0, 0, false, false}, // a Leech is no User
  };
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.actor << " kicks " << c.target);
    EXPECT_EQ(kick_permitted(c.actor, c.target, c.target_operator), c.permitted);
  }
}

class ChannelKickEventTest : public ::testing::Test {
protected:
  ChannelKickEventTest() {
    mod = b.user("mod", UserLevel::Moderator);
    mod2 = b.user("mod2", UserLevel::Moderator);
    chanop = b.user("chanop", UserLevel::User);
    bob = b.user("bob", UserLevel::User, 0, "198.51.100.7", test_account(7));
    // Same nick, address and account as bob, so one user sits in the channel on two terminals and
    // a kick by nick has to find both.
    bob2 = b.user("bob", UserLevel::User, 0, "198.51.100.7", test_account(7));
    watcher = b.user("watcher", UserLevel::User);
    outsider = b.user("outsider", UserLevel::User);
    quiet = b.user("quiet", UserLevel::User, protocol::kUserModeError);
    // The outsider and quiet stay out on purpose: the outsider is online without being a member.
    for (SessionHandle* who : {&mod, &mod2, &chanop, &bob, &bob2, &watcher}) {
      b.join(*who, "#Room");
    }
    // Reads off whatever the joins sent, so later received() calls can be compared with the frames
    // of the kick alone.
    for (SessionHandle* who : {&mod, &mod2, &chanop, &bob, &bob2, &watcher}) {
      (void)b.received(*who);
    }
    // "#room" reaches the channel joined as "#Room", since names compare without case. EXPECT is
    // used because a constructor cannot hold an ASSERT.
    EXPECT_TRUE(b.channels->edit_operators(3, "#room", std::vector<OperatorEditTarget>{{"chanop"}},
                                           false, false));
  }

  // `note` names the channel a command was sent through; with it a refusal comes as a 403 notice
  // instead of a 404.
  std::optional<Frames> kick(const std::string& payload, const SessionHandle& who,
                             std::optional<std::string> note = std::nullopt) {
    return b.send(run_channel_kick_event, SessionEventKind::ChannelKick, 829, payload, who,
                  std::move(note));
  }

  ChannelCommandBench b;
  SessionHandle mod, mod2, chanop, bob, bob2, watcher, outsider, quiet;
};

TEST_F(ChannelKickEventTest, RefusalsNameWhatIsWrong) {
  const struct {
    std::string payload;
    SessionHandle* who;
    std::optional<std::string> note;
    // Empty means silence: quiet's error mode drops the 404, though the same mistake with a note
    // is still told as a 403, and the byte \xff gets no reply even for mod.
    Frames answer;
  } cases[] = {
      {"#none bob", &mod, std::nullopt, {{404, "no such channel"}}},
      {"#room nobody", &mod, std::nullopt, {{404, "No such user"}}},
      {"#room outsider", &mod, std::nullopt, {{404, "No such user"}}},
      {"#room mod2", &mod, std::nullopt, {{404, "permission denied"}}},
      {"#room bob", &watcher, std::nullopt, {{404, "permission denied"}}},
      {"#room mod", &chanop, std::nullopt, {{404, "permission denied"}}},
      {"#room", &mod, std::nullopt, {{404, "wrong number of arguments"}}},
      {"#room", &quiet, std::nullopt, {}},
      {"#room", &quiet, "#Room", {{403, "#Room Server wrong number of arguments"}}},
      {"#room \xff", &mod, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(kick(c.payload, *c.who, c.note), c.answer);
    // Checked after each row, so a refusal that still removed bob is reported with its own
    // payload.
    EXPECT_TRUE(*b.channels->has_member_named("#room", "bob"));
  }
  EXPECT_TRUE(*b.channels->has_member_named("#room", "bob"));
  EXPECT_TRUE(b.received(bob).empty());
}

TEST_F(ChannelKickEventTest, EveryTerminalOfTheTargetLeavesAndTheOthersAreTold) {
  // The words after the nick, "spamming links", become the reason.
  EXPECT_EQ(kick("#room bob spamming links", chanop), Frames{});
  EXPECT_FALSE(*b.channels->has_member_named("#room", "bob"));
  // Each terminal reads why before it leaves.
  const Frames kicked{{403, "#Room Server chanop kicked bob out of channel #Room: spamming links"},
                      {401, "#Room"}};
  EXPECT_EQ(b.received(bob), kicked);
  EXPECT_EQ(b.received(bob2), kicked);
  const Frames told = b.received(watcher);
  // Two terminals left, yet the watcher gets one notice and a single 407. The size must hold
  // before told[1] is read.
  ASSERT_EQ(told.size(), 2U);
  EXPECT_EQ(told[0], (DecodedFrame{403, "#Room Server chanop kicked bob out of channel #Room: spamming links"}));
  EXPECT_EQ(told[1].type, 407);
  EXPECT_EQ(b.received(chanop).size(), 2U);
}

TEST_F(ChannelKickEventTest, NobodyOutranksThemselves) {
  // The rule compares the actor with itself: an operator's own level and rights always
  // stop a kick of its own nick.
  EXPECT_EQ(kick("#room chanop", chanop), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(kick("#room mod", mod), (Frames{{404, "permission denied"}}));
  EXPECT_TRUE(*b.channels->has_member_named("#room", "chanop"));
}

TEST_F(ChannelKickEventTest, ACloakedActorIsAnOperatorToUsers) {
  ASSERT_EQ(b.sessions.reg().set_cloak_state(mod, CloakRequest::On).kind,
            CloakOutcome::Kind::Changed);
  EXPECT_EQ(kick("#room bob", mod), Frames{});
  // The text depends on the reader: a User sees "Operator", while mod2 below sees the nick.
  // Without a reason the line ends in ": ".
  EXPECT_EQ(b.received(watcher).front(),
            (DecodedFrame{403, "#Room Server Operator kicked bob out of channel #Room: "}));
  EXPECT_EQ(b.received(mod2).front(),
            (DecodedFrame{403, "#Room Server mod kicked bob out of channel #Room: "}));
}

} // namespace
} // namespace kestrum
