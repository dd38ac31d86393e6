/*
 * Runs the force-enter settle task against a scripted session and compares the ordered trace of
 * what it asked for with the expected one. A test sets the fake's deadline, script and answers,
 * run_settle drives the coroutine to its end, and the assertions read the trace and the diagnostic
 * lines it hands back. The fake moves its own clock, so waits of many seconds cost no real time.
 * The last two tests use a SessionRuntime instead: its registering window opens when
 * start_force_enter_settle returns a body, and closes once that body has run or is destroyed.
 */
#include "login/after_login/force_enter_settle.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "runtime/session_runtime.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using SettleTime = ForceEnterSettleSeams::Clock::time_point;

// A session under a clock the fake moves itself: sleeps and waits jump to their end. The
// share-activity waits answer from a script (each step may move the deadline first); an
// empty script lets the deadline come.
class ScriptedSettle final : public ForceEnterSettleSeams {
public:
  // One answer of wait_share_activity. The fields take effect in a fixed order: the deadline
  // moves, then the session may end, then the outcome decides whether the clock jumps.
  struct Step {
    ShareActivityWait outcome = ShareActivityWait::Deadline;
    std::optional<std::chrono::seconds> moved_deadline; // from now, before answering
    bool ends_session = false;
  };

  SettleTime clock{std::chrono::hours(1000)};
  std::optional<SettleTime> deadline;
  std::vector<std::string> deferred;
  bool active = true;
  // Reaches the task through snapshot() only while active is true, so ending the session also
  // takes the name and level away.
  std::optional<ForceEnterMember> member = ForceEnterMember{"ann", UserLevel::User};
  bool commit_handle = true;
  ShareCommitWait commit_answer;
  std::deque<Step> script;

  // Entries stand in call order, which is what the tests compare. "take" and "commit-wait 10"
  // occur as well, and a join that was not forced carries its origin, as in "join ann first
  // (Client)".
  std::vector<std::string> trace; // "commit", "join #c", "settled", "sleep <s>"

  SettleTime now() const override { return clock; }
  std::optional<SettleTime> settle_deadline() const override { return deadline; }
  std::vector<std::string> take_deferred_joins() override {
    // Taking the joins also removes the mark. wait_share_activity dereferences the deadline, so
    // the task must be done with its activity waits before it takes.
    deadline.reset();
    trace.emplace_back("take");
    return std::exchange(deferred, {});
  }
  bool session_active() const override { return active; }
  std::optional<ForceEnterMember> snapshot() const override { return active ? member : std::nullopt; }
  bool has_commit_handle() const override { return commit_handle; }
  bool share_settled() const override { return settled_; }
  void commit_share_count() override { trace.emplace_back("commit"); }
  void mark_share_settled() override {
    settled_ = true;
    trace.emplace_back("settled");
  }
  boost::asio::awaitable<void> sleep_until(SettleTime when) override {
    // The length is worked out before the clock moves; afterwards it would read 0.
    trace.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when - clock).count()));
    clock = std::max(clock, when);
    co_return;
  }
  boost::asio::awaitable<ShareActivityWait> wait_share_activity(SettleTime seen, SettleTime until) override {
    // The task has to pass the deadline as it stands now. One remembered from before a change
    // would differ and fail here.
    EXPECT_EQ(seen, *deadline);
    if (script.empty()) {
      clock = until;
      co_return ShareActivityWait::Deadline;
    }
    const Step step = script.front();
    script.pop_front();
    if (step.moved_deadline) {
      deadline = clock + *step.moved_deadline;
    }
    if (step.ends_session) {
      active = false;
    }
    // Only a wait that ran out uses up time. Changed and Ended answer at the present clock, so a
    // moved deadline counts from that same moment.
    if (step.outcome == ShareActivityWait::Deadline) {
      clock = until;
    }
    co_return step.outcome;
  }
  boost::asio::awaitable<ShareCommitWait> wait_share_commit(SettleTime bound) override {
    // The bound is recorded as a distance from now, and the clock stays put whatever the answer,
    // even for TimedOut.
    trace.push_back("commit-wait " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound - clock).count()));
    co_return commit_answer;
  }
  boost::asio::awaitable<void> join(std::string nick, std::string channel, JoinOrigin origin) override {
    trace.push_back("join " + nick + " " + channel +
                    (origin == JoinOrigin::ForceEnter ? "" : " (" + std::string(join_origin_name(origin)) + ")"));
    co_return;
  }

private:
  bool settled_ = false;
};

// Leech and User are forced into lobby and Moderator into staff, while no rule names Admin or
// Console. The 10 s settle time is the figure behind the deadlines and bounds in the traces.
ForceEnterSettings two_rules() {
  ForceEnterSettings settings;
  settings.enabled = true;
  settings.share_settle_secs = 10;
  settings.rules = {ForceEnterRule{"lobby", {ForceEnterLevel::Leech, ForceEnterLevel::User}},
                    ForceEnterRule{"staff", {ForceEnterLevel::Moderator}}};
  return settings;
}

