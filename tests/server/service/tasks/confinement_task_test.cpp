// Force-enter confinement passes over a channel bench: who is put back, who never is,
// and the back-off of refused entries.

#include "service/tasks/confinement_task.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/share_settle_records.hpp"
#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace confinement_task_test {
namespace {

class ConfinementPassTest : public ::testing::Test {
protected:
  // The moderator's join brings the channel into being, which matters because a pass does not
  // create one. The default rule runs from User to User, so the moderator is outside it.
  ConfinementPassTest() {
    mod = b.user("mod", UserLevel::Moderator);
    b.join(mod, "#Jail");
    // The aliasing constructor with an empty owner gives a pointer that does not own the runtime.
    // The bench must therefore outlive `inputs`, and it does, being declared first and destroyed
    // last.
    inputs.runtime = std::shared_ptr<const SessionRuntime>(std::shared_ptr<void>(), &b.runtime);
    inputs.monotonic = [this] { return now; };
    confine({ForceEnterRule{"#Jail", {ForceEnterLevel::User, ForceEnterLevel::User}}});
  }

  // Each call replaces the settings as a whole, so rules from an earlier call do not linger.
  void confine(std::vector<ForceEnterRule> rules, bool enabled = true, bool confinement = true) {
    ForceEnterSettings settings;
    settings.enabled = enabled;
    settings.confinement_enabled = confinement;
    settings.rules = std::move(rules);
    b.runtime.force_enter.store(settings);
  }
  void pass() {
    testing::run_coro(b.io, [this] { return confine_force_enter_sessions(inputs); });
  }
  // A failed membership query reads as "not in the channel".
  bool in(const std::string& channel, const SessionHandle& who) {
    return b.channels->is_member_session(channel, who).value_or(false);
  }

  testing::ChannelCommandBench b;
  SessionHandle mod;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  ConfinementTaskInputs inputs;
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(ConfinementPassTest, NamedLevelsAreEnteredAndOthersNever) {
  const SessionHandle user = b.user("user", UserLevel::User);
  const SessionHandle leech = b.user("leech", UserLevel::Leech);
  const SessionHandle elite = b.user("elite", UserLevel::Elite);
  const SessionHandle console = b.user("console", UserLevel::Console);
  const SessionHandle newcomer = b.user("newcomer", UserLevel::User);
  // The newcomer has a level the rule names; being among the tracked sessions is what makes the
  // pass leave it alone.
  b.runtime.tracked_sessions->sessions.insert(newcomer);
  // A rule names a range with both ends included: User to Elite takes in those two levels and
  // leaves out Leech below and Console above.
  confine({ForceEnterRule{"#Jail", {ForceEnterLevel::User, ForceEnterLevel::Elite}},
           ForceEnterRule{"#Jail2", {ForceEnterLevel::Leech, ForceEnterLevel::User}}});
  pass();
  EXPECT_TRUE(in("#jail", user));
  EXPECT_TRUE(in("#jail", elite));
  EXPECT_FALSE(in("#jail", leech));
  EXPECT_FALSE(in("#jail", console));
  EXPECT_FALSE(in("#jail", newcomer));
  // The rule of a channel nobody created does not create it.
  EXPECT_FALSE(b.channels->member_handles("#Jail2")->has_value());
  // Neither a skipped session nor a rule without a channel counts as a refusal.
  EXPECT_TRUE(inputs.backoff->until.empty());
}

TEST_F(ConfinementPassTest, NothingWhileSwitchedOffOrWithoutRules) {
  const SessionHandle user = b.user("user", UserLevel::User);
  // Confinement is off while the feature is on, then the reverse, then both are on without rules.
  // One check at the end covers all three, since nothing here would take the user out again.
  confine({ForceEnterRule{"#Jail", {ForceEnterLevel::User}}}, true, false);
  pass();
  confine({ForceEnterRule{"#Jail", {ForceEnterLevel::User}}}, false, true);
  pass();
  confine({});
  pass();
  EXPECT_FALSE(in("#jail", user));
}

TEST_F(ConfinementPassTest, ARefusedEntryWaitsThirtySecondsAndAGoneSessionForgetsIt) {
  // The moderator already fills the single place, so the user's entry is refused.
  ASSERT_TRUE(b.channels->set_member_limit("#jail", 1));
  const SessionHandle user = b.user("user", UserLevel::User);
  pass();
  EXPECT_FALSE(in("#jail", user));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("join-refused origin=Confinement reason="), std::string::npos)
      << lines[0];

  now += std::chrono::seconds(29);
  pass();
  EXPECT_EQ(lines.size(), 1U) << "no second attempt within the back-off";

  // That makes exactly 30 seconds since the refusal: the wait is over at the limit itself, not
  // after it.
  now += std::chrono::seconds(1);
  pass();
  EXPECT_EQ(lines.size(), 2U);
  // The second refusal renews the session's entry instead of adding another.
  EXPECT_EQ(inputs.backoff->until.size(), 1U);

  // A closing session is dropped from the back-off on the next pass, with the clock unchanged, so
  // the entry did not simply run out.
  SessionRegistryTestAccess::mark_closing(b.sessions.reg(), user);
  pass();
  EXPECT_TRUE(inputs.backoff->until.empty());
}

TEST_F(ConfinementPassTest, AUserWhoPartsIsBackAtTheNextPass) {
  const SessionHandle user = b.user("user", UserLevel::User);
  pass();
  ASSERT_TRUE(in("#jail", user));
  // Leaving is not a refusal and starts no back-off: the clock stands still, and the next pass
  // puts the user back at once.
  ASSERT_TRUE(b.channels->leave_channel(ChannelPartRequest{user, "#jail", {}}).has_value());
  ASSERT_FALSE(in("#jail", user));
  pass();
  EXPECT_TRUE(in("#jail", user));
}

} // namespace
} // namespace confinement_task_test
} // namespace kestrum
