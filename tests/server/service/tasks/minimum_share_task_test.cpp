// The minimum-share sweep: the decision table, and passes over stored settings that
// disconnect or demote offenders, tell them why and tell the operators.

#include "service/tasks/minimum_share_task.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/login_auth.hpp"
#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "registry/session_outbox.hpp"
#include "runtime/session_runtime.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/outbox_logins.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {
namespace minimum_share_task_test {
namespace {

using testing::DecodedFrame;
using Messages = std::vector<std::vector<DecodedFrame>>;
using Combination = MinShareCombination;

constexpr std::uint64_t kMiB = 1048576;

// A verdict holds the rule, whether the file limit is the reason, and the limit that was missed;
// an empty one means no rule applies. Limits are inclusive: with a limit of 10, 3 files disconnect
// and exactly 10 pass. With 3 files and 2048 MiB against limits of 10 files and 1024 MiB, "and"
// lets the user stay while "or" disconnects for the files. With 30 files and 5 bytes, "or" names
// the byte limit instead.
TEST(MinimumShareVerdict, DecisionTable) {
  struct Case {
    // An absent limit is not checked at all, which is different from a limit of zero stored as a
    // number.
    std::optional<std::uint64_t> ban_files, ban_bytes, leech_files, leech_bytes;
    Combination ban_combination, leech_combination;
    std::uint64_t files, bytes;
    MinShareVerdict verdict;
  };
  using R = MinShareRule;
  const std::optional<std::uint64_t> none;
  const Case cases[] = {
      {10, none, none, none, Combination::Or, Combination::Or, 3, 0, {R::Disconnect, true, 10}},
      {10, none, none, none, Combination::Or, Combination::Or, 10, 0, {}},
      // Both limits: "and" needs both undershot, "or" either.
      {10, 1024 * kMiB, none, none, Combination::And, Combination::Or, 3, 2048 * kMiB, {}},
      {10,
       1024 * kMiB,
       none,
       none,
       Combination::Or,
       Combination::Or,
       3,
       2048 * kMiB,
       {R::Disconnect, true, 10}},
      {10,
       1024 * kMiB,
       none,
       none,
       Combination::Or,
       Combination::Or,
       30,
       5,
       {R::Disconnect, false, 1024 * kMiB}},
      // The disconnect rule first; the leech rule only when it does not apply.
      {2, none, 10, none, Combination::Or, Combination::Or, 1, 0, {R::Disconnect, true, 2}},
      {2, none, 10, none, Combination::Or, Combination::Or, 5, 0, {R::Leech, true, 10}},
      {none,
       none,
       none,
       2 * kMiB,
       Combination::Or,
       Combination::Or,
       0,
       1572864,
       {R::Leech, false, 2 * kMiB}},
      {none, none, none, none, Combination::Or, Combination::Or, 0, 0, {}},
  };
  for (const Case& c : cases) {
    OpenNapRuntimeSettings settings;
    settings.min_share_ban_files = c.ban_files;
    settings.min_share_ban_bytes = c.ban_bytes;
    settings.min_share_leech_files = c.leech_files;
    settings.min_share_leech_bytes = c.leech_bytes;
    settings.min_share_ban_combination = c.ban_combination;
    settings.min_share_leech_combination = c.leech_combination;
    const MinShareVerdict verdict = min_share_verdict(settings, c.files, c.bytes);
    // The figures are printed with each failure because the loop sets no trace; they are what
    // tells one row from another.
    EXPECT_EQ(verdict.rule, c.verdict.rule) << c.files << " " << c.bytes;
    EXPECT_EQ(verdict.files_reason, c.verdict.files_reason) << c.files << " " << c.bytes;
    EXPECT_EQ(verdict.required, c.verdict.required) << c.files << " " << c.bytes;
  }
}

constexpr std::uint64_t kLoginAt = 1'700'000'000; // the harness clock at every login

// The sweep inputs point into this object: the pool by address, the clock and the totals through
// captured this. It must therefore stay where it was built and outlive every sweep.
struct SweepRoom {
  testing::AccountDatabase store;
  RegistryHarness harness;
  testing::OutboxLogins logins{harness};
  std::shared_ptr<SessionRuntime> runtime = std::make_shared<SessionRuntime>();
  boost::asio::io_context io;
  BlockingPool pool{2};
  // Files first, then bytes, per session. A session without an entry has totals that cannot be
  // read, which is not the same as sharing nothing.
  std::map<SessionHandle, std::pair<std::uint64_t, std::uint64_t>> shares;
  // One second past the 180-second grace period, so users logged in by the harness are candidates
  // unless a test moves the time back.
  std::int64_t now = kLoginAt + 181;
  MinimumShareTaskInputs inputs;
  SessionHandle operator_terminal;

