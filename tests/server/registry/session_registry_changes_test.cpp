// Changes to live sessions: user modes, hotlists, transfer counters, cloak, muzzles and
// the flood detector, levels, registration, data ports and link speeds.

#include <atomic>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/support/session_registry_fixture.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using Access = SessionRegistryTestAccess;
using TransferChangeKind = protocol::TransferStatusChange::Kind;

// The helpers look the session up again on each call and return copies, so a result shows the
// state at that moment and does not follow later changes.
class SessionChangesTest : public SessionRegistryTest {
protected:
  // A missing session is reported with EXPECT, since GoogleTest's ASSERT macros cannot be used in
  // a function that returns a value. Empty counters are returned then, so the test goes on to its
  // own checks without reading an empty optional.
  TransferCounters counters_of(const SessionHandle& handle) {
    const auto snapshot = reg().snapshot_by_session(handle);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->identity.transfer_counters : TransferCounters{};
  }
  SessionIdentity identity_of(const SessionHandle& handle) {
    const auto snapshot = reg().snapshot_by_session(handle);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->identity : SessionIdentity{};
  }
  // Finds the record by the text form of the session id, which is what the directory holds, so the
  // generation of the handle plays no part in the match. Empty means that the session is not
  // published.
  std::optional<PublishedSessionRecord> published(const SessionHandle& handle) {
    for (const PublishedSessionRecord& record : reg().published_session_records()) {
      if (record.session_id_text == session_id_text(handle.id)) {
        return record;
      }
    }
    return std::nullopt;
  }
  // Sets the kind alone, which is enough for a transfer that starts or ends. A status report
  // carries figures of its own and is written out where it is needed.
  static protocol::TransferStatusChange report(TransferChangeKind kind) { return {kind}; }
};

TEST_F(SessionChangesTest, UserModeChangesRewriteTheMirrorsAndAnUnchangedMaskLeavesTheRevision) {
  const SessionHandle user = login({.name = "ann", .account = test_account(1)});
  const SessionHandle mod = login({.name = "mod", .level = UserLevel::Moderator});

  // Read after both logins, so that the comparisons below measure nothing but the mode changes.
  const std::uint64_t before = Access::revision(reg());
  // The notice is on to begin with, so asking for it again changes nothing. Unchanged is an
  // ordinary answer here and not a refusal.
  EXPECT_EQ(reg().apply_user_mode(user, "+ERROR").kind, UserModeOutcome::Kind::Unchanged);
  // A moderator-only mode is skipped for a User.
  EXPECT_EQ(reg().apply_user_mode(user, "-WALLOP").kind, UserModeOutcome::Kind::Unchanged);
  EXPECT_EQ(Access::revision(reg()), before);

  const UserModeOutcome changed = reg().apply_user_mode(user, "-error");
  ASSERT_EQ(changed.kind, UserModeOutcome::Kind::Changed);
  EXPECT_EQ(changed.change->name, "ann");
  // A set bit means that the notice is switched off: "-error" leaves exactly this bit in the mask,
  // and "ALL" further down brings the mask back to 0. The error_notice_off flag has to agree with
  // it.
  EXPECT_EQ(changed.change->mode_mask, protocol::kUserModeError);
  EXPECT_EQ(changed.change->account, test_account(1));
  EXPECT_EQ(Access::revision(reg()), before + 1);
  EXPECT_TRUE(identity_of(user).error_notice_off);
  EXPECT_EQ(reg().mode_state(user), (ModeState{UserLevel::User, protocol::kUserModeError}));

  // One text may hold several words, and they are applied as one change. The flag for WHOIS is
  // read from the snapshot itself, while the one for errors above is part of the identity.
  const UserModeOutcome wallops = reg().apply_user_mode(mod, "-WALLOP -WHOIS");
  ASSERT_EQ(wallops.kind, UserModeOutcome::Kind::Changed);
  EXPECT_TRUE(wallops.change->wallop_notice_off);
  EXPECT_FALSE(wallops.change->account.has_value());
  EXPECT_TRUE(reg().snapshot_by_session(mod)->whois_notice_off);
  EXPECT_EQ(reg().apply_user_mode(mod, "ALL").change->mode_mask, 0u);

  // A closing session is still in the registry but is treated as not found, both for changes and
  // for reading the mode.
  Access::mark_closing(reg(), user);
  EXPECT_EQ(reg().apply_user_mode(user, "none").kind, UserModeOutcome::Kind::NotFound);
  EXPECT_FALSE(reg().mode_state(user).has_value());
}

