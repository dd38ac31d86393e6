/*
 * Tests the registry's read side: recipient lists, user counts, paged and sorted listings, share
 * figures and hotlist watchers. Each test fills the registry through the fixture's login and
 * reserve_only, then compares a listing with the expected names or numbers. States that a login
 * alone does not give, such as a closing terminal or a flood muzzle, are written straight into the
 * entry through Access. Share figures come from an installed source keyed by session handle, so a
 * session the source does not know shows zero.
 */
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "registry/session_registry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Access = SessionRegistryTestAccess;
using Names = std::vector<std::string>;

class SessionListingsTest : public SessionRegistryTest {};

// One population, every recipient list: who is in it follows level and mode bits; a
// terminal whose `alive` flag is cleared is in none, a closing one whose flag is still
// set stays in all that its level and modes allow.
TEST_F(SessionListingsTest, RecipientListsByLevelAndModeBits) {
  struct Member {
    std::string name;
    UserLevel level;
    // A set bit turns a kind of message off, so a mask of 0 receives all that the level allows.
    std::uint64_t mode_mask;
  };
  // Each "no" member has a single bit set, so a list that drops it must be reading that bit.
  // "leech-all-off" is the reverse: its mask comes to 0x3FF7FFF2, with many bits set but not 0x4,
  // and it must still get announcements, while "user-noannounce" with 0x4 alone must not.
  const std::vector<Member> members = {
      {"mod", UserLevel::Moderator, 0},
      {"admin-nowallop", UserLevel::Admin, 0x4000},
      {"mod-nolevel", UserLevel::Moderator, 0x400},
      {"mod-nocloak", UserLevel::Moderator, 0x8000},
      {"mod-nofriend", UserLevel::Moderator, 0x10000000},
      {"mod-nokill", UserLevel::Moderator, 0x200},
      {"mod-nomuzzle", UserLevel::Moderator, 0x1000},
      {"elite-noannounce", UserLevel::Elite, 0x4},
      {"console", UserLevel::Console, 0},
      {"user", UserLevel::User, 0},
      {"leech", UserLevel::Leech, 0},
      {"leech-all-off", UserLevel::Leech, 0x3FF7FFF6 & ~std::uint64_t{0x4}},
      {"user-noannounce", UserLevel::User, 0x4},
      {"mod-gone", UserLevel::Moderator, 0},
      {"mod-closing", UserLevel::Moderator, 0},
  };
  for (const Member& member : members) {
    const SessionHandle handle =
        login({.name = member.name, .level = member.level, .mode_mask = member.mode_mask});
    if (member.name == "mod-gone") {
      Access::edit(reg(), handle, [](SessionEntry& entry) { entry.alive->store(false); });
    }
    if (member.name == "mod-closing") {
      Access::mark_closing(reg(), handle);
    }
  }
  // A reservation has no committed session behind it, so this name is expected in none of the
  // lists.
  reserve_only("mod-reserved");

  // The levels from Elite up, console included, without "mod-gone" and the reservation. The names
  // are in byte order because the comparison below depends on order.
  const Names all_mods = {"admin-nowallop", "console",     "elite-noannounce", "mod",
                          "mod-closing",    "mod-nocloak", "mod-nofriend",     "mod-nokill",
                          "mod-nolevel",    "mod-nomuzzle"};
  // Filters all_mods in place of a second hand-written list and keeps its order, so the result can
  // be compared directly.
  const auto without = [&](std::initializer_list<std::string_view> left_out) {
    Names names;
    for (const std::string& name : all_mods) {
      if (std::find(left_out.begin(), left_out.end(), name) == left_out.end()) {
        names.push_back(name);
      }
    }
    return names;
  };
  struct Case {
    std::string list;
    std::function<std::vector<SessionRecipient>()> recipients;
    Names expected;
  };
  // The operator notice mask leaves out a terminal that has any of the given bits set: 0x400 |
  // 0x8000 drops both "mod-nolevel" and "mod-nocloak", and 0 drops nobody. Announcements go to
  // users and leeches as well, with bit 0x4 as the way out. Client sessions ignore the mode bits,
  // so the "noannounce" members are back, but the console is not a client and is missing.
  const std::vector<Case> cases = {
      {"wallop", [&] { return reg().wallop_recipients(); }, without({"admin-nowallop"})},
      {"operator notices, LEVEL and CLOAK",
       [&] { return reg().operator_notice_recipients(0x400 | 0x8000); },
       without({"mod-nolevel", "mod-nocloak"})},
      {"operator notices, no bits", [&] { return reg().operator_notice_recipients(0); }, all_mods},
      {"friend", [&] { return reg().friend_notice_recipients(); }, without({"mod-nofriend"})},
      {"cloak", [&] { return reg().cloak_notice_recipients(); }, without({"mod-nocloak"})},
      {"level", [&] { return reg().level_notice_recipients(); }, without({"mod-nolevel"})},
      {"announcement",
       [&] { return reg().announcement_recipients(); },
       {"admin-nowallop", "console", "leech", "leech-all-off", "mod", "mod-closing", "mod-nocloak",
        "mod-nofriend", "mod-nokill", "mod-nolevel", "mod-nomuzzle", "user"}},
      {"client sessions",
       [&] { return reg().client_session_snapshots(); },
       {"admin-nowallop", "elite-noannounce", "leech", "leech-all-off", "mod", "mod-closing",
        "mod-nocloak", "mod-nofriend", "mod-nokill", "mod-nolevel", "mod-nomuzzle", "user",
        "user-noannounce"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(names_of(c.recipients()), c.expected);
  }
}

TEST_F(SessionListingsTest, RecipientsHoldTheSessionsChannels) {
  const SessionHandle handle = login({.name = "mod", .level = UserLevel::Moderator});
  const auto recipients = reg().wallop_recipients();
  ASSERT_EQ(recipients.size(), 1u);
  EXPECT_EQ(recipients[0].handle, handle);
  // The recipient refers to the same close signal that the fixture kept at login, so raising it
  // through either one reaches the same session.
  EXPECT_TRUE(recipients[0].control.same_signal(controls.at(handle)));
  EXPECT_TRUE(recipients[0].alive->load());
}

TEST_F(SessionListingsTest, CountsOfUsersAndTerminals) {
  const TestLogin alice{.name = "alice", .account = test_account(1)};
  login(alice);
  login(alice);
  login({.name = "bob"});
  login({.name = "console", .level = UserLevel::Console});
  reserve_only("pending");
  // Alice counts once for her two terminals, and the console counts as a user here. The
  // reservation "pending" adds to none of these counts.
  EXPECT_EQ(reg().distinct_user_count(), 3u);
  EXPECT_EQ(reg().client_user_count(), 3u); // alice twice, bob; not the console
  EXPECT_EQ(reg().distinct_client_user_count(), 2u); // alice once, bob
  // Terminals, not users: two for alice, one for bob and one for the console.
  EXPECT_EQ(reg().session_count(), 4u);
  EXPECT_EQ(reg().session_revision(), Access::revision(reg()));

  const Names asked = {"ALICE", "pending", "nobody", "Bob"};
  // The answer has one entry for each name asked, in the order asked, so an unknown name still
  // takes a place as Absent. Case is folded, and a reservation is told apart from a committed
  // login.
  const auto [revision, presence] = reg().lookup_local_sessions(asked);
  EXPECT_EQ(revision, Access::revision(reg()));
  EXPECT_EQ(presence,
            (std::vector<LocalPresence>{LocalPresence::Committed, LocalPresence::Reserved,
                                        LocalPresence::Absent, LocalPresence::Committed}));
}

// The count of distinct users is kept as terminals come and go, not counted: every way
// a row leaves must keep it right, including a user whose name is a prefix of another's.
TEST_F(SessionListingsTest, DistinctUserCountFollowsEveryEnd) {
  const TestLogin al{.name = "al", .account = test_account(1)};
  const TestLogin alice{.name = "alice", .account = test_account(2)};
  const SessionHandle al_first = login(al);
  const SessionHandle alice_first = login(alice);
  const SessionHandle al_second = login(al);
  const SessionHandle alice_second = login(alice);
  const SessionHandle bob = login({.name = "bob"});
  struct Step {
    const char* what;
    std::function<void()> run;
    std::size_t distinct;
  };
  // The steps build on one another and must stay in this order. A user leaves the count with the
  // last terminal: al's first end leaves al_second, so the count stays at 3. Bob's logical
  // disconnect already takes him out (2), and the later end of that session must not subtract him
  // again. Its result is ignored, since only the count matters there.
  const std::vector<Step> steps = {
      {"all online", [] {}, 3},
      {"al's first terminal ends", [&] { EXPECT_TRUE(reg().end_session(al_first, true).value_or(false)); }, 3},
      {"alice's second terminal ends", [&] { EXPECT_TRUE(reg().end_session(alice_second, true).value_or(false)); }, 3},
      {"bob disconnects logically", [&] { EXPECT_TRUE(reg().logical_disconnect(bob)); }, 2},
      {"bob's session then ends", [&] { (void)reg().end_session(bob, true); }, 2},
      {"al's last terminal ends", [&] { EXPECT_TRUE(reg().end_session(al_second, true).value_or(false)); }, 1},
      {"al logs in again", [&] { login(al); }, 2},
      {"alice's last terminal ends", [&] { EXPECT_TRUE(reg().end_session(alice_first, true).value_or(false)); }, 1},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(reg().distinct_user_count(), step.distinct) << step.what;
  }
}

TEST_F(SessionListingsTest, DirectoryPagesInKeyOrder) {
  // The logins are out of order and in mixed case, so the pages below can only come out right if
  // they are sorted by folded key.
  for (const char* name : {"Carol", "alice", "Bob", "alina"}) {
    login({.name = name});
  }
  auto source = std::make_shared<FakeShareSource>();
  reg().install_share_count_source(source);
  // The figures are added after the source was installed, so the registry has to ask the source
  // when the page is read.
  source->counts[reg().snapshot_by_username("bob")->handle] = {.files = 4, .bytes = 400};

  const auto names = [](const DirectoryPage& page) {
    Names out;
    for (const auto& row : page.rows) {
      out.push_back(row.second.name);
    }
    return out;
  };
  const DirectoryPage first = reg().directory_page(std::nullopt, 2, std::nullopt);
  EXPECT_EQ(names(first), (Names{"alice", "alina"}));
  EXPECT_EQ(first.total, 4u);
  ASSERT_TRUE(first.next_cursor.has_value());
  // The cursor is the key of the last row handed out, and the next page starts with the row after
  // it.
  EXPECT_EQ(*first.next_cursor, first.rows[1].first);
  EXPECT_EQ(first.revision, Access::published_revision(reg()));

  const DirectoryPage second = reg().directory_page(first.next_cursor, 2, std::nullopt);
  EXPECT_EQ(names(second), (Names{"Bob", "Carol"}));
  EXPECT_EQ(second.total, 4u);
  // This page is full, with 2 rows of 2, yet has no cursor: a cursor means that more rows follow,
  // not that the page was filled.
  EXPECT_FALSE(second.next_cursor.has_value());
  EXPECT_EQ(second.rows[0].second.shared_files, 4u); // figures filled in
  EXPECT_EQ(second.rows[0].second.shared_bytes, 400u);
  EXPECT_EQ(second.rows[1].second.shared_files, 0u);

  // A filter matches folded names; the total counts every match, whatever the cursor.
  const DirectoryPage filtered = reg().directory_page(std::nullopt, 1, std::string("AL"));
  EXPECT_EQ(names(filtered), (Names{"alice"}));
  EXPECT_EQ(filtered.total, 2u);
  const DirectoryPage rest = reg().directory_page(filtered.next_cursor, 1, std::string("AL"));
  EXPECT_EQ(names(rest), (Names{"alina"}));
  // One row is left after the cursor, but the total still counts both "alice" and "alina".
  EXPECT_EQ(rest.total, 2u);
  EXPECT_FALSE(rest.next_cursor.has_value());
  EXPECT_EQ(reg().directory_page(std::nullopt, 5, std::string("")).total, 4u);
  EXPECT_EQ(reg().directory_page(std::nullopt, 5, std::string("zz")).total, 0u);
}

TEST_F(SessionListingsTest, PublishedRecordsOfEndedSessionsGetNoFigures) {
  login({.name = "alice"});
  auto records = reg().published_session_records();
  ASSERT_EQ(records.size(), 1u);
  // A stale figure, to show that filling overwrites what a record already holds. The copy made
  // next carries the 77 along and must end at 0, because its session id belongs to nobody online.
  records[0].shared_files = 77;
  records.push_back(records[0]);
  records[1].session_id_text = session_id_text(test_session_id(4242)); // a session that ended
  auto source = std::make_shared<FakeShareSource>();
  reg().install_share_count_source(source);
  source->counts[reg().snapshot_by_username("alice")->handle] = {.files = 2, .bytes = 9};
  reg().fill_published_share_figures(records);
  EXPECT_EQ(records[0].shared_files, 2u);
  EXPECT_EQ(records[1].shared_files, 0u);
  EXPECT_EQ(records[1].shared_bytes, 0u);
  EXPECT_EQ(reg().published_records_with_figures()[0].shared_bytes, 9u);
}

TEST_F(SessionListingsTest, OnlineSyncSnapshot) {
  for (const char* name : {"zed", "Amy", "bo"}) {
    login({.name = name});
  }
  // A limit equal to the number of users is still enough.
  const auto listed = reg().online_sync_snapshot(3);
  ASSERT_TRUE(listed.has_value());
  Names names;
  for (const LifecycleSnapshot& snapshot : *listed) {
    names.push_back(snapshot.name);
  }
  EXPECT_EQ(names, (Names{"Amy", "bo", "zed"})); // name bytes: capitals first
  // Three users over a limit of two give an error, not a shortened list that could be taken for
  // the full one.
  EXPECT_EQ(reg().online_sync_snapshot(2).error(), SessionRegistryError::SnapshotLimitExceeded);

  // A terminal that has not reported counters yet is listed with what it has (a fresh
  // login, the console): the listing of a link's initial sync must not wait for it.
  (void)login({.name = "quiet", .counters = {}});
  const auto with_quiet = reg().online_sync_snapshot(100);
  ASSERT_TRUE(with_quiet.has_value());
  EXPECT_EQ(with_quiet->size(), 4U);
}

TEST_F(SessionListingsTest, FloodMuzzleOfALiveTerminalShowsAsMuzzled) {
  const TestLogin user{.name = "alice", .account = test_account(1), .data_port = 0};
  login(user);
  TestLogin other = user;
  other.data_port = 6699;
  const SessionHandle second = login(other);
  const auto until = clock->monotonic_now() + std::chrono::seconds(30);
  // Only the second terminal gets the deadline, yet the lookup by name reports the user as
  // muzzled: one live terminal under a flood muzzle is enough.
  Access::edit(reg(), second,
               [until](SessionEntry& entry) { entry.record->flood_muzzled_until = until; });
  EXPECT_TRUE(reg().lifecycle_snapshot_by_username("alice")->muzzled);
  EXPECT_FALSE(reg().muzzled_by_username().at("alice")); // the plain flag only
  // Moves the clock to exactly the deadline. The muzzle holds while now is before it, so at 30 s
  // it is already over.
  clock->advance(std::chrono::seconds(30));
  EXPECT_FALSE(reg().lifecycle_snapshot_by_username("alice")->muzzled); // ended, not after now
}

TEST_F(SessionListingsTest, SortedOnlineNames) {
  auto source = std::make_shared<FakeShareSource>();
  reg().install_share_count_source(source);
  for (const char* name : {"bob", "Bo", "b", "\xc3\xa9mile", "Zoe"}) {
    login({.name = name});
  }
  reserve_only("pending");
  source->counts[reg().snapshot_by_username("zoe")->handle] = {.files = 12, .bytes = 1};
  const auto records = reg().sorted_online_names();
  Names names;
  for (const OnlineUserRecord& record : records) {
    names.push_back(record.name);
  }
  // Plain byte order without folding: capitals come before small letters, "b" before the longer
  // "bob", and the name starting with byte 0xC3 last, which needs the bytes compared as unsigned.
  EXPECT_EQ(names, (Names{"Bo", "Zoe", "b", "bob", "\xc3\xa9mile"}));
  EXPECT_EQ(records[1].shared_files, 12u);
  EXPECT_EQ(records[0].shared_files, 0u);
}

TEST_F(SessionListingsTest, MinimumShareCandidates) {
  const std::uint64_t start = clock->unix_seconds();
  // "old" and "oldmod" log in at start, "young" and "closing" one second later. "oldmod" has the
  // same age as "old", so only its level can keep it out.
  login({.name = "old", .address = "192.0.2.10"});
  login({.name = "oldmod", .level = UserLevel::Moderator});
  clock->advance(std::chrono::seconds(1));
  login({.name = "young"});
  const SessionHandle gone = login({.name = "closing"});
  Access::mark_closing(reg(), gone);
  // "old" logged in exactly 601 s before, "young" exactly 600 s before.
  const auto candidates = reg().minimum_share_candidates(start + 601, 600);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].name, "old");
  EXPECT_EQ(candidates[0].address, test_address("192.0.2.10"));
  EXPECT_EQ(candidates[0].handles, std::vector<SessionHandle>{candidates[0].first_handle});
  // One second later "young" reaches 601 s and joins "old". "closing" has the same age but stays
  // out because it is closing.
  EXPECT_EQ(reg().minimum_share_candidates(start + 602, 600).size(), 2u);
}

