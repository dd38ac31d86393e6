/*
 * Checks the directory of users logged in on linked servers: who owns a nick, what leaves with a
 * link, and which changes are refused. Most tests seed a new directory with published() entries,
 * through upsert_remote_user for a nick's first entry and add_remote_terminal for further ones,
 * then make one call and compare the entries, the result code and change_counter. Nicks are stored
 * in one case and often asked for in another, since lookups ignore case. The methods ending in
 * _held leave locking to the caller; the tests can call them bare because nothing else uses their
 * directory.
 */
#include "delivery/directory/network_user_directory.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/transfer_fixture.hpp"

namespace kestrum {
namespace {

// An entry as a link would report it: nick, owning link and slot, with the level and terminal
// number where a test needs them.
NetworkUserView published(std::string nick, std::int64_t link_id, std::int32_t slot,
                          UserLevel level = UserLevel::User, std::uint64_t terminal = 0) {
  NetworkUserView user = remote_entry(std::move(nick), link_id, slot, level);
  user.terminal = terminal;
  return user;
}

// A link's keys keep their arrival order through removals, re-additions and the closing
// of the gaps removals leave.
TEST(LinkUserKeys, KeysKeepTheirOrderThroughRemovals) {
  // Each case runs in three phases, push, erase and push again, so that the second pushes meet the
  // gaps the erasures left.
  struct Case {
    const char* what;
    std::vector<std::string> pushed;
    std::vector<std::string> erased; // in this order, after the pushes
    std::vector<std::string> pushed_after;
    std::vector<std::string> expected;
  };
  // Enough keys that removing 98 of them leaves far more gaps than keys. Only u98 and u99 remain.
  std::vector<std::string> many;
  std::vector<std::string> all_but_the_last_two;
  for (int i = 0; i < 100; ++i) {
    many.push_back("u" + std::to_string(i));
    if (i < 98) {
      all_but_the_last_two.push_back(many.back());
    }
  }
  // In the last case z is new and goes to the end, while u99 is still present and keeps its place,
  // which gives u98, u99, z. A key that was erased has lost its place, so it comes back at the
  // end.
  const std::vector<Case> cases{
      {"a middle key", {"a", "b", "c"}, {"b"}, {}, {"a", "c"}},
      {"the first and the last", {"a", "b", "c"}, {"a", "c"}, {}, {"b"}},
      {"an absent key", {"a", "b"}, {"x"}, {}, {"a", "b"}},
      {"a repeated push keeps the first place", {"a", "b", "a"}, {}, {}, {"a", "b"}},
      {"a removed key comes back last", {"a", "b", "c"}, {"a"}, {"a"}, {"b", "c", "a"}},
      {"every key", {"a", "b"}, {"b", "a"}, {}, {}},
      {"gaps closed after many removals", many, all_but_the_last_two, {"z", "u99"},
       {"u98", "u99", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkUserKeys keys;
    for (const std::string& key : c.pushed) {
      keys.push_back(key);
    }
    // The result is not checked here because one case erases a key that was never pushed.
    for (const std::string& key : c.erased) {
      keys.erase(key);
    }
    for (const std::string& key : c.pushed_after) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys.keys(), c.expected);
    // Iteration must skip the gaps just as keys() does, and size and empty must not count them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), c.expected);
    EXPECT_EQ(keys.size(), c.expected.size());
    EXPECT_EQ(keys.empty(), c.expected.empty());
    // Every key left can still be taken out by itself.
    for (const std::string& key : c.expected) {
      // Erasing again after gaps were closed shows that each key is still found at its new
      // position.
      EXPECT_TRUE(keys.erase(key)) << key;
    }
    EXPECT_TRUE(keys.empty());
  }
  // Building from a list drops repeats in the same way: the second b is ignored.
  EXPECT_EQ(LinkUserKeys({"b", "a", "b"}).keys(), (std::vector<std::string>{"b", "a"}));
}

// A nick that two servers publish at once belongs to neither, so the newcomer is not stored and
// the existing user is removed as well.
TEST(NetworkUserDirectory, ANickCollisionRemovesTheOldUserAndDepartsItsChannels) {
  NetworkUserDirectory directory;
  FakeMemberships channels;
  EXPECT_EQ(directory.upsert_remote_user(published("Remo", 1, 10), &channels).outcome,
            RemoteUpsert::Outcome::Inserted);
  const std::uint64_t before = directory.change_counter();

  // The nicks differ only in case, and that is enough to collide.
  const RemoteUpsert collision = directory.upsert_remote_user(published("REMO", 2, 20), &channels);
  EXPECT_EQ(collision.outcome, RemoteUpsert::Outcome::Collision);
  ASSERT_TRUE(collision.removed.has_value());
  EXPECT_EQ(collision.removed->link_id, 1);
  // Neither server keeps the nick, and the old user left its channels.
  EXPECT_FALSE(directory.lookup_network_user("remo").has_value());
  EXPECT_TRUE(directory.users_of_link(1).empty());
  EXPECT_TRUE(directory.users_of_link(2).empty());
  // The channels are left under the spelling the old user was stored with, not the newcomer's.
  EXPECT_EQ(channels.departed, std::vector<std::string>{"Remo"});
  EXPECT_GT(directory.change_counter(), before);
}

// A link that goes: its entries leave the directory (the caller holds the ownership
// lock, as the sink does), and a nick also logged in behind another link keeps that
// entry as its main one.
TEST(NetworkUserDirectory, LinkRemovalPromotesTheOtherLinksEntry) {
  NetworkUserDirectory directory;
  // Unlike upsert_remote_user, add_remote_terminal accepts the same nick from two links and keeps
  // both entries, the first as the main one.
  ASSERT_TRUE(directory.add_remote_terminal(published("ann", 1, 10, UserLevel::User, 0)));
  ASSERT_TRUE(directory.add_remote_terminal(published("ann", 2, 20, UserLevel::Admin, 4)));
  ASSERT_TRUE(directory.add_remote_terminal(published("bob", 1, 10)));
  // One more than the highest terminal number in use: ann has 0 and 4, so 5. A nick without
  // entries gives 0, as bob's does after the removal.
  EXPECT_EQ(directory.terminal_high_mark("ANN"), 5U);
  EXPECT_EQ(directory.remote_user_entries("ann").size(), 2U);
  // Routes come with the main entry first, each with its own level.
  EXPECT_EQ(directory.remote_entry_routes("ANN"),
            (RemoteEntryRoutes{{"ann", UserLevel::User, 1, 10}, {"ann", UserLevel::Admin, 2, 20}}));

  // Without a slot, what link 1 owns is selected by link id alone. The removed entries come back
  // in the order in which they arrived.
  const std::vector<NetworkUserView> removed = directory.remove_link_entries_held(1, std::nullopt);
  ASSERT_EQ(removed.size(), 2U);
  EXPECT_EQ(removed[0].name, "ann");
  EXPECT_EQ(removed[1].name, "bob");
  // ann's login on the second server is now its main entry, owned by that link.
  const std::optional<NetworkUserView> ann = directory.lookup_network_user("ann");
  ASSERT_TRUE(ann.has_value());
  EXPECT_EQ(ann->link_id, 2);
  EXPECT_EQ(ann->level, UserLevel::Admin);
  // Promotion must also move the ownership: without it, a later removal of link 2 would not find
  // ann.
  EXPECT_EQ(directory.users_of_link(2), std::vector<std::string>{"ann"});
  EXPECT_EQ(directory.remote_user_entries("ann").size(), 1U);
  EXPECT_EQ(directory.remote_entry_routes("ann"), (RemoteEntryRoutes{{"ann", UserLevel::Admin, 2, 20}}));
  EXPECT_TRUE(directory.remote_entry_routes("bob").empty());
  EXPECT_FALSE(directory.lookup_network_user("bob").has_value());
  EXPECT_EQ(directory.terminal_high_mark("bob"), 0U);
}

// Slots are reused while link ids tell the owners apart, so a late removal for the old link must
// not take away the new link's route and figures.
TEST(NetworkUserDirectory, AReusedSlotKeepsItsNewEntries) {
  NetworkUserDirectory directory;
  directory.set_link_route(link_route(7, 1, kLinkRouteUtf8));
  // The result is 1 when the figures were stored and 0 when they were refused.
  ASSERT_EQ(directory.update_link_stats(7, 1, {.users = 3}), 1);
  // The slot is taken over by link 2 before link 1's removal is processed.
  directory.set_link_route(link_route(7, 2, kLinkRouteCp932));
  // Slot 7 now belongs to link 2, so the removal below names a slot whose owner no longer matches
  // and must leave it alone.
  ASSERT_EQ(directory.update_link_stats(7, 2, {.users = 9, .reset = true}), 1);
  (void)directory.remove_link_entries_held(1, 7);

  const std::optional<LinkRoute> route = directory.route_for_link(7);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->link_id, 2);
  const std::optional<LinkStatistics> stats = directory.link_stats(7, 2);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->users, 9);
  // Changes meant for the old link are refused.
  EXPECT_EQ(directory.update_link_stats(7, 1, {.users = 1}), 0);
  // The codes run the other way round from update_link_stats: here 0 means renamed and 1 means
  // refused.
  EXPECT_EQ(directory.rename_link_route(7, 1, "old"), 1);
  EXPECT_EQ(directory.rename_link_route(7, 2, "new"), 0);
  EXPECT_EQ(directory.route_for_link(7)->second_text, "new");
}

// The message paths skip remote lookups while the directory says it cannot hold a remote
// user: that answer must turn once the first entry of any kind goes in, and stay, so a
// skip never hides a user who is there.
TEST(NetworkUserDirectory, MayHoldRemoteUsersTurnsWithTheFirstEntryOfAnyKind) {
  using Insert = void (*)(NetworkUserDirectory&);
  // Each way of putting in a first entry is tried on its own directory, because once the answer
  // has turned it can no longer show which call turned it.
  const std::pair<const char*, Insert> inserts[] = {
      {"published user", [](NetworkUserDirectory& d) {
         EXPECT_EQ(d.upsert_remote_user(published("ann", 1, 10), nullptr).outcome,
                   RemoteUpsert::Outcome::Inserted);
       }},
      {"first terminal", [](NetworkUserDirectory& d) {
         EXPECT_TRUE(d.add_remote_terminal(published("ann", 1, 10)));
       }},
  };
  for (const auto& [name, insert] : inserts) {
    SCOPED_TRACE(name);
    NetworkUserDirectory directory;
    directory.set_link_route(LinkRoute{10, "hub", "hub", 1, kLinkRouteUtf8});
    EXPECT_FALSE(directory.may_hold_remote_users()); // a route alone is no user
    insert(directory);
    EXPECT_TRUE(directory.may_hold_remote_users());
    EXPECT_EQ(directory.remote_user_entries("ANN").size(), 1U);
    // A user on a further slot of a nick already owned.
    EXPECT_TRUE(directory.add_remote_terminal(published("ann", 2, 20)));
    EXPECT_EQ(directory.remote_user_entries("ann").size(), 2U);
    (void)directory.remove_link_entries_held(1, std::nullopt);
    (void)directory.remove_link_entries_held(2, 20);
    // The directory is empty again, yet the answer stays true. A true answer therefore means that
    // a lookup is needed, not that someone is there.
    EXPECT_TRUE(directory.remote_user_entries("ann").empty());
    EXPECT_TRUE(directory.may_hold_remote_users());
  }
}

// A negative figure refuses the whole update, and the totals are the sums over all links.
TEST(NetworkUserDirectory, LinkStatisticsRefuseNegativeFiguresAndSum) {
  NetworkUserDirectory directory;
  directory.set_link_route(link_route(1, 100, kLinkRouteUtf8));
  directory.set_link_route(link_route(2, 200, kLinkRouteUtf8));
  ASSERT_EQ(directory.update_link_stats(1, 100, {.users = 2, .files = 10, .bytes = 500, .third = 4}), 1);
  ASSERT_EQ(directory.update_link_stats(2, 200, {.users = 3, .files = 20, .bytes = 700}), 1);

  const std::uint64_t changes = directory.change_counter();
  // The valid users value of 5 is not stored either: the figure stays at 2 and the change counter
  // does not move.
  EXPECT_EQ(directory.update_link_stats(1, 100, {.users = 5, .files = -1}), 0);
  EXPECT_EQ(directory.link_stats(1, 100)->users, 2);
  EXPECT_EQ(directory.change_counter(), changes);
  // A flag byte of 2 is never stored.
  ASSERT_EQ(directory.update_link_stats(1, 100, {.flag = 2}), 1);
  EXPECT_EQ(directory.link_stats(1, 100)->flag, 0);

  // Users 2 + 3, files 10 + 20, bytes 500 + 700, and 4 from the one link that reported a third
  // figure.
  EXPECT_EQ(directory.sum_link_share_totals(), (LinkShareTotals{5, 30, 1200, 4}));
}

// For set_remote_level, 0 means changed, 1 means that the acting level does not permit it, and 2
// means that the entry, its owner or the actor is not as the caller supposed. The level stays as
// it was for any code but 0.
TEST(NetworkUserDirectory, RemoteLevelChangesAnswerTheirResultCodes) {
  struct Case {
    const char* what;
    UserLevel current;
    UserLevel expected;
    UserLevel next;
    UserLevel acting;
    // When present, the directory looks up this user and compares its stored level with acting;
    // when absent, acting is taken as given.
    std::optional<RemoteActor> actor;
    std::int64_t target_link = 1;
    std::uint8_t code;
    UserLevel after;
  };
  // Names the entry seeded in each case below, a Moderator on link 1 and slot 10. It therefore
  // passes with an acting level of Moderator and fails with Admin.
  const RemoteActor mod{"mod", 1, 10};
  const Case set_cases[] = {
      {"an admin raises a user", UserLevel::User, UserLevel::User, UserLevel::Moderator,
       UserLevel::Admin, std::nullopt, 1, 0, UserLevel::Moderator},
      {"an acting level below Moderator does nothing", UserLevel::Leech, UserLevel::Leech,
       UserLevel::Leech, UserLevel::User, std::nullopt, 1, 1, UserLevel::Leech},
      {"a new level not below the acting one", UserLevel::User, UserLevel::User, UserLevel::Admin,
       UserLevel::Admin, std::nullopt, 1, 1, UserLevel::User},
      {"a target of the acting level is left alone", UserLevel::Moderator, UserLevel::Moderator,
       UserLevel::User, UserLevel::Moderator, std::nullopt, 1, 1, UserLevel::Moderator},
      {"the expected level differs", UserLevel::User, UserLevel::Leech, UserLevel::Leech,
       UserLevel::Admin, std::nullopt, 1, 2, UserLevel::User},
      {"another owner", UserLevel::User, UserLevel::User, UserLevel::Leech, UserLevel::Admin,
       std::nullopt, 9, 2, UserLevel::User},
      {"a named actor of the acting level", UserLevel::User, UserLevel::User, UserLevel::Leech,
       UserLevel::Moderator, mod, 1, 0, UserLevel::Leech},
      {"a named actor of another level", UserLevel::User, UserLevel::User, UserLevel::Leech,
       UserLevel::Admin, mod, 1, 2, UserLevel::User},
  };
  for (const Case& c : set_cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so a level changed by one row cannot satisfy or break the
    // next.
    NetworkUserDirectory directory;
    (void)directory.upsert_remote_user(published("mod", 1, 10, UserLevel::Moderator), nullptr);
    (void)directory.upsert_remote_user(published("tom", 1, 10, c.current), nullptr);
    EXPECT_EQ(directory.set_remote_level("Tom", c.target_link, 10, c.expected, c.next, c.acting,
                                         c.actor),
              c.code);
    EXPECT_EQ(directory.lookup_network_user("tom")->level, c.after);
  }

  struct ResetCase {
    const char* what;
    UserLevel current;
    UserLevel acting;
    std::uint8_t code;
    UserLevel after;
  };
  // Resetting has its own codes: 0 for a Leech made User, 1 when the target is a User already, and
  // 2 when the acting level is too low for it.
  const ResetCase reset_cases[] = {
      {"a Leech becomes User", UserLevel::Leech, UserLevel::Moderator, 0, UserLevel::User},
      {"a User stays", UserLevel::User, UserLevel::Moderator, 1, UserLevel::User},
      {"an acting level below Moderator", UserLevel::Leech, UserLevel::User, 2, UserLevel::Leech},
      {"a target not below the acting level", UserLevel::Admin, UserLevel::Moderator, 2,
       UserLevel::Admin},
  };
  for (const ResetCase& c : reset_cases) {
    SCOPED_TRACE(c.what);
    NetworkUserDirectory directory;
    (void)directory.upsert_remote_user(published("tom", 1, 10, c.current), nullptr);
    EXPECT_EQ(directory.reset_remote_level("tom", 1, 10, c.acting, std::nullopt), c.code);
    EXPECT_EQ(directory.lookup_network_user("tom")->level, c.after);
  }
  NetworkUserDirectory directory;
  (void)directory.upsert_remote_user(published("tom", 1, 10, UserLevel::Leech), nullptr);
  // A link that does not own the entry gives 3 here, where set_remote_level answers 2.
  EXPECT_EQ(directory.reset_remote_level("tom", 2, 10, UserLevel::Admin, std::nullopt), 3);
}

// Code 0 means changed, 1 that the flag already has the wanted value, and 2 that the route or the
// expected flag does not match.
TEST(NetworkUserDirectory, TheMuzzleFlagChangesOnlyOnItsRouteAndExpectedState) {
  struct Case {
    const char* what;
    std::int64_t link_id;
    std::int32_t slot;
    bool expected;
    bool muzzled;
    std::uint8_t code;
  };
  // The wanted value is compared before the expected one: the third row expects true while the
  // flag is false, yet it answers 1 because unmuzzled is what was asked for. The fourth row, with
  // the same wrong expectation, asks for a change and gets 2.
  const Case cases[] = {
      {"the main entry is muzzled", 1, 10, false, true, 0},
      {"the further entry on another link is muzzled", 2, 20, false, true, 0},
      {"already unmuzzled", 1, 10, true, false, 1},
      {"another current flag", 1, 10, true, true, 2},
      {"another link id on the slot", 9, 10, false, true, 2},
      {"no entry on that slot", 1, 30, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkUserDirectory directory;
    (void)directory.upsert_remote_user(published("tom", 1, 10), nullptr);
    ASSERT_TRUE(directory.add_remote_terminal(published("tom", 2, 20)));
    const std::uint64_t before = directory.change_counter();
    EXPECT_EQ(directory.set_remote_muzzled("Tom", c.link_id, c.slot, c.expected, c.muzzled),
              c.code);
    // One change moves the counter by exactly one, and a refusal leaves it alone.
    EXPECT_EQ(directory.change_counter(), c.code == 0 ? before + 1 : before);
    const std::vector<NetworkUserView> entries = directory.remote_user_entries("tom");
    ASSERT_EQ(entries.size(), 2U);
    for (const NetworkUserView& entry : entries) {
      // Entries of one nick are muzzled one by one, so the other entry must stay as it was even
      // when the call succeeds.
      const bool changed = c.code == 0 && entry.link_slot == c.slot;
      EXPECT_EQ(entry.muzzled, changed) << entry.link_slot;
    }
  }
}

// An operator's kill marks every terminal of the nick, and the mark stays through each
// way its server's next report of the user replaces the entry.
TEST(NetworkUserDirectory, AKillMarksEveryTerminalOfTheNickUntilItLeaves) {
  NetworkUserDirectory directory;
  const auto killed_at = std::chrono::steady_clock::now();
  // The result counts the entries marked. An unknown nick gives 0, and the mark is not kept for a
  // user who arrives later.
  EXPECT_EQ(directory.mark_remote_user_killed("tom", killed_at), 0U);
  (void)directory.upsert_remote_user(published("tom", 1, 10), nullptr);
  ASSERT_TRUE(directory.add_remote_terminal(published("tom", 2, 20)));
  (void)directory.upsert_remote_user(published("ann", 1, 10), nullptr);
  const std::uint64_t before = directory.change_counter();
  EXPECT_EQ(directory.mark_remote_user_killed("TOM", killed_at), 2U);
  // The mark does not count as a change to the directory.
  EXPECT_EQ(directory.change_counter(), before);

  // The main entry republished, a further one republished, and the main entry taken
  // over by its own server's newcomer.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(directory.update_remote_user(published("tom", 1, 10))));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(directory.update_remote_user(published("tom", 2, 20))));
  // (No one else changes the directory: the ownership lock is not needed.)
  (void)directory.replace_remote_user_held(published("Tom", 1, 10));
  ASSERT_TRUE(directory.add_remote_terminal_held(published("tom", 2, 20)));
  const std::vector<NetworkUserView> entries = directory.remote_user_entries("tom");
  ASSERT_EQ(entries.size(), 2U);
  for (const NetworkUserView& entry : entries) {
    EXPECT_EQ(entry.killed_at, killed_at) << entry.link_slot;
  }
  // ann sits on the same link and slot as one of tom's entries, which shows that the mark follows
  // the nick and not the route.
  EXPECT_FALSE(directory.lookup_terminal_user("ann", 10)->killed_at);

  // Once it has left, the nick's next user starts unmarked.
  (void)directory.remove_remote_user_held("tom", nullptr);
  (void)directory.upsert_remote_user(published("tom", 1, 10), nullptr);
  EXPECT_FALSE(directory.lookup_terminal_user("tom", 10)->killed_at);
}

// The entry is found by nick, link id and slot together, and a mismatch in either number answers
// NotFound without touching it.
TEST(NetworkUserDirectory, ARemoteCloakIsSetOnlyOnTheEntryOfThatLink) {
  using Kind = RemoteCloakOutcome::Kind;
  struct Case {
    const char* what;
    std::int64_t link_id;
    std::int32_t slot;
    std::optional<bool> cloaked;
    Kind kind;
  };
  // The entry starts visible, so the absent value, which flips the cloak, ends cloaked just as an
  // explicit true does.
  const Case cases[] = {
      {"cloaked on its own link", 1, 10, true, Kind::Changed},
      {"flipped", 1, 10, std::nullopt, Kind::Changed},
      {"already visible", 1, 10, false, Kind::Unchanged},
      {"another link id on the slot", 9, 10, true, Kind::NotFound},
      {"no entry on that slot", 1, 30, true, Kind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkUserDirectory directory;
    (void)directory.upsert_remote_user(published("tom", 1, 10), nullptr);
    const std::uint64_t before = directory.change_counter();
    const RemoteCloakOutcome outcome = directory.set_remote_cloak_state("Tom", c.link_id, c.slot, c.cloaked);
    EXPECT_EQ(outcome.kind, c.kind);
    const bool changed = c.kind == Kind::Changed;
    // The outcome carries an entry only when something changed, and that copy already shows the
    // new state.
    EXPECT_EQ(outcome.entry.has_value(), changed);
    if (changed) {
      EXPECT_TRUE(outcome.entry->cloaked);
      EXPECT_EQ(outcome.entry->name, "tom");
    }
    EXPECT_EQ(directory.change_counter(), changed ? before + 1 : before);
    EXPECT_EQ(directory.remote_user_entries("tom").front().cloaked, changed);
  }
}

TEST(NetworkUserDirectory, ARemoteUserModeTouchesPrivilegedCategoriesOnlyAboveUser) {
  // Bits of the mode mask. Turning a category off with a minus sign sets its bit, so a set bit
  // means muted.
  constexpr std::uint64_t kError = 0x2;
  constexpr std::uint64_t kKill = 0x200;
  struct Case {
    const char* what;
    UserLevel level;
    std::int64_t link_id;
    const char* mode;
    std::uint8_t code;
    std::uint64_t mask;
  };
  // Code 1 says that the entry was found on that link, not that its mask changed: a plain user's
  // -KILL answers 1 and leaves the mask at 0. For the Moderator both words apply, 0x200 | 0x2 =
  // 0x202.
  const Case cases[] = {
      {"a plain category", UserLevel::User, 1, "-ERROR", 1, kError},
      {"a privileged one below Moderator", UserLevel::User, 1, "-KILL", 1, 0},
      {"a privileged one for a Moderator", UserLevel::Moderator, 1, "-KILL -ERROR", 1, kKill | kError},
      {"another link", UserLevel::User, 2, "-ERROR", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetworkUserDirectory directory;
    (void)directory.upsert_remote_user(published("tom", 1, 10, c.level), nullptr);
    const std::uint64_t before = directory.change_counter();
    EXPECT_EQ(directory.apply_remote_user_mode("Tom", c.link_id, 10, c.mode), c.code);
    EXPECT_EQ(directory.remote_user_entries("tom").front().mode_mask, c.mask);
    // The counter follows the mask rather than the code, and two categories in one call count as
    // one change.
    EXPECT_EQ(directory.change_counter(), c.mask != 0 ? before + 1 : before);
  }
}

// When a user's last terminal goes, its transfer totals outlive the entry, so they can be picked
// up again from the carried record.
TEST(NetworkUserDirectory, RemovalsKeepTotals) {
  NetworkUserDirectory directory;
  FakeMemberships channels;
  NetworkUserView ann = published("ann", 1, 10);
  ann.transfers.total_downloads = 7;
  ann.transfers.total_uploads = 3;
  (void)directory.upsert_remote_user(ann, &channels);

  const std::optional<RemovedRemoteEntry> removed = directory.remove_remote_terminal("ann", 10, &channels);
  ASSERT_TRUE(removed.has_value());
  // ann had a single entry, so nothing of the nick remains and its channels are left. With a
  // further terminal still online the user would not be gone.
  EXPECT_FALSE(removed->still_present);
  EXPECT_EQ(channels.departed, std::vector<std::string>{"ann"});
  // The kept totals are the registry's carried record of the user.
  const std::optional<CarriedTransferRecord> carried = directory.carried_transfer_lookup("ann");
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->total_downloads, 7U);
  EXPECT_EQ(carried->total_uploads, 3U);
  // A second removal finds nothing and gives an empty result.
  EXPECT_FALSE(directory.remove_remote_terminal("ann", 10, &channels).has_value());
}

// The carried figures of one user that two terminals (or two servers) bring: the smaller
// base figures, the since-base figures added up to the largest count, the larger totals.
TEST(NetworkUserDirectory, CarriedFiguresOfOneUserMergeIntoOneRecord) {
  // The largest count, used to show that the sum stops there instead of wrapping round to a small
  // number.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const CarriedTransferRecord first{{10, 20, 3, 4}, 13, 24};
  const CarriedTransferRecord second{{8, 25, 2, kMax - 1}, 12, 30};
  // Bases min(10, 8) = 8 and min(20, 25) = 20; since-base figures 3 + 2 = 5, and 4 + (kMax - 1),
  // which would overflow, held at kMax; totals max(13, 12) = 13 and max(24, 30) = 30.
  const CarriedTransferRecord merged{{8, 20, 5, kMax}, 13, 30};

  NetworkUserDirectory directory;
  EXPECT_FALSE(directory.carry_local_transfer("ann", first));
  EXPECT_EQ(directory.carried_transfer_lookup("ann"), first);
  // The second call meets a stored record and merges into it instead of replacing it.
  EXPECT_FALSE(directory.carry_local_transfer("ann", second));
  EXPECT_EQ(directory.carried_transfer_lookup("ann"), merged);

  // The published figures of two terminals: the transfers in progress added, the totals
  // the larger (each is the user's whole total), carried parts as above, and a carried
  // part that only one side has kept as it is.
  RemoteTransferFigures left{.current_downloads = 1, .total_downloads = 13, .carried = first.carried};
  RemoteTransferFigures right{.current_downloads = 2, .total_downloads = 12, .carried = second.carried};
  // Downloads in progress give 1 + 2 = 3, while the totals give 13 and not 25, because adding them
  // would count the same transfers twice.
  const RemoteTransferFigures both = merge_transfer_figures(left, right);
  EXPECT_EQ(both.current_downloads, 3U);
  EXPECT_EQ(both.total_downloads, 13U);
  EXPECT_EQ(both.carried, merged.carried);
  right.carried.reset();
  EXPECT_EQ(merge_transfer_figures(left, right).carried, first.carried);
  // The same result with the sides exchanged: a missing carried part is not treated as zeros,
  // whichever argument lacks it.
  EXPECT_EQ(merge_transfer_figures(right, left).carried, first.carried);
}

// The two lookups differ on purpose: a caller that uses lookup_network_user must check suppressed
// itself, while the location lookup behaves as if the user were absent.
TEST(NetworkUserDirectory, ASuppressedEntryIsFoundButNotLocated) {
  NetworkUserDirectory directory;
  NetworkUserView hidden = published("Ghost", 1, 10);
  hidden.suppressed = true;
  (void)directory.upsert_remote_user(hidden, nullptr);
  EXPECT_TRUE(directory.lookup_network_user("GHOST").has_value());
  EXPECT_FALSE(directory.lookup_network_user_location("ghost").has_value());
}

} // namespace
} // namespace kestrum