struct SettleRun {
  std::vector<std::string> trace;
  std::vector<std::string> lines;
};

// The settings are a by-value parameter and the coroutine is run to its end inside this call, so
// the references the lambda captures stay valid. The sink lasts only for this run and drops the
// final line feed, so expected lines are written without it.
SettleRun run_settle(ScriptedSettle& seams, ForceEnterSettings settings = two_rules()) {
  SettleRun run;
  const ScopedDiagnosticSink sink([&run](std::string_view line) {
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    run.lines.emplace_back(line);
  });
  boost::asio::io_context io;
  testing::run_coro(io, [&] { return run_force_enter_settle(settings, seams); });
  run.trace = seams.trace;
  return run;
}

// No deadline means no mark: nothing is waited for or committed, yet the deferred list is still
// emptied and the session is still marked settled.
TEST(ForceEnterSettle, ASessionWhoseMarkIsGoneDropsItsDeferredJoinsAndJoinsNothing) {
  ScriptedSettle seams;
  seams.deferred = {"asked"};
  const SettleRun run = run_settle(seams);
  EXPECT_EQ(run.trace, (std::vector<std::string>{"take", "settled"}));
  EXPECT_TRUE(seams.deferred.empty());
  EXPECT_TRUE(run.lines.empty());
}

// With a deadline 1 s in the past the count is committed without any commit-wait, and the timeout
// is logged. The forced channel comes first, then the deferred ones in the order they were asked
// for.
TEST(ForceEnterSettle, AStaleMarkTimesOutCommitsAndJoinsForcedThenDeferredChannels) {
  ScriptedSettle seams;
  seams.deadline = seams.clock - 1s;
  seams.deferred = {"first", "second"};
  const SettleRun run = run_settle(seams);
  EXPECT_EQ(run.trace, (std::vector<std::string>{"commit", "take", "join ann lobby",
                                                 "join ann first (Client)", "join ann second (Client)", "settled"}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"KESTRUM_FORCE_ENTER_DEGRADED share-settle-timeout"}));
}

TEST(ForceEnterSettle, TheLevelPicksTheForcedChannelsAndTheConsoleGetsNone) {
  struct LevelCase {
    UserLevel level;
    bool enabled;
    std::vector<std::string> joins;
  };
  const std::vector<LevelCase> cases = {
      {UserLevel::Leech, true, {"join ann lobby", "join ann asked (Client)"}},
      {UserLevel::Moderator, true, {"join ann staff", "join ann asked (Client)"}},
      {UserLevel::Admin, true, {"join ann asked (Client)"}},          // in no rule
      {UserLevel::Console, true, {"join ann asked (Client)"}},        // never forced
      {UserLevel::User, false, {"join ann asked (Client)"}},          // force-enter off
  };
  for (const LevelCase& c : cases) {
    ScriptedSettle seams;
    seams.deadline = seams.clock - 1s;
    seams.commit_handle = false;
    seams.member->level = c.level;
    seams.deferred = {"asked"};
    ForceEnterSettings settings = two_rules();
    settings.enabled = c.enabled;
    const SettleRun run = run_settle(seams, settings);
    std::vector<std::string> joins;
    // Commits, takes and the settled mark are filtered out, as only the choice of channels and
    // their order matter here.
    for (const std::string& step : run.trace) {
      if (step.starts_with("join ")) {
        joins.push_back(step);
      }
    }
    EXPECT_EQ(joins, c.joins) << static_cast<int>(c.level);
  }
}

TEST(ForceEnterSettle, ChangesMoveTheDeadlineAndTheCountIsCommittedOnceTheyStop) {
  ScriptedSettle seams;
  seams.deadline = seams.clock + 10s;
  seams.script = {{ShareActivityWait::Changed, 10s, false}, {ShareActivityWait::Changed, 10s, false}};
  const SettleRun run = run_settle(seams);
  // Two changes, then the deadline: one commit, its wait bounded by one more settle time.
  EXPECT_EQ(run.trace, (std::vector<std::string>{"commit", "commit-wait 10", "take",
                                                 "join ann lobby", "settled"}));
  EXPECT_TRUE(run.lines.empty());
  EXPECT_TRUE(seams.script.empty());
}

