/*
 * Checks the snapshot a server takes of its own state for a newly linked peer, and the job that
 * retries that snapshot and adds optional maps to it. A fixture holds a real database, session
 * registry, user directory, channel registry and block list, and hands them to the sink as
 * handles; only the share catalogue is scripted. That script is also the way into a running
 * capture: its totals read calls a hook in which a test changes another source, which the capture
 * must then notice. Tests arrange the fixture first and capture afterwards, since a sink is built
 * from the settings and handles of that moment.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "links/link_event_sinks.hpp"
#include "server/links/store/linked_server_fixture.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/session_registry_fixture.hpp"
#include "server/support/set_once_cells.hpp"
#include "shares/blocklist/filename_block_list.hpp"

namespace kestrum {
namespace initial_sync_capture_test {
namespace {

using testing::blob_literal;
using testing::test_id;

// The share catalogue as the capture sees it: a word the test sets (or a sequence of
// words, one per read) and totals whose read runs `during_totals` first, which is where
// a test changes something in the middle of a capture.
class ScriptedShares final : public LinkShareSource {
public:
  // Mutable because the const epoch() uses the words up. The cases below show how they are read:
  // an unchanged 2 passes, an odd 3 means a change is in flight, and 2 followed by 4 means one was
  // committed between the reads.
  mutable std::vector<std::uint64_t> epochs{2};
  std::optional<ShareVisibleTotals> figures = ShareVisibleTotals{7, 7000};
  std::function<void()> during_totals;

  std::uint64_t epoch() const override {
    const std::uint64_t word = epochs.front();
    // The last word is kept and repeats for every later read, so a single word stands for a
    // catalogue that does not change. The word is copied before the erase, which moves the others
    // down.
    if (epochs.size() > 1) {
      epochs.erase(epochs.begin());
    }
    return word;
  }
  std::optional<ShareVisibleTotals> totals() const override {
    // The hook runs before the figures are returned, so its change falls inside the capture, after
    // the first revision reads and before the second.
    if (during_totals) {
      during_totals();
    }
    return figures;
  }
};

struct CaptureFixture : testing::LinkedServerDatabase {
  RegistryHarness users;
  // The directory shares the registry's lifecycle mutex, so users has to be declared, and thus
  // built, before it.
  std::shared_ptr<NetworkUserDirectory> directory =
      std::make_shared<NetworkUserDirectory>(users.registry->lifecycle_mutex());
  std::shared_ptr<ChannelRegistry> channels = std::make_shared<ChannelRegistry>();
  std::shared_ptr<ScriptedShares> shares = std::make_shared<ScriptedShares>();
  // Built from the base class's database, which exists before any member does. Replacing the rules
  // needs the list's current revision, taken from its own snapshot.
  std::shared_ptr<const FilenameBlockList> blocks = [this] {
    auto list = std::make_shared<FilenameBlockList>(FilenameBlockList::empty(db.database()));
    EXPECT_TRUE(list->replace_rules(list->snapshot()->revision, {"bad.mp3"}).has_value());
    return list;
  }();
  std::shared_ptr<std::atomic<std::uint64_t>> capacity =
      std::make_shared<std::atomic<std::uint64_t>>(100);
  LinkRuntimeSettings link_settings{};

  LinkSinkHandles handles() {
    // Each call fills a fresh set, so a test can null one source in its copy and leave the fixture
    // able to capture again.
    LinkSinkHandles handles;
    handles.sessions = users.registry;
    handles.directory = directory;
    handles.channels = testing::cell_of(channels);
    handles.session_capacity =
        testing::cell_of(std::shared_ptr<const std::atomic<std::uint64_t>>(capacity));
    handles.shares = testing::cell_of(std::shared_ptr<const LinkShareSource>(shares));
    handles.filename_blocks = testing::cell_of(blocks);
    return handles;
  }
  RegisteredSyncSink sink(std::optional<LinkSinkHandles> with = std::nullopt) {
    // The link settings are passed on here, so a test changes them before it asks for a sink;
    // capture() makes a new one each time.
    return RegisteredSyncSink(std::make_shared<const LinkedServerRepository>(db.database(), settings),
                              with ? *with : handles(), link_settings);
  }
  std::expected<InitialSyncSnapshot, RegisteredSyncError> capture() {
    return sink().capture_initial_sync_snapshot();
  }

  // A ban is two rows under one id. The expiry goes into the SQL as bare text and must be a
  // number: "0" never expires, and "5" passed long ago.
  void ban(unsigned char n, const std::string& user, const std::string& expires_at) {
    db.exec(fmt::format("INSERT INTO ban_entries (id, username, banned_at_utc, reason) VALUES "
                        "({}, '{}', 'x', 'r')",
                        blob_literal(test_id(n)), user));
    db.exec(fmt::format("INSERT INTO ban_link_sync (ban_id, admin, banned_at, expires_at) VALUES "
                        "({}, 'op', 1, {})",
                        blob_literal(test_id(n)), expires_at));
  }
  // `count` present accounts named "u00000".. in one transaction, ids from 1000 up.
  void many_accounts(int count) {
    // One transaction spares a commit for each of the thousands of inserts.
    db.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      // Padding to five digits makes the order by name equal the order by number, which the row
      // limit test relies on.
      db.add_account(fmt::format("X'{:032X}'", 1000 + i), fmt::format("u{:05}", i));
    }
    db.exec("COMMIT");
  }
};

std::vector<std::string> names_of(const std::vector<LifecycleSnapshot>& online) {
  std::vector<std::string> names;
  for (const LifecycleSnapshot& user : online) {
    names.push_back(user.name);
  }
  return names;
}

TEST(InitialSyncCapture, RowLimitFollowsTheSessionCapacity) {
  // The figures fit 4096 rows plus four per session, with a capacity of 0 read as 1 and a cap of
  // 65535. So 15359 gives 61436 + 4096 = 65532, and 15360 would give 65536 and is capped.
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> cases{
      {0, 4100}, {1, 4100}, {15359, 65532}, {15360, 65535}, {70000, 65535}};
  for (const auto& [capacity, rows] : cases) {
    EXPECT_EQ(row_snapshot_limit(capacity), rows) << capacity;
  }
}

TEST(InitialSyncCapture, TakesEverySourceInOneSnapshot) {
  CaptureFixture f;
  f.db.add_account(1, "Ann");
  f.db.add_account(2, "Bob");
  // The last argument marks the account as not present, so it must be missing from the captured
  // rows.
  f.db.add_account(3, "Gone", false);
  f.ban(1, "flood", "0");
  f.ban(2, "later", "99999999999");
  f.ban(3, "expired", "5");
  // More live users than the capacity: all are sent.
  f.capacity->store(1);
  // Two sessions under one name count as one online user: the four logins here give three names
  // and online_users of 3.
  f.users.login({.name = "Ann", .account = testing::account(1)});
  f.users.login({.name = "Ann", .account = testing::account(1)});
  // These two have no account, which does not fail the capture; only a login that carries an
  // account needs its row sent.
  f.users.login({.name = "zed"});
  f.users.login({.name = "Cy"});
  NetworkUserView remote;
  remote.name = "Remo";
  remote.link_id = 4;
  remote.link_slot = 2;
  // The remote user and its channel membership must appear under remote and channels, without
  // entering the list or the count of this server's own online users.
  ASSERT_EQ(f.directory->upsert_remote_user(remote, nullptr).outcome, RemoteUpsert::Outcome::Inserted);
  ASSERT_EQ(f.channels->set_linked_presence("#room", "Remo", 4, 2, true),
            LinkedPresenceOutcome::Changed);

  const auto captured = f.capture();
  ASSERT_TRUE(captured.has_value()) << error_text(captured.error());
  const InitialSyncSnapshot& s = *captured;
  ASSERT_EQ(s.accounts.rows.size(), 2U);
  EXPECT_EQ(s.accounts.rows[0].username, "Ann") << "the online account first";
  EXPECT_EQ(s.accounts.rows[1].username, "Bob");
  EXPECT_FALSE(s.accounts.cut);
  std::vector<std::optional<std::string>> banned;
  for (const LinkBanRow& row : s.bans.rows) {
    banned.push_back(row.user_mask);
  }
  EXPECT_EQ(banned, (std::vector<std::optional<std::string>>{"flood", "later"}));
  EXPECT_EQ(names_of(s.online), (std::vector<std::string>{"Ann", "Cy", "zed"}));
  EXPECT_EQ(s.online_users, 3U);
  EXPECT_EQ(s.session_capacity, 1U);
  ASSERT_EQ(s.remote.size(), 1U);
  EXPECT_EQ(s.remote[0].name, "Remo");
  ASSERT_EQ(s.channels.size(), 1U);
  EXPECT_EQ(s.channels[0].members, std::vector<std::string>{"Remo"});
  EXPECT_EQ(s.shares, (ShareVisibleTotals{7, 7000}));
  EXPECT_TRUE(s.cipher.has_value());
  EXPECT_GT(s.captured_at, 0U);
  EXPECT_TRUE(s.filename_blocks.empty()) << "block rules go only when they are synced";

  f.link_settings.sync_blocks = true;
  // 3000000000 is more than a signed 32-bit number holds, so the snapshot carries the largest one,
  // 2147483647.
  f.capacity->store(3000000000);
  const auto with_blocks = f.capture();
  ASSERT_TRUE(with_blocks.has_value()) << error_text(with_blocks.error());
  EXPECT_EQ(with_blocks->filename_blocks, std::vector<std::string>{"bad.mp3"});
  EXPECT_EQ(with_blocks->session_capacity, 2147483647U);
}

// With more accounts than the row limit, the accounts of online users are sent however
// late they come by name, and the section says it was cut.
TEST(InitialSyncCapture, AnOnlineAccountPastTheRowLimitIsSent) {
  CaptureFixture f;
  f.capacity->store(0); // 4100 rows
  f.many_accounts(4100);
  // This is account 4101 and sorts last by name, so a plain cut at 4100 would drop it.
  f.db.add_account(1, "zzz-last");
  f.users.login({.name = "zzz-last", .account = testing::account(1)});

  const auto captured = f.capture();
  ASSERT_TRUE(captured.has_value()) << error_text(captured.error());
  ASSERT_EQ(captured->accounts.rows.size(), 4100U);
  EXPECT_TRUE(captured->accounts.cut);
  EXPECT_EQ(captured->accounts.rows.front().username, "zzz-last");
  // The online account takes one of the 4100 rows, leaving 4099 for u00000 to u04098; u04099 is
  // the one cut.
  EXPECT_EQ(captured->accounts.rows.back().username, "u04098");
}

TEST(InitialSyncCapture, ARegisteredUserWithoutASentAccountFailsTheCapture) {
  CaptureFixture f;
  // The session still names account 1 while its row is no longer sent, so the peer would get an
  // online user whose account it lacks; the whole capture fails instead.
  f.db.add_account(1, "Ann", false); // deregistered while online
  f.users.login({.name = "Ann", .account = testing::account(1)});
  EXPECT_EQ(f.capture(), std::unexpected(RegisteredSyncError::OnlineAccountUnsynchronizable));
}

// A change in the middle of a capture (between the first and the second revision
// reads) fails it, as do a share change in flight and missing sources.
TEST(InitialSyncCapture, ChangesAndMissingSourcesFailIt) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> arrange;
    RegisteredSyncError error;
  };
  const std::vector<Case> cases{
      {"account written meanwhile",
       [](CaptureFixture& f) {
         // The hook refers to the fixture that owns the share source, so it must not be run after
         // that fixture is gone.
         f.shares->during_totals = [&f] {
           f.db.exec("UPDATE user_link_sync SET last_seen = last_seen + 1");
         };
       },
       RegisteredSyncError::InitialSyncRevisionChanged},
      {"ban added meanwhile",
       [](CaptureFixture& f) { f.shares->during_totals = [&f] { f.ban(9, "new", "0"); }; },
       RegisteredSyncError::InitialSyncRevisionChanged},
      {"channel changed meanwhile",
       [](CaptureFixture& f) {
         // Only the channel registry changes here, which proves that its revision is compared too
         // and not just the database's.
         f.shares->during_totals = [&f] {
           (void)f.channels->set_linked_presence("#late", "Remo", 4, 2, true);
         };
       },
       RegisteredSyncError::InitialSyncRevisionChanged},
      {"share change committed meanwhile", [](CaptureFixture& f) { f.shares->epochs = {2, 4}; },
       RegisteredSyncError::InitialSyncRevisionChanged},
      {"share change in flight", [](CaptureFixture& f) { f.shares->epochs = {3}; },
       RegisteredSyncError::ShareMutationInProgress},
      {"share totals unreadable", [](CaptureFixture& f) { f.shares->figures.reset(); },
       RegisteredSyncError::ShareTotals},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one case's hook and changes out of the next.
    CaptureFixture f;
    // Needed by the first case: its UPDATE must have a row to touch, or no revision would move.
    f.db.add_account(1, "Ann");
    c.arrange(f);
    EXPECT_EQ(f.capture(), std::unexpected(c.error)) << c.name;
  }

  CaptureFixture f;
  LinkSinkHandles no_shares = f.handles();
  no_shares.shares = nullptr;
  // The error is the epoch's and not the totals', because the epoch is the first thing the capture
  // asks of the share source.
  EXPECT_EQ(f.sink(no_shares).capture_initial_sync_snapshot(),
            std::unexpected(RegisteredSyncError::ShareEpoch));
  LinkSinkHandles no_channels = f.handles();
  no_channels.channels = nullptr;
  EXPECT_EQ(f.sink(no_channels).capture_initial_sync_snapshot(),
            std::unexpected(RegisteredSyncError::ChannelRevision));
  // The lock is released on every failure: a capture after them succeeds.
  EXPECT_TRUE(f.capture().has_value());
}

// Logins and joins move revisions all the time on a busy server: the job takes the
// capture again while one moved, and gives up only after a few refusals.
TEST(InitialSyncCapture, TheJobTakesTheCaptureAgainWhileARevisionMoves) {
  CaptureFixture f;
  f.db.add_account(1, "Ann");
  // Each totals read uses up one move, so three captures are refused and the fourth, with none
  // left, succeeds.
  int moves_left = 3;
  f.shares->during_totals = [&] {
    if (moves_left > 0) {
      --moves_left;
      f.db.exec("UPDATE user_link_sync SET last_seen = last_seen + 1");
    }
  };
  const RegisteredSyncSink sink = f.sink();
  const auto taken = gather_initial_sync(sink, false, false);
  ASSERT_TRUE(taken.has_value()) << error_text(taken.error());
  EXPECT_EQ(moves_left, 0);

  // Four moves spoil four captures. A fifth would have succeeded, so the error together with a
  // count of 0 shows that the job stops after exactly four.
  moves_left = 4;
  EXPECT_EQ(gather_initial_sync(sink, false, false),
            std::unexpected(RegisteredSyncError::InitialSyncRevisionChanged));
  EXPECT_EQ(moves_left, 0);
}

TEST(InitialSyncCapture, TheJobAddsTheExtendedMapsOnlyWhenAsked) {
  CaptureFixture f;
  f.db.add_account(1, "Ann");
  f.db.add_points(1, 5, "2026-01-02T03:04:05.678Z");
  f.users.login({.name = "Ann", .account = testing::account(1)});
  const RegisteredSyncSink sink = f.sink();

  // The first flag asks for the point balances, the second for the extensions and the activity;
  // with both false the three maps stay empty even though Ann has points.
  const auto plain = gather_initial_sync(sink, false, false);
  ASSERT_TRUE(plain.has_value()) << error_text(plain.error());
  EXPECT_EQ(plain->snapshot.accounts.rows.size(), 1U);
  EXPECT_TRUE(plain->point_balances.empty());
  EXPECT_TRUE(plain->extensions.empty());
  EXPECT_TRUE(plain->activity.empty());

  // A Vantrel peer takes the balances without the extensions.
  const auto points = gather_initial_sync(sink, true, false);
  ASSERT_TRUE(points.has_value()) << error_text(points.error());
  EXPECT_EQ(points->point_balances.at(testing::account(1)).balance, 5);
  EXPECT_TRUE(points->extensions.empty());
  EXPECT_TRUE(points->activity.empty());

  const auto extended = gather_initial_sync(sink, true, true);
  ASSERT_TRUE(extended.has_value()) << error_text(extended.error());
  EXPECT_EQ(extended->point_balances.at(testing::account(1)).balance, 5);
  // The extensions are keyed by the folded name, hence "ann" for Ann, while the balances and the
  // activity are keyed by account id.
  EXPECT_TRUE(extended->extensions.contains("ann"));
  EXPECT_TRUE(extended->activity.contains(testing::account(1)));

  // A time that cannot be parsed fails the whole job; the balance is not quietly left out.
  f.db.exec("UPDATE point_accounts SET updated_at = 'yesterday'");
  // Made just before the call, so the one line it holds comes from this failure.
  testing::CapturedLines lines;
  EXPECT_EQ(gather_initial_sync(sink, true, true), std::unexpected(RegisteredSyncError::PointBalances));
  EXPECT_EQ(lines.lines,
            std::vector<std::string>{
                "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=point-balances-point-balances\n"});
}

} // namespace
} // namespace initial_sync_capture_test
} // namespace kestrum
