/*
 * Puts users into channels through auto_join_channel and confinement_rejoin and checks the
 * membership, the frames queued to the users and the diagnostic lines. The origin of a join
 * decides whether a refusal is also logged and whether a missing "#" may be added to the name. A
 * rejoin depends on the stored force-enter settings instead. Reading a user's frames empties that
 * queue, so each check sees only what came since the last one.
 */
#include "channels/auto_join_channel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/share_settle_records.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

// Both channels exist before a test starts, with mod as their one member and the spelling given
// here as their display name. The tests mostly ask for them in lower case, which the registry
// treats as the same channel.
class ServerInitiatedJoinTest : public ::testing::Test {
protected:
  ServerInitiatedJoinTest() {
    mod = b.user("mod", UserLevel::Moderator);
    user = b.user("user", UserLevel::User);
    b.join(mod, "#Room");
    b.join(mod, "#Jail");
    (void)b.received(mod);
  }

  AutoJoinOutcome auto_join(const std::string& channel, const SessionHandle& who,
                            JoinOrigin origin) {
    return testing::run_coro(
        b.io, [&] { return auto_join_channel(b.runtime, AutoJoinRequest{channel, who, origin}); });
  }
  void rejoin(const std::string& channel, const SessionHandle& who) {
    testing::run_coro(b.io, [&] { return confinement_rejoin(b.runtime, channel, who); });
  }
  // A channel that does not exist counts as not joined, which the check for "blues" below relies
  // on.
  bool in(const std::string& channel, const SessionHandle& who) {
    return *b.channels->is_member_session(channel, who);
  }

  ChannelCommandBench b;
  SessionHandle mod, user;
  std::vector<std::string> lines;
  // Declared after the vector it writes to, so it is destroyed first and its callback never meets
  // a dead vector.
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(ServerInitiatedJoinTest, RefusalsAreToldAndLoggedForTheServersOwnJoinsOnly) {
  // The moderator already takes the only place, so the next join finds the channel full.
  ASSERT_TRUE(b.channels->set_member_limit("#room", 1));
  EXPECT_EQ(auto_join("#room", user, JoinOrigin::Client), AutoJoinOutcome::NotJoined);
  EXPECT_EQ(b.received(user), (Frames{{404, "Channel is full"}}));
  EXPECT_TRUE(lines.empty());

  // The line feed makes the name invalid. This refusal is told to the user in one frame and also
  // logged, and the line gives the origin and the reason but not the name.
  EXPECT_EQ(auto_join("bad\nname", user, JoinOrigin::ForceEnter), AutoJoinOutcome::NotJoined);
  EXPECT_EQ(b.received(user).size(), 1U);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KESTRUM_FORCE_ENTER_SKIPPED user=user ip=198.51.100.7 join-refused "
                       "origin=ForceEnter reason=InvalidChannel\n"}));

  EXPECT_EQ(auto_join("#jail", user, JoinOrigin::Client), AutoJoinOutcome::Joined);
  EXPECT_TRUE(in("#jail", user));
  const Frames joined = b.received(user);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.front(), (DecodedFrame{405, "#Jail"}));
  EXPECT_EQ(b.received(mod), (Frames{{406, "#Jail user 0 0"}}));
}

// A keyword join completes a new channel's name with "#" as the user's own join would;
// the server's force-enter and confinement joins take the rule's name as it is.
TEST_F(ServerInitiatedJoinTest, OnlyAKeywordJoinCompletesTheChannelName) {
  struct Case {
    bool prepend;
    std::string channel;
    JoinOrigin origin;
    std::string joined;
  };
  // The last two rows have the setting on and still keep the bare name, so there it is the origin
  // that prevents the prefix.
  const std::vector<Case> cases{
      {true, "blues", JoinOrigin::Client, "#blues"},
      {true, "#jazz", JoinOrigin::Client, "#jazz"},
      {false, "folk", JoinOrigin::Client, "folk"},
      {true, "lobby", JoinOrigin::ForceEnter, "lobby"},
      {true, "cell", JoinOrigin::Confinement, "cell"},
  };
  // None of these channels exists yet, so every join in the loop has to be allowed to create its
  // channel.
  b.database.exec("UPDATE channel_runtime_policy SET allow_dynamic_create = 1, revision = revision + 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    b.runtime.prepend_channel_hash->store(c.prepend);
    EXPECT_EQ(auto_join(c.channel, user, c.origin), AutoJoinOutcome::Joined);
    EXPECT_TRUE(in(c.joined, user));
    const Frames joined = b.received(user);
    ASSERT_FALSE(joined.empty());
    EXPECT_EQ(joined.front(), (DecodedFrame{405, c.joined}));
  }
  EXPECT_FALSE(in("blues", user));
  EXPECT_TRUE(lines.empty());
}

TEST_F(ServerInitiatedJoinTest, ConfinementTakesBackOnlyWhomItsRuleNames) {
  const SessionHandle console = b.user("console", UserLevel::Console);
  const SessionHandle newcomer = b.user("newcomer", UserLevel::User);
  ForceEnterSettings settings;
  settings.enabled = true;
  settings.confinement_enabled = true;
  // The one rule covers level User in a channel spelled "#Jail"; the calls below each miss one
  // condition before a call meets them all.
  settings.rules = {ForceEnterRule{"#Jail", {ForceEnterLevel::User}}};
  b.runtime.force_enter.store(settings);
  // The newcomer matches the rule by level and channel, but a session in this set is not taken
  // back.
  b.runtime.tracked_sessions->sessions.insert(newcomer);

  // The rule's name is compared exactly here: "#jail" brings nobody back, although the registry
  // finds the channel under either spelling.
  rejoin("#jail", user);
  EXPECT_FALSE(in("#jail", user));
  rejoin("#Jail", console);
  EXPECT_FALSE(in("#jail", console));
  rejoin("#Jail", newcomer);
  EXPECT_FALSE(in("#jail", newcomer));
  rejoin("#Jail", user);
  EXPECT_TRUE(in("#jail", user));
  // The part event of the executor takes a confined user straight back.
  const auto part = [](const SessionRuntime& runtime, HandlerSlotScope*, SessionEvent event) {
    // The lambda returns the awaitable without waiting for it, so a plain local would be gone
    // before the event runs; static keeps the object alive. Having no captures lets the lambda
    // convert to the function pointer that send takes.
    static const ConfinementNeighbours neighbours;
    return execute_channel_part_event(runtime, std::move(event), neighbours);
  };
  ASSERT_TRUE(b.send(part, SessionEventKind::ChannelPart, 401, "#Jail", user));
  EXPECT_TRUE(in("#jail", user));

  // The rule and the general switch stay as they were, so a user who matches the rule is now held
  // back by this switch alone.
  settings.confinement_enabled = false;
  b.runtime.force_enter.store(settings);
  const SessionHandle other = b.user("other", UserLevel::User);
  rejoin("#Jail", other);
  EXPECT_FALSE(in("#jail", other));
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace kestrum