// Neither a timeout nor a failed commit may keep the user out of the forced channel. The error id
// is logged only for the failure.
TEST(ForceEnterSettle, TheCommitWaitsOutcomeIsLoggedAndTheJoinsFollow) {
  struct CommitCase {
    ShareCommitWait answer;
    std::vector<std::string> lines;
  };
  const std::vector<CommitCase> cases = {
      {{ShareCommitWait::Kind::Committed, {}}, {}},
      {{ShareCommitWait::Kind::TimedOut, {}}, {"KESTRUM_FORCE_ENTER_DEGRADED share-settle-timeout"}},
      {{ShareCommitWait::Kind::Failed, "share-writer-closed"},
       {"KESTRUM_FORCE_ENTER_DEGRADED share-count-commit-failed error_id=share-writer-closed"}},
  };
  for (const CommitCase& c : cases) {
    ScriptedSettle seams;
    seams.deadline = seams.clock + 10s;
    seams.commit_answer = c.answer;
    const SettleRun run = run_settle(seams);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.trace.back(), "settled");
    EXPECT_NE(std::ranges::find(run.trace, "join ann lobby"), run.trace.end());
  }
}

// The mark is the deadline less the settle time: 25 - 10 = 15 s ahead, hence "sleep 15". The
// session ends during the activity wait that follows, so nothing is committed and "asked" is taken
// but not joined.
TEST(ForceEnterSettle, AMarkAheadOfTheClockIsSleptUntilAndALogoutMeanwhileJoinsNothing) {
  ScriptedSettle seams;
  seams.deadline = seams.clock + 25s; // the mark lies 15 s ahead
  seams.deferred = {"asked"};
  seams.script = {{ShareActivityWait::Ended, std::nullopt, true}};
  const SettleRun run = run_settle(seams);
  EXPECT_EQ(run.trace, (std::vector<std::string>{"sleep 15", "take", "settled"}));
}

// With nothing to commit through, reaching the deadline is a normal end: no commit, no commit-wait
// and no timeout line, unlike the stale mark.
TEST(ForceEnterSettle, WithoutACommitHandleTheDeadlineEndsTheWait) {
  ScriptedSettle seams;
  seams.deadline = seams.clock + 10s;
  seams.commit_handle = false;
  const SettleRun run = run_settle(seams);
  EXPECT_EQ(run.trace, (std::vector<std::string>{"take", "join ann lobby", "settled"}));
  EXPECT_TRUE(run.lines.empty());
}

bool registering(const SessionRuntime& runtime, const SessionHandle& session) {
  return tracked_session_contains(runtime, session);
}

// A body is returned only when force-enter is enabled, has rules and the level is not Console. The
// window and the deadline entry must exist as soon as the call returns, before the body has run.
TEST(ForceEnterSettle, TheRegisteringWindowOpensOnlyUnderForceEnterAndClosesWithItsTask) {
  const SessionHandle session{SessionId{}, 7};
  struct StartCase {
    bool enabled;
    bool rules;
    UserLevel level;
    bool starts;
  };
  const std::vector<StartCase> cases = {
      {true, true, UserLevel::User, true},
      {false, true, UserLevel::User, false},
      {true, false, UserLevel::User, false},
      {true, true, UserLevel::Console, false},
  };
  for (const StartCase& c : cases) {
    SessionRuntime runtime;
    ForceEnterSettings settings = two_rules();
    settings.enabled = c.enabled;
    if (!c.rules) {
      settings.rules.clear();
    }
    runtime.force_enter.store(settings);
    std::optional<SessionTaskBody> body =
        start_force_enter_settle(runtime, session, c.level, nullptr, nullptr);
    EXPECT_EQ(body.has_value(), c.starts);
    EXPECT_EQ(registering(runtime, session), c.starts);
    if (c.starts) {
      // The lock ends with this block, so it is not held when the body is destroyed below.
      const std::lock_guard lock(runtime.settle_deadlines->mutex);
      EXPECT_TRUE(runtime.settle_deadlines->entries.contains(session));
    }
    body.reset(); // a task that never ran leaves nothing behind
    EXPECT_FALSE(registering(runtime, session));
  }
}

TEST(ForceEnterSettle, TheServerTaskTakesTheDeferredJoinsAndEndsTheWindow) {
  const SessionHandle session{SessionId{}, 7};
  SessionRuntime runtime; // no registry: the session counts as gone
  runtime.force_enter.store(two_rules());
  std::optional<SessionTaskBody> body =
      start_force_enter_settle(runtime, session, UserLevel::User, nullptr, nullptr);
  ASSERT_TRUE(body);
  {
    // Filled in after the window has opened and before the body runs, as a join deferred in
    // between would be. The inner scope releases the mutex before the task needs the list.
    const std::lock_guard lock(runtime.deferred_autojoins->mutex);
    runtime.deferred_autojoins->entries[session] = {"asked"};
  }
  boost::asio::io_context io;
  testing::run_coro(io, [&] { return (*body)(runtime, session); });
  EXPECT_FALSE(registering(runtime, session));
  const std::lock_guard lock(runtime.deferred_autojoins->mutex);
  EXPECT_FALSE(runtime.deferred_autojoins->entries.contains(session));
}

} // namespace
} // namespace kestrum