TEST_F(SessionChangesTest, HotlistLimits) {
  struct Case {
    UserLevel level;
    std::uint64_t limit;
    // The answer to a sixth, new name. The first five fit in every row, so the rows differ only
    // here.
    HotlistAddOutcome sixth;
  };
  const std::vector<Case> cases{
      {UserLevel::User, 5, HotlistAddOutcome::Full},
      {UserLevel::Leech, 5, HotlistAddOutcome::Full},
      {UserLevel::User, 0, HotlistAddOutcome::Added},
      {UserLevel::Moderator, 5, HotlistAddOutcome::Added},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << user_level_number(c.level) << " limit " << c.limit);
    RegistryHarness h;
    const SessionHandle owner = h.login({.name = "owner", .level = c.level});
    for (int i = 0; i < 5; ++i) {
      const std::string key = "u" + std::to_string(i);
      // The folded key and the name to show are passed separately, and the entry keeps both, as
      // the check of the remaining hotlist below confirms.
      ASSERT_EQ(h.reg().hotlist_add(owner, key, "U" + std::to_string(i), c.limit),
                HotlistAddOutcome::Added);
    }
    // Being listed is checked before the limit: a User with 5 of 5 entries who repeats one is told
    // AlreadyListed and not Full.
    EXPECT_EQ(h.reg().hotlist_add(owner, "u0", "U0", c.limit), HotlistAddOutcome::AlreadyListed);
    // A limit of 0 means no limit, and a Moderator may go past 5. A User or Leech with a limit of
    // 5 is refused the sixth.
    EXPECT_EQ(h.reg().hotlist_add(owner, "u5", "U5", c.limit), c.sixth);
  }

  const SessionHandle owner = login({.name = "owner"});
  ASSERT_EQ(reg().hotlist_add(owner, "a", "A", 0), HotlistAddOutcome::Added);
  ASSERT_EQ(reg().hotlist_add(owner, "b", "B", 0), HotlistAddOutcome::Added);
  ASSERT_EQ(reg().hotlist_add(owner, "c", "C", 0), HotlistAddOutcome::Added);
  // Removing the middle entry must keep the order of the others: a stays at index 0 and c moves
  // from 2 to 1.
  EXPECT_EQ(reg().hotlist_remove(owner, "b"), HotlistRemoveOutcome::Removed);
  EXPECT_EQ(reg().hotlist_remove(owner, "b"), HotlistRemoveOutcome::NotListed);
  // Watchers are looked up from the watched name, the other way round from the hotlist. Removing b
  // must leave the owner listed as a watcher of c.
  EXPECT_EQ(reg().hotlist_watchers("c").size(), 1u);
  Access::edit(reg(), owner, [](SessionEntry& entry) {
    ASSERT_EQ(entry.hotlist.size(), 2u);
    EXPECT_EQ(entry.hotlist[0].username_key, "a");
    EXPECT_EQ(entry.hotlist[1].username_key, "c");
    EXPECT_EQ(entry.hotlist[1].display_name, "C");
  });
  Access::mark_closing(reg(), owner);
  EXPECT_EQ(reg().hotlist_add(owner, "d", "D", 0), HotlistAddOutcome::NotFound);
  EXPECT_EQ(reg().hotlist_remove(owner, "a"), HotlistRemoveOutcome::NotFound);
}