  SweepRoom() {
    // Creates the stored settings before any test changes them: settings() is an UPDATE and would
    // silently change nothing if the row were not there.
    EXPECT_TRUE(load_or_initialize_open_nap_settings(store.database(), "hub.example").has_value());
    runtime->registry = harness.registry;
    runtime->max_payload = 2048;
    runtime->language = ProtocolLanguage::English;
    runtime->server_name = "hub";
    testing::install_login_authority(*runtime, pool, store.database());
    inputs.runtime = runtime;
    inputs.database = store.database();
    inputs.pool = &pool;
    // Reads the member at each call, so a test can move the time between sweeps without rebuilding
    // the inputs.
    inputs.clock = [this] { return now; };
    inputs.totals = [this](SessionHandle handle) {
      const auto found = shares.find(handle);
      return found == shares.end() ? std::nullopt : std::optional(found->second);
    };
    // Receives the notices meant for operators. It has no entry in shares, so the sweep finds no
    // totals for it.
    operator_terminal = logins.login({.name = "op", .level = UserLevel::Admin});
  }

  // Sets stored runtime settings, e.g. "'$.minShareBanFiles', 10".
  void settings(const std::string& paths) {
    store.exec("UPDATE app_settings SET json_value = json_set(json_value, " + paths +
               ") WHERE section = 'open_nap_runtime'");
  }