TEST_F(SessionListingsTest, HotlistWatchers) {
  const SessionHandle alice = login({.name = "alice", .level = UserLevel::Moderator});
  const SessionHandle bob = login({.name = "bob"});
  const SessionHandle carl = login({.name = "carl"});
  // The key of a hotlist entry is the folded name that is searched for, and the value is the
  // spelling the watcher typed. Alice's "DoRa" and bob's "dora" therefore both match.
  Access::edit(reg(), alice,
               [](SessionEntry& entry) { entry.hotlist = {{"x", "X"}, {"dora", "DoRa"}}; });
  Access::edit(reg(), bob, [](SessionEntry& entry) { entry.hotlist = {{"dora", "dora"}}; });
  Access::edit(reg(), carl, [](SessionEntry& entry) {
    entry.hotlist = {{"dora", "Dora"}};
    entry.closing = true;
  });
  const SessionHandle dora = login({.name = "Dora"});
  Access::edit(reg(), dora, [](SessionEntry& entry) { entry.hotlist = {{"dora", "me"}}; });

  auto watchers = reg().hotlist_watchers("dora");
  // Sorted here so that the checks by index do not depend on the order in which the registry
  // returns watchers.
  std::sort(watchers.begin(), watchers.end(),
            [](const HotlistWatcher& a, const HotlistWatcher& b) { return a.name < b.name; });
  ASSERT_EQ(watchers.size(), 2u); // not the closing one, not the user itself
  EXPECT_EQ(watchers[0].name, "alice");
  EXPECT_EQ(watchers[0].level, UserLevel::Moderator);
  EXPECT_EQ(watchers[0].handle, alice);
  EXPECT_EQ(watchers[1].name, "bob");
}