TEST_F(SessionChangesTest, TransferCountersSaturateAndStopAtZeroAtEveryLevel) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    UserLevel level;
    TransferCounters before;
    TransferChangeKind kind;
    TransferCounters after;
  };
  // A start adds one to the current count and to the total; an end takes one from the current
  // count only. At the top of the range the count stays at kMax instead of wrapping to 0, and an
  // end at 0 stays at 0. Each report also sets observed, even when no number moves.
  const std::vector<Case> cases{
      {UserLevel::User, {.observed = true}, TransferChangeKind::DownloadEnded, {.observed = true}},
      {UserLevel::User,
       {.current_downloads = kMax, .total_downloads = kMax, .observed = true},
       TransferChangeKind::DownloadStarted,
       {.current_downloads = kMax, .total_downloads = kMax, .observed = true}},
      {UserLevel::User,
       {.current_uploads = 2, .total_uploads = 5},
       TransferChangeKind::UploadStarted,
       {.current_uploads = 3, .total_uploads = 6, .observed = true}},
      {UserLevel::User, {.current_uploads = 2}, TransferChangeKind::UploadEnded, {.current_uploads = 1, .observed = true}},
      // A Leech's transfers count like anyone's.
      {UserLevel::Leech,
       {.current_downloads = 1},
       TransferChangeKind::DownloadStarted,
       {.current_downloads = 2, .total_downloads = 1, .observed = true}},
      {UserLevel::Leech, {.current_uploads = 1}, TransferChangeKind::UploadEnded, {.observed = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    RegistryHarness h;
    const SessionHandle handle = h.login({.name = "cat", .level = c.level, .counters = c.before});
    ASSERT_TRUE(h.reg().update_transfer_counters(handle, report(c.kind)).has_value());
    // The whole structure is compared, so a report that touched the counters of the other
    // direction would fail as well.
    EXPECT_EQ(h.reg().snapshot_by_session(handle)->identity.transfer_counters, c.after);
  }

  // A status report is taken at every level.
  const SessionHandle leech = login({.name = "leech", .level = UserLevel::Leech});
  // A status report replaces the current counts with its own 3 and 4 instead of adding to them.
  // The third figure is left out and the fourth is 7.
  ASSERT_TRUE(reg()
                  .update_transfer_counters(leech, {TransferChangeKind::StatusReport, 3, 4, std::nullopt, 7})
                  .has_value());
  const TransferCounters reported = counters_of(leech);
  EXPECT_EQ(reported.current_downloads, 3u);
  EXPECT_EQ(reported.current_uploads, 4u);
  // An absent figure stays empty in one field and reads as 0 in the other, so a figure not sent
  // can be told from a reported 0.
  EXPECT_FALSE(reported.status_third.has_value());
  EXPECT_EQ(reported.status_third_or_zero, 0u);
  EXPECT_EQ(reported.status_fourth, std::optional<std::uint16_t>(7));

  Access::mark_closing(reg(), leech);
  EXPECT_EQ(reg().update_transfer_counters(leech, report(TransferChangeKind::DownloadStarted)),
            std::unexpected(SessionRegistryError::ReservationNotFound));
}

TEST_F(SessionChangesTest, TotalsReachTheOtherTerminalsWithoutBeingPublished) {
  const TestLogin dee{.name = "dee",
                      .account = test_account(3),
                      .counters = {.total_downloads = 4, .observed = true}};
  // Both terminals log in with the same account and a total of 4, so they share one user whose
  // total must stay the same on both.
  const SessionHandle first = login(dee);
  const SessionHandle second = login(dee);
  // The directory and its revision are taken before the transfer, to show afterwards that nothing
  // was published.
  const auto directory = reg().published_session_records();
  const std::uint64_t published = Access::published_revision(reg());

  ASSERT_TRUE(reg().update_transfer_counters(first, report(TransferChangeKind::DownloadStarted)).has_value());
  EXPECT_EQ(counters_of(first).current_downloads, 1u);
  EXPECT_EQ(counters_of(first).total_downloads, 5u);
  // The current count belongs to the terminal that has the transfer, the total to the user: after
  // one start the first shows 1 and 5, the second 0 and 5.
  EXPECT_EQ(counters_of(second).current_downloads, 0u);
  EXPECT_EQ(counters_of(second).total_downloads, 5u);
  EXPECT_EQ(Access::published_revision(reg()), published);
  EXPECT_EQ(reg().published_session_records(), directory);
}

TEST_F(SessionChangesTest, CloakPermissionAndToggle) {
  const SessionHandle user = login({.name = "eve"});
  // A User is refused outright, even for a toggle that would have something to change.
  EXPECT_EQ(reg().set_cloak_state(user, CloakRequest::Toggle).kind,
            CloakOutcome::Kind::NotPermitted);

  const TestLogin mod{.name = "Mod", .level = UserLevel::Moderator, .account = test_account(4),
                      .link_speed = 6};
  const SessionHandle first = login(mod);
  const SessionHandle second = login(mod);
  // Asking for the state the user is already in gives Unchanged, so a caller can tell that there
  // is nothing to announce.
  EXPECT_EQ(reg().set_cloak_state(first, CloakRequest::Off).kind, CloakOutcome::Kind::Unchanged);

  const CloakOutcome on = reg().set_cloak_state(first, CloakRequest::Toggle);
  ASSERT_EQ(on.kind, CloakOutcome::Kind::Changed);
  EXPECT_EQ(on.change->name, "Mod");
  EXPECT_TRUE(on.change->cloaked);
  EXPECT_EQ(on.change->link_speed, 6);
  // Every terminal is cloaked, and the published directory shows it at once.
  EXPECT_TRUE(identity_of(second).cloaked);
  EXPECT_TRUE(published(first)->cloaked);
  EXPECT_TRUE(published(second)->cloaked);
  // The published revision has caught up with the registry's own. Transfer totals and muzzles, by
  // contrast, move on without being published.
  EXPECT_EQ(Access::published_revision(reg()), Access::revision(reg()));

  // The second terminal was cloaked through the first, so it has nothing left to change. The
  // toggle after it starts from that shared state and uncloaks both.
  EXPECT_EQ(reg().set_cloak_state(second, CloakRequest::On).kind, CloakOutcome::Kind::Unchanged);
  const CloakOutcome off = reg().set_cloak_state(second, CloakRequest::Toggle);
  ASSERT_EQ(off.kind, CloakOutcome::Kind::Changed);
  EXPECT_FALSE(identity_of(first).cloaked);
  EXPECT_FALSE(published(first)->cloaked);
}

TEST_F(SessionChangesTest, AMuzzleSpreadsToEveryTerminalUnpublished) {
  const TestLogin fay{.name = "fay", .account = test_account(5)};
  const SessionHandle first = login(fay);
  const SessionHandle second = login(fay);
  const std::uint64_t revision = Access::revision(reg());
  const std::uint64_t published = Access::published_revision(reg());

  // The second argument is the state the caller expects, the third the one it wants. Expecting a
  // muzzle that is not there gives NotFound; expecting false and wanting false gives Already;
  // expecting false and wanting true makes the change.
  EXPECT_EQ(reg().set_muzzled(first, true, false), MuzzleOutcome::NotFound); // not muzzled yet
  EXPECT_EQ(reg().set_muzzled(first, false, false), MuzzleOutcome::Already);
  EXPECT_EQ(reg().set_muzzled(first, false, true), MuzzleOutcome::Changed);
  EXPECT_TRUE(identity_of(first).muzzled);
  EXPECT_TRUE(identity_of(second).muzzled);
  // The registry's revision moves while the published one stays, so the muzzle is a real change
  // that the directory does not show.
  EXPECT_GT(Access::revision(reg()), revision);
  EXPECT_EQ(Access::published_revision(reg()), published);
  // The muzzle is lifted through the other terminal, which works because the state is the same on
  // both.
  EXPECT_EQ(reg().set_muzzled(second, true, false), MuzzleOutcome::Changed);
  EXPECT_FALSE(identity_of(first).muzzled);
}

TEST_F(SessionChangesTest, FloodWindowKeepsAMessageExactlyTheWindowOld) {
  // The limit for equal texts is set to 100 so that it cannot interfere; the total of 3 within 10
  // seconds decides alone.
  const ChatFloodSettings limits{.window_seconds = 10,
                                 .same_message_count = 100,
                                 .total_message_count = 3,
                                 .mute_minutes = 2,
                                 .enabled = true};
  const SessionHandle user = login({.name = "gus"});
  const auto start = clock->monotonic_now();
  // The time is handed to check_flood with each message, so the test clock stands still and a
  // message can be placed to the millisecond.
  const auto send = [&](std::chrono::milliseconds at, std::string_view text) {
    return reg().check_flood(user, "#chat", text, limits, start + at);
  };
  // Three messages reach the total of 3 without going over it. The muzzle comes when the count is
  // above the limit, that is with the fourth.
  EXPECT_EQ(send(0ms, "a"), FloodVerdict::NotFlooding);
  EXPECT_EQ(send(1ms, "b"), FloodVerdict::NotFlooding);
  EXPECT_EQ(send(2ms, "c"), FloodVerdict::NotFlooding);
  // The fourth within 10 s: the first is exactly 10 s old and still counts.
  EXPECT_EQ(send(10s, "d"), FloodVerdict::NewlyMuzzled);
  // The muzzle runs for two minutes from the message that caused it, at 10 s, so it ends at 130 s.
  // This message at 70 s falls inside it.
  EXPECT_EQ(send(10s + 1min, "e"), FloodVerdict::StillMuzzled);
  EXPECT_TRUE(reg().flood_muzzle_outlasts(user, start + 11s));
  EXPECT_FALSE(reg().flood_muzzle_expired(user, start + 11s));
  // At exactly 130 s the muzzle counts as expired; the end itself no longer belongs to it. The
  // next message is sent at that same moment and passes.
  EXPECT_TRUE(reg().flood_muzzle_expired(user, start + 10s + 2min));
  // Once the muzzle is over the history starts afresh.
  EXPECT_EQ(send(10s + 2min, "f"), FloodVerdict::NotFlooding);

  // One millisecond more and the first message has left the window.
  RegistryHarness h;
  // A new user in a new registry repeats the first three messages, so that the time of the fourth
  // is the only difference that matters.
  const SessionHandle other = h.login({.name = "hal"});
  for (const auto at : {0ms, 1ms, 2ms}) {
    ASSERT_EQ(h.reg().check_flood(other, "#chat", "x" + std::to_string(at.count()), limits,
                                  start + at),
              FloodVerdict::NotFlooding);
  }
  // The first message is now 10'001 ms old and drops out. The ones at 1 ms and 2 ms remain and
  // make 3 with this one, which is not above the limit.
  EXPECT_EQ(h.reg().check_flood(other, "#chat", "y", limits, start + 10001ms),
            FloodVerdict::NotFlooding);
  // Duplicates: a limit of 1 muzzles the second equal text.
  const ChatFloodSettings duplicates{.window_seconds = 10, .same_message_count = 1,
                                     .total_message_count = 100, .mute_minutes = 1,
                                     .enabled = true};
  EXPECT_EQ(h.reg().check_flood(other, "#b", "same", duplicates, start), FloodVerdict::NotFlooding);
  EXPECT_EQ(h.reg().check_flood(other, "#b", "same", duplicates, start), FloodVerdict::NewlyMuzzled);
}

TEST_F(SessionChangesTest, ModeratorsAndUsersJustRaisedAreNeverMuzzled) {
  // With limits of 0 a single message is already one too many. A verdict of NotFlooding must
  // therefore come from the level or the switch, and not from a low count.
  const ChatFloodSettings limits{.window_seconds = 10, .same_message_count = 0,
                                 .total_message_count = 0, .mute_minutes = 5, .enabled = true};
  const auto now = clock->monotonic_now();
  const SessionHandle mod = login({.name = "mod", .level = UserLevel::Moderator});
  EXPECT_EQ(reg().check_flood(mod, "#c", "x", limits, now), FloodVerdict::NotFlooding);

  const SessionHandle user = login({.name = "ivy", .account = test_account(6)});
  const SessionHandle admin = login({.name = "adm", .level = UserLevel::Admin});
  ASSERT_EQ(reg().check_flood(user, "#c", "x", limits, now), FloodVerdict::NewlyMuzzled);
  // After actor and target come the actor's level, the level the target is expected to have, the
  // new level and the account. Raising ivy has to succeed, or the checks below would still see a
  // muzzled User.
  ASSERT_EQ(reg()
                .set_user_level(admin, user, UserLevel::Admin, UserLevel::User,
                                UserLevel::Moderator, test_account(6))
                .kind,
            LevelChangeOutcome::Kind::Changed);
  // One second later the muzzle of five minutes would still be running; the raised level has ended
  // it.
  EXPECT_EQ(reg().check_flood(user, "#c", "x", limits, now + 1s), FloodVerdict::NotFlooding);
  EXPECT_FALSE(reg().flood_muzzle_outlasts(user, now));

  // Switched off: nobody is muzzled and a running muzzle goes.
  const SessionHandle jon = login({.name = "jon"});
  ASSERT_EQ(reg().check_flood(jon, "#c", "x", limits, now), FloodVerdict::NewlyMuzzled);
  // The answer tells whether there was something to clear: true for the running muzzle, false when
  // asked again at once.
  EXPECT_TRUE(reg().clear_flood_state(jon, now));
  EXPECT_FALSE(reg().clear_flood_state(jon, now));
  ASSERT_EQ(reg().check_flood(jon, "#c", "x", limits, now), FloodVerdict::NewlyMuzzled);
  // A copy with the same limits of 0 and only the switch changed, so the verdict can come from
  // nothing else. The check also ends the muzzle jon already had, although no one cleared it.
  ChatFloodSettings off = limits;
  off.enabled = false;
  EXPECT_EQ(reg().check_flood(jon, "#c", "x", off, now), FloodVerdict::NotFlooding);
  EXPECT_FALSE(reg().flood_muzzle_outlasts(jon, now));
}

TEST_F(SessionChangesTest, LevelChangeChecks) {
  using Kind = LevelChangeOutcome::Kind;
  const SessionHandle admin = login({.name = "adm", .level = UserLevel::Admin});
  const TestLogin kim{.name = "Kim", .account = test_account(7)};
  const SessionHandle target = login(kim);
  const SessionHandle sibling = login(kim);
  const SessionHandle elite = login({.name = "eli", .level = UserLevel::Elite});
  // What the actor claims and what is expected back. The expected level is the one the caller
  // believes the target has, which lets the registry refuse a change based on an outdated view.
  struct Case {
    // Empty stands for an actor without a session here. A local actor is checked against its own
    // session, so a claimed level that differs is refused.
    std::optional<SessionHandle> actor;
    UserLevel actor_level;
    SessionHandle target;
    UserLevel expected;
    UserLevel new_level;
    Kind kind;
  };
  // The fourth row expects a Leech where the target is a User, and the mismatch is answered with
  // TargetNotFound although the session exists. In the fifth the expected level is right, but
  // Elite stands above the Admin who asks.
  const std::vector<Case> cases{
      // A new level equal to the actor's.
      {admin, UserLevel::Admin, target, UserLevel::User, UserLevel::Admin, Kind::NotPermitted},
      {std::nullopt, UserLevel::User, target, UserLevel::User, UserLevel::Leech, Kind::NotPermitted},
      // A local actor whose level is not the one given.
      {admin, UserLevel::Elite, target, UserLevel::User, UserLevel::Moderator, Kind::NotPermitted},
      {admin, UserLevel::Admin, target, UserLevel::Leech, UserLevel::Moderator, Kind::TargetNotFound},
      {admin, UserLevel::Admin, elite, UserLevel::Elite, UserLevel::User, Kind::TargetOutranksActor},
  };
  // The rows share one registry, which works because each of them is refused and leaves the levels
  // alone. The successful change afterwards still expects the target to be a User.
  for (const Case& c : cases) {
    // The target goes before the actor's level here, while the structure lists the level first.
    EXPECT_EQ(reg()
                  .set_user_level(c.actor, c.target, c.actor_level, c.expected, c.new_level,
                                  test_account(7))
                  .kind,
              c.kind);
  }
  // A remote actor (no local session) is taken at its word.
  const LevelChangeOutcome changed = reg().set_user_level(
      std::nullopt, target, UserLevel::Admin, UserLevel::User, UserLevel::Moderator, test_account(8));
  ASSERT_EQ(changed.kind, Kind::Changed);
  EXPECT_EQ(changed.change->old_level, UserLevel::User);
  EXPECT_EQ(changed.change->new_level, UserLevel::Moderator);
  EXPECT_EQ(changed.change->name, "Kim");
  // The sibling was not named in the call but follows its user in level and account: it logged in
  // with account 7 and now has 8.
  EXPECT_EQ(identity_of(sibling).level, UserLevel::Moderator);
  EXPECT_EQ(identity_of(sibling).account, test_account(8));
  EXPECT_EQ(published(sibling)->level, user_level_number(UserLevel::Moderator));

  // Without an account to give, each terminal keeps the one it has: a raised guest stays
  // unregistered, a registered user keeps the account.
  const SessionHandle guest = login({.name = "gus"});
  ASSERT_EQ(reg()
                .set_user_level(admin, guest, UserLevel::Admin, UserLevel::User,
                                UserLevel::Moderator, std::nullopt)
                .kind,
            Kind::Changed);
  EXPECT_EQ(identity_of(guest).level, UserLevel::Moderator);
  EXPECT_FALSE(identity_of(guest).account.has_value());
  // The target has been a Moderator since the change above, so that is the level to expect now.
  // Passing no account leaves account 8 in place even when the level is lowered to User.
  ASSERT_EQ(reg()
                .set_user_level(admin, target, UserLevel::Admin, UserLevel::Moderator,
                                UserLevel::User, std::nullopt)
                .kind,
            Kind::Changed);
  EXPECT_EQ(identity_of(sibling).account, test_account(8));
}

TEST_F(SessionChangesTest, Unregistration) {
  const SessionHandle admin = login({.name = "adm", .level = UserLevel::Admin});
  const SessionHandle plain = login({.name = "lee"});
  const SessionHandle leech = login({.name = "lou", .level = UserLevel::Leech});
  const TestLogin mo{.name = "mo", .level = UserLevel::Moderator, .account = test_account(9)};
  const SessionHandle mod = login(mo);
  const SessionHandle mod_sibling = login(mo);

  // A User without an account has nothing to be taken away, and the call says so instead of
  // reporting success.
  EXPECT_EQ(reg().mark_user_unregistered(admin, plain, UserLevel::Admin),
            UnregisterOutcome::TargetNotRegistered);
  // The target is a Leech and ranks below the User who asks, so it is the actor's own level that
  // is too low for this call.
  EXPECT_EQ(reg().mark_user_unregistered(plain, leech, UserLevel::User),
            UnregisterOutcome::NotPermitted);
  // A Moderator gets past the check of its own level and is then stopped by the higher rank of the
  // target.
  EXPECT_EQ(reg().mark_user_unregistered(mod, admin, UserLevel::Moderator),
            UnregisterOutcome::TargetOutranksActor);
  // A Leech can be unregistered even without an account. The outcome is the level User, so for a
  // Leech this call raises the level.
  EXPECT_EQ(reg().mark_user_unregistered(admin, leech, UserLevel::Admin), UnregisterOutcome::Done);
  EXPECT_EQ(identity_of(leech).level, UserLevel::User);

  EXPECT_EQ(reg().mark_user_unregistered(admin, mod, UserLevel::Admin), UnregisterOutcome::Done);
  // Both terminals lose account and level, though only one was named, and the directory shows the
  // new level for each.
  for (const SessionHandle& handle : {mod, mod_sibling}) {
    EXPECT_EQ(identity_of(handle).level, UserLevel::User);
    EXPECT_FALSE(identity_of(handle).account.has_value());
    EXPECT_EQ(published(handle)->level, user_level_number(UserLevel::User));
  }
  // The same session that was TargetNotRegistered above is now TargetNotFound: closing is decided
  // before registration is looked at.
  Access::mark_closing(reg(), plain);
  EXPECT_EQ(reg().mark_user_unregistered(admin, plain, UserLevel::Admin),
            UnregisterOutcome::TargetNotFound);
}

TEST_F(SessionChangesTest, IdentityUpdatesRaiseButNeverLowerAndAnnounceTheLogin) {
  auto sink = std::make_shared<FakeLifecycleSink>(8);
  const TestLogin nia{.name = "nia", .account = test_account(10)};
  const SessionHandle first = login(nia);
  const SessionHandle second = login(nia);
  // Set only after both logins, so that the single event counted below comes from the identity
  // update and not from a commit.
  reg().set_lifecycle_sink(sink);

  auto raised = reg().update_session_identity(first, std::nullopt, UserLevel::Moderator, true);
  // The result has two layers: the outer one says whether the update was refused, the inner one
  // whether there was a live session to update. Both must hold before the snapshot is read.
  ASSERT_TRUE(raised && *raised);
  EXPECT_EQ((*raised)->identity.level, UserLevel::Moderator);
  EXPECT_TRUE(identity_of(second).muzzled);
  EXPECT_EQ(published(second)->level, user_level_number(UserLevel::Moderator));
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* login_event = std::get_if<SessionLoginEvent>(&sent[0]);
  ASSERT_NE(login_event, nullptr);
  EXPECT_EQ(login_event->handle, first);
  // The event announces the updated session as the user's first terminal, although two terminals
  // are online.
  EXPECT_TRUE(login_event->first_terminal);

  // The lower level is ignored while the rest of the same call is applied: the account becomes 11
  // and the muzzle is lifted on both terminals.
  auto kept = reg().update_session_identity(first, test_account(11), UserLevel::Leech, false);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(identity_of(second).level, UserLevel::Moderator);
  EXPECT_EQ(identity_of(second).account, test_account(11));
  EXPECT_FALSE(identity_of(second).muzzled);

  // Without a free place nothing changes.
  RegistryHarness h;
  const SessionHandle solo = h.login({.name = "ola"});
  // With no free place the update cannot announce the login, so it is refused as a whole and the
  // level stays User.
  auto full = std::make_shared<FakeLifecycleSink>(0);
  h.reg().set_lifecycle_sink(full);
  const auto refused = h.reg().update_session_identity(solo, std::nullopt, UserLevel::Admin, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SessionRegistryError::LifecycleBackpressure);
  EXPECT_EQ(h.reg().snapshot_by_session(solo)->identity.level, UserLevel::User);
  // A closing session is no error: the call succeeds with an empty value. Back on the fixture's
  // registry, whose sink still has room, so backpressure is not in play.
  Access::mark_closing(reg(), first);
  const auto closing = reg().update_session_identity(first, std::nullopt, UserLevel::Admin, true);
  ASSERT_TRUE(closing.has_value());
  EXPECT_FALSE(closing->has_value());
}

TEST_F(SessionChangesTest, DataPorts) {
  const SessionHandle user = login({.name = "pat", .data_port = 6699});
  const SessionHandle mod = login({.name = "mod", .level = UserLevel::Moderator});
  const SessionHandle admin = login({.name = "adm", .level = UserLevel::Admin});
  using Port = std::expected<std::optional<std::string>, SessionRegistryError>;
  // The second argument is the port the caller expects, or empty for no condition, and the third
  // the new one. Success without a name means that nothing changed, here because 6699 is already
  // set.
  EXPECT_EQ(reg().set_data_port(user, std::nullopt, 6699), Port(std::nullopt));
  // 1234 is not the port in use, so the change is dropped without an error. The next line expects
  // 6699, which is right, and gets the user's name back.
  EXPECT_EQ(reg().set_data_port(user, 1234, 7000), Port(std::nullopt));
  EXPECT_EQ(reg().set_data_port(user, 6699, 7000), Port("pat"));
  EXPECT_EQ(identity_of(user).data_port, 7000);
  // Only an Admin or above, on a lower level.
  EXPECT_EQ(reg().set_data_port_as(mod, user, 1), Port(std::unexpected(SessionRegistryError::ReservationNotFound)));
  // An Admin does not rank below itself, so acting on its own session is refused. The answer is
  // the same as for a session that does not exist.
  EXPECT_EQ(reg().set_data_port_as(admin, admin, 1), Port(std::unexpected(SessionRegistryError::ReservationNotFound)));
  EXPECT_EQ(reg().set_data_port_as(admin, user, 1), Port("pat"));
  Access::mark_closing(reg(), user);
  EXPECT_EQ(reg().set_data_port(user, std::nullopt, 2), Port(std::unexpected(SessionRegistryError::ReservationNotFound)));
}

// The delegated changes through a lifecycle sink: queued with their slot, applied by the
// consumer; without a place, refused with nothing changed.
TEST_F(SessionChangesTest, DelegatedPortAndSpeedChangesGoThroughTheSink) {
  // Needed for its executor, on which the answers are delivered. It is not run until the end, so
  // whatever is seen before that happened inside the calls themselves.
  boost::asio::io_context io;
  const SessionHandle user = login({.name = "quinn", .data_port = 6699, .link_speed = 2});

  // Without a sink the change is made at once.
  auto direct = reg().change_link_speed(io.get_executor(), std::nullopt, user, 5);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(identity_of(user).link_speed, 5);

  // A single place, so that the first queued change fills the sink and the second finds it full.
  auto sink = std::make_shared<FakeLifecycleSink>(1);
  reg().set_lifecycle_sink(sink);
  auto queued = reg().change_data_port(io.get_executor(), std::nullopt, user, std::nullopt, 7000, "7000");
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(identity_of(user).data_port, 6699); // not applied before the consumer
  // The queued port change holds its place until the consumer is done with it. The speed change is
  // therefore refused at once and stays at 5.
  EXPECT_EQ(reg().change_link_speed(io.get_executor(), std::nullopt, user, 9),
            std::unexpected(SessionRegistryError::LifecycleBackpressure));
  EXPECT_EQ(identity_of(user).link_speed, 5);

  ASSERT_EQ(sink->sent().size(), 1u);
  auto request = std::get<DataPortChangeRequest>(sink->sent()[0]);
  EXPECT_EQ(request.port_text, "7000");
  // Here the test plays the consumer: the port changes in this call and not when the change was
  // queued, and the waiting side gets its answer.
  reg().apply_delegated_change(std::move(request));
  EXPECT_EQ(identity_of(user).data_port, 7000);

  const auto outcomes = [&]() {
    std::vector<DelegatedChangeOutcome> got;
    // The receiver is taken by value so that it lives in the coroutine and not in the caller's
    // result. The list and this lambda are used by reference, which holds because io.run()
    // finishes before the enclosing function returns.
    auto wait = [&](DelegatedChangeReceiver receiver) -> boost::asio::awaitable<void> {
      auto value = co_await receiver.wait();
      // A change dropped without an answer yields an empty value and adds nothing, so the size
      // check below would notice it.
      if (value) {
        got.push_back(std::move(*value));
      }
    };
    // Both answers are ready by now, so they arrive in the order in which the coroutines are
    // started. The checks below rely on that: index 0 is the speed, index 1 the port.
    boost::asio::co_spawn(io, wait(std::move(*direct)), boost::asio::detached);
    boost::asio::co_spawn(io, wait(std::move(*queued)), boost::asio::detached);
    io.run();
    return got;
  }();
  ASSERT_EQ(outcomes.size(), 2u);
  const auto& speed = std::get<LinkSpeedChangeOutcome>(outcomes[0]);
  ASSERT_TRUE(speed.has_value());
  EXPECT_EQ(speed->outcome, LinkSpeedChange::Outcome::Changed);
  EXPECT_EQ(std::get<DataPortChangeOutcome>(outcomes[1]), DataPortChangeOutcome("quinn"));
}

// The action passed to a posted change is a plain function without captures, so the count has to
// live outside the test. It lasts for the whole process, which is why the test sets it to zero
// first.
std::atomic<int> unanswered_posts{0};
void count_unanswered_post() noexcept { unanswered_posts.fetch_add(1); }

// A posted data-port change has nobody waiting: applied at once without a sink, by the
// consumer with one (its answer dropped), and only a change the consumer drops unanswered
// runs the requester's action, once.
TEST_F(SessionChangesTest, APostedPortChangeReportsOnlyWhenDroppedUnanswered) {
  unanswered_posts = 0;
  const SessionHandle user = login({.name = "rue", .data_port = 6699});
  // After the handle come the expected port, the new port, its text and the action to run if the
  // change is dropped unanswered. The result only says that the change was accepted, not that the
  // port was altered.
  ASSERT_TRUE(reg().post_data_port_change(user, 6699, 0, "0", count_unanswered_post).has_value());
  EXPECT_EQ(identity_of(user).data_port, 0);
  // Not the expected port any more: nothing changes, and the answer is dropped quietly.
  ASSERT_TRUE(reg().post_data_port_change(user, 6699, 5, "5", count_unanswered_post).has_value());
  EXPECT_EQ(identity_of(user).data_port, 0);
  EXPECT_EQ(unanswered_posts.load(), 0);

  // Two places: both of the following changes fit and a third is refused.
  auto sink = std::make_shared<FakeLifecycleSink>(2);
  reg().set_lifecycle_sink(sink);
  ASSERT_TRUE(reg().post_data_port_change(user, 0, 7000, "7000", count_unanswered_post).has_value());
  // Expects 7000, which is not the port yet but will be once the first change is applied. The
  // expected port is compared when the consumer applies the change, so changes can build on one
  // another in the queue.
  ASSERT_TRUE(reg().post_data_port_change(user, 7000, 0, "0", count_unanswered_post).has_value());
  // The refusal is returned to the caller directly, and the action is not run as well: the counter
  // is still 0 further down.
  EXPECT_EQ(reg().post_data_port_change(user, 0, 1, "1", count_unanswered_post),
            std::unexpected(SessionRegistryError::LifecycleBackpressure));
  EXPECT_EQ(identity_of(user).data_port, 0); // nothing applied before the consumer
  {
    // The block ends the life of this list before the counter is read. Letting go of it does not
    // count as dropping the second change; that happens only when the sink itself goes.
    auto sent = sink->sent();
    ASSERT_EQ(sent.size(), 2u);
    // Applied while the port is still 0, as the change expects, so it becomes 7000. A change that
    // has been applied counts as answered even though nobody reads the answer.
    reg().apply_delegated_change(std::get<DataPortChangeRequest>(std::move(sent[0])));
    EXPECT_EQ(identity_of(user).data_port, 7000);
  }
  EXPECT_EQ(unanswered_posts.load(), 0);
  // The consumer goes away with the second change unapplied.
  reg().set_lifecycle_sink(nullptr);
  // The registry has let go of its pointer on the line before, so this was the last one to the
  // sink. It is destroyed here together with the change nobody applied.
  sink.reset();
  // Exactly one run, for the second change. Neither the applied first one nor the refused third
  // adds to it.
  EXPECT_EQ(unanswered_posts.load(), 1);
  EXPECT_EQ(identity_of(user).data_port, 7000);
}

} // namespace
} // namespace kestrum