  // Returns how many users were acted on, whether disconnected or demoted; two terminals of one
  // user count once.
  std::uint64_t sweep() {
    return testing::run_coro(io, [this] { return sweep_minimum_share_once(inputs); });
  }
};

TEST(MinimumShareSweep, TooFewFilesDisconnectsWithTextsTwentyTwoAndThreeNineteen) {
  SweepRoom room;
  room.settings("'$.minShareBanFiles', 10");
  const SessionHandle first = room.logins.login({.name = "bob", .account = test_account(2)});
  const SessionHandle second = room.logins.login({.name = "bob", .account = test_account(2)});
  // Only the first of bob's two terminals has totals, yet both must be told and closed, because
  // the rule applies to the user and not to a single session.
  room.shares[first] = {3, 0};
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_EQ(room.sweep(), 1U);
  // The reason is each terminal's final notice: the session writes it, then ends as
  // killed. A raised close signal would end it before the reason was written.
  using Kind = OutboxMessage::Kind;
  const std::vector<std::pair<Kind, std::vector<DecodedFrame>>> told{
      {Kind::FinalNotice, {{404, "Not enough shared files (need 10, you have 3)."}}}};
  EXPECT_EQ(room.logins.kinded_messages(first), told);
  EXPECT_EQ(room.logins.kinded_messages(second), told);
  // One notice for the user, not one per terminal.
  EXPECT_EQ(room.logins.messages(room.operator_terminal),
            (Messages{{{404, "hub disconnected bob for minimum share (3 files)"}}}));
  for (const SessionHandle& handle : {first, second}) {
    // The close is already on record although the signal is not raised, so the session still gets
    // to write its final notice.
    EXPECT_NE(room.harness.reg().read_close_request(handle).kind, CloseRequestKind::None);
    EXPECT_FALSE(room.harness.controls.at(handle).is_raised());
  }
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_MIN_SHARE_SWEEP removed=1\n"});
}

TEST(MinimumShareSweep, ATerminalWhoseOutboxIsFullIsClosedAtOnce) {
  SweepRoom room;
  room.settings("'$.minShareBanFiles', 10");
  const SessionHandle full =
      room.logins.login({.name = "dave", .account = test_account(3)}, true, /*byte_limit=*/256);
  room.shares[full] = {0, 0};
  // A client that reads nothing: its outbox holds a whole budget of chat already.
  OutboxMessage backlog;
  // At least 240 of the 256 bytes are taken, which leaves 16 at most, while the reason to be sent
  // is 46 characters long.
  backlog.frames.push_back(*protocol::encode_error_message(std::string(240, 'x'), 8192));
  ASSERT_EQ(try_send_within_byte_budget(room.harness.reg().snapshot_by_session(full)->outbox,
                                        std::move(backlog))
                .status,
            OutboxSendStatus::Sent);
  EXPECT_EQ(room.sweep(), 1U);
  EXPECT_EQ(room.logins.messages(full).size(), 1U) << "only the backlog";
  EXPECT_NE(room.harness.reg().read_close_request(full).kind, CloseRequestKind::None);
  // The opposite of the previous test: no final notice could be queued that would end the session
  // after writing, so the signal has to end it.
  EXPECT_TRUE(room.harness.controls.at(full).is_raised());
}

TEST(MinimumShareSweep, TheLeechRuleDemotesOnceAndTellsAgain) {
  SweepRoom room;
  room.settings("'$.minShareLeechBytes', 2097152");
  const SessionHandle carol = room.logins.login({.name = "carol"});
  // 1572864 bytes are 1.5 MiB, below the limit of 2 MiB. The text below shows them as 1 MB because
  // the amount is cut to whole units. The 50 files play no part, as no file limit is set.
  room.shares[carol] = {50, 1572864};

  EXPECT_EQ(room.sweep(), 1U);
  const Messages told{{{404, "Not enough shared data (need 2 MB, you have 1 MB)."}}};
  // Reading takes the messages out of the outbox, so the comparison after the second sweep sees
  // only what that sweep sent.
  EXPECT_EQ(room.logins.messages(carol), told);
  EXPECT_EQ(room.harness.reg().snapshot_by_session(carol)->identity.level, UserLevel::Leech);
  EXPECT_EQ(room.logins.messages(room.operator_terminal),
            (Messages{{{404, "hub set carol to level 0 (Leech)"}}}));
  EXPECT_FALSE(room.harness.controls.at(carol).is_raised());

  // Still a candidate as a Leech: told again, no second level notice.
  EXPECT_EQ(room.sweep(), 1U);
  EXPECT_EQ(room.logins.messages(carol), told);
  // The level is already Leech, so the second sweep has no change to announce to the operators,
  // although it still counts the user.
  EXPECT_TRUE(room.logins.messages(room.operator_terminal).empty());
}

// Three users share nothing and differ only in what spares them: pal is a friend, busy is in the
// tracked sessions, and fresh has nothing but the grace period. Every expected count is therefore
// about fresh alone.
TEST(MinimumShareSweep, GraceSettlingAndFriendsAreLeftAlone) {
  SweepRoom room;
  room.settings("'$.minShareBanFiles', 10");
  room.store.add_account(4, "pal");
  const SessionHandle pal = room.logins.login({.name = "pal"});
  const SessionHandle busy = room.logins.login({.name = "busy"});
  const SessionHandle fresh = room.logins.login({.name = "fresh"});
  // Membership in this set is what marks the session as still settling; its totals of zero must
  // not be held against it yet.
  room.runtime->tracked_sessions->sessions.insert(busy);
  for (const SessionHandle& handle : {pal, busy, fresh}) {
    room.shares[handle] = {0, 0};
  }
  const AccountId pal_account = testing::account(4);
  const auto made_friend = testing::run_coro(room.io, [&] {
    return room.runtime->login_authority->set_friend_account(pal_account, true);
  });
  ASSERT_TRUE(made_friend.has_value());

  // Exactly the grace period: not yet a candidate.
  room.now = kLoginAt + 180;
  // A session must be older than 180 seconds, not merely that old, so the count is 0 here and can
  // be 1 one second later.
  EXPECT_EQ(room.sweep(), 0U);
  room.now = kLoginAt + 181;
  room.shares.erase(fresh); // totals that cannot be read skip the user
  EXPECT_EQ(room.sweep(), 0U);
  // Only the totals change between this sweep and the one before, so the missing totals were what
  // had spared the user.
  room.shares[fresh] = {0, 0};
  EXPECT_EQ(room.sweep(), 1U);
  for (const SessionHandle& spared : {pal, busy}) {
    EXPECT_EQ(room.harness.reg().read_close_request(spared).kind, CloseRequestKind::None);
    EXPECT_TRUE(room.logins.messages(spared).empty());
  }
  EXPECT_NE(room.harness.reg().read_close_request(fresh).kind, CloseRequestKind::None);
}

TEST(MinimumShareSweep, NoLimitNothingDone) {
  SweepRoom room;
  const SessionHandle idle = room.logins.login({.name = "idle"});
  room.shares[idle] = {0, 0};
  // The time is past the grace period and the totals are zero, so the absence of any limit in the
  // freshly initialised settings is the only thing that spares this user.
  EXPECT_EQ(room.sweep(), 0U);
  EXPECT_TRUE(room.logins.messages(idle).empty());
}

} // namespace
} // namespace minimum_share_task_test
} // namespace kestrum