// Sign-ons and sign-offs find their watchers through the registry's index of hotlists:
// it follows additions, removals and the end of a watching session, and keeps nothing
// for a session that has gone.
TEST_F(SessionListingsTest, HotlistWatchersFollowChangesAndSessionEnds) {
  const SessionHandle amy = login({.name = "amy"});
  const SessionHandle ben = login({.name = "ben"});
  ASSERT_EQ(reg().hotlist_add(amy, "dora", "Dora", 0), HotlistAddOutcome::Added);
  ASSERT_EQ(reg().hotlist_add(ben, "dora", "dora", 0), HotlistAddOutcome::Added);
  ASSERT_EQ(reg().hotlist_add(ben, "eve", "Eve", 0), HotlistAddOutcome::Added);
  // A repeated add is reported and changes nothing, so ben is still listed once for "eve" below.
  ASSERT_EQ(reg().hotlist_add(ben, "eve", "Eve", 0), HotlistAddOutcome::AlreadyListed);
  const auto watcher_names = [&](std::string_view watched) {
    Names names;
    for (const HotlistWatcher& watcher : reg().hotlist_watchers(watched)) {
      names.push_back(watcher.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(watcher_names("dora"), (Names{"amy", "ben"}));
  EXPECT_EQ(watcher_names("eve"), Names{"ben"});
  EXPECT_EQ(watcher_names("nobody"), Names{});

  ASSERT_EQ(reg().hotlist_remove(amy, "dora"), HotlistRemoveOutcome::Removed);
  EXPECT_EQ(watcher_names("dora"), Names{"ben"});

  // Ben never removed his two entries, so ending the session has to take him out of the index for
  // both names.
  ASSERT_EQ(reg().end_session(ben, true), true);
  EXPECT_EQ(watcher_names("dora"), Names{});
  EXPECT_EQ(watcher_names("eve"), Names{});
  // The same name back in a new session watches nothing until it adds again.
  const SessionHandle again = login({.name = "ben"});
  EXPECT_EQ(watcher_names("eve"), Names{});
  ASSERT_EQ(reg().hotlist_add(again, "eve", "Eve", 0), HotlistAddOutcome::Added);
  EXPECT_EQ(watcher_names("eve"), Names{"ben"});
  ASSERT_EQ(reg().end_session(again, true), true);
  ASSERT_EQ(reg().end_session(amy, true), true);
  // The state is read directly here, without a registry method to do the locking, so the test
  // takes the lock itself, after its last registry call.
  const auto guard = Access::lock(reg());
  // Empty means that the keys are gone too: a watched name whose last watcher leaves must not stay
  // behind with an empty list.
  EXPECT_TRUE(Access::state(reg()).hotlist_index.empty());
}

TEST_F(SessionListingsTest, LiveLevelsLeaveOutClosingTerminals) {
  login({.name = "Reg1", .account = test_account(1)});
  login({.name = "Reg2", .account = test_account(2)});
  const SessionHandle plain = login({.name = "plain", .level = UserLevel::Leech});
  const SessionHandle closing = login({.name = "gone", .account = test_account(3)});
  Access::mark_closing(reg(), closing);
  const auto levels = reg().live_session_levels();
  // Four logins less the closing one: Reg1, Reg2 and plain.
  EXPECT_EQ(levels.size(), 3u);
  const auto of_plain =
      std::find_if(levels.begin(), levels.end(),
                   [&](const LiveSessionLevel& level) { return level.handle == plain; });
  // Stops the test before the iterator is dereferenced if the terminal is not listed.
  ASSERT_NE(of_plain, levels.end());
  EXPECT_EQ(of_plain->level, UserLevel::Leech);
}

} // namespace
} // namespace kestrum
