/*
 * Checks admission to the session registry: reserving a nickname, committing an identity to the
 * reservation, and the per-address, per-minute and lifecycle limits that can refuse the commit. A
 * reservation yields a handle, and the commit must present that handle together with an identity
 * whose name folds to the reserved key. Table rows that need a registry build their own
 * RegistryHarness, so nicknames, session ids and clock time do not carry over between rows. The
 * other tests walk one registry through a sequence in which later expectations rest on earlier
 * steps. Revisions, the generation counter and closing marks are reached through
 * SessionRegistryTestAccess.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/access/connection_limits.hpp"
#include "registry/session_registry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Err = SessionRegistryError;
using AdmissionOutcome = std::optional<Err>; // none: success

// Accepts any result that tests as a bool and has error(), so reserve, commit and try_login can
// share one expected column. The success value is dropped here, so a step that still needs the
// handle has to take it out before calling this.
AdmissionOutcome outcome_of(const auto& result) {
  return result ? AdmissionOutcome{} : AdmissionOutcome{result.error()};
}

// Outcomes are compared as text so that a failing row prints the error instead of raw bytes. The
// comparison is therefore only as sharp as error_debug: two errors with the same text would count
// as equal.
std::string describe(const AdmissionOutcome& outcome) {
  return outcome ? std::string(error_debug(*outcome)) : "ok";
}

// Adds nothing to the base and serves to group the tests. GoogleTest builds a new fixture object
// for each test, so reg(), clock and the login helpers used without a harness start afresh every
// time.
class SessionAdmissionTest : public SessionRegistryTest {};

// Each case prepares a registry and makes one reservation or commit; the outcome of that
// last step is checked, and a refused step must leave the nickname reserved.
TEST_F(SessionAdmissionTest, ReserveAndCommitOutcomes) {
  // A step does its own preparation in the harness it is given and returns just the outcome of its
  // last call. Preparation results are unwrapped with value(), so a failed setup cannot pass for
  // the outcome under test.
  struct Case {
    std::string label;
    std::function<AdmissionOutcome(RegistryHarness&)> step;
    AdmissionOutcome expected;
  };
  // The name is spelled "Alice" while the steps look it up with nick_key("alice"), so these rows
  // also depend on folding. The account is what makes this user registered; without one a further
  // terminal is refused.
  const TestLogin registered{.name = "Alice", .account = test_account(1)};
  // `first` logged in, and a further terminal of its nickname reserved.
  const auto second_terminal = [](RegistryHarness& t, const TestLogin& first) {
    // The login has to come first. A further terminal of a nickname nobody holds can be reserved
    // too, as a later row shows, but then the commit would have no first terminal to conflict
    // with.
    t.login(first);
    return t.reg().reserve_additional_terminal(nick_key("alice"), test_session_id(900), 1).value();
  };
  const std::vector<Case> cases = {
      {"a nickname another login reserved",
       [](RegistryHarness& t) {
         // A bare reservation blocks the nickname; no commit is needed. The session id 900 is free
         // here, so the name is the sole ground for the refusal.
         t.reserve_only("alice");
         return outcome_of(t.reg().reserve(nick_key("alice"), test_session_id(900), 0));
       },
       Err::UsernameUnavailable},
      {"the same nickname in other letters",
       [](RegistryHarness& t) {
         // The escapes are UTF-8: C3 84 is the capital letter and C3 A4 the small one, so folding
         // must work beyond ASCII. Each escape ends where it should because the next letter, r or
         // R, is not a hex digit.
         t.reserve_only("\xc3\x84rger"); // Ärger
         return outcome_of(t.reg().reserve(nick_key("\xc3\xa4RGER"), test_session_id(900), 0));
       },
       Err::UsernameUnavailable},
      {"a session id already registered, free nickname",
       [](RegistryHarness& t) {
         // A session id counts as in use from the reservation on, before any commit. Since "bob"
         // is free, the refusal can come from the id alone.
         t.reg().reserve(nick_key("alice"), test_session_id(900), 0).value();
         return outcome_of(t.reg().reserve(nick_key("bob"), test_session_id(900), 0));
       },
       Err::SessionIdInUse},
      {"an identity whose name folds to another key",
       [](RegistryHarness& t) {
         const SessionHandle handle = t.reserve_only("alice");
         // The handle is valid, so the refusal comes from the name: "alicia" does not fold to the
         // key "alice".
         return outcome_of(t.reg().commit(t.commit_request(handle, {.name = "alicia"})));
       },
       Err::IdentityUsernameMismatch},
      {"an identity spelling the reserved key in capitals",
       [](RegistryHarness& t) {
         const SessionHandle handle = t.reserve_only("alice");
         // The commit compares folded keys and not spellings, so a user may be reserved under one
         // spelling and committed under another.
         return outcome_of(t.reg().commit(t.commit_request(handle, {.name = "ALICE"})));
       },
       std::nullopt},
      {"the same reservation committed twice",
       [](RegistryHarness& t) {
         const SessionHandle handle = t.reserve_only("alice");
         t.reg().commit(t.commit_request(handle, {.name = "alice"})).value();
         // The entry still exists after the first commit, so the second is told AlreadyCommitted
         // and not ReservationNotFound.
         return outcome_of(t.reg().commit(t.commit_request(handle, {.name = "alice"})));
       },
       Err::AlreadyCommitted},
      {"an unknown session id",
       [](RegistryHarness& t) {
         t.reserve_only("alice");
         return outcome_of(
             t.reg().commit(t.commit_request({test_session_id(999), 1}, {.name = "alice"})));
       },
       Err::ReservationNotFound},
      {"a stale generation of a reserved id",
       [](RegistryHarness& t) {
         const SessionHandle handle = t.reserve_only("alice");
         // The id is reserved, so the generation alone makes the lookup fail. A handle names a
         // session by both parts, which keeps a handle with another generation from reaching the
         // entry now under that id.
         const SessionHandle stale{handle.id, handle.generation + 1};
         return outcome_of(t.reg().commit(t.commit_request(stale, {.name = "alice"})));
       },
       Err::ReservationNotFound},
      {"a second terminal of the same account",
       [registered](RegistryHarness& t) {
         t.login(registered);
         // Name, account and level are the same in both logins, which is the case where two
         // terminals may share a nickname.
         return outcome_of(t.try_login(registered));
       },
       std::nullopt},
      {"a second terminal of another account",
       [registered, second_terminal](RegistryHarness& t) {
         const SessionHandle second = second_terminal(t, registered);
         TestLogin other = registered;
         // Only the account differs. The name still folds to the reserved key, so the commit gets
         // past the identity check and is refused by the rule for sharing a nickname.
         other.account = test_account(2);
         return outcome_of(t.reg().commit(t.commit_request(second, other)));
       },
       Err::UsernameUnavailable},
      {"an unregistered terminal beside a registered one",
       [registered, second_terminal](RegistryHarness& t) {
         const SessionHandle second = second_terminal(t, registered);
         // Having no account is not a match for having one: the guest is refused although the
         // terminal itself was reserved without trouble.
         return outcome_of(t.reg().commit(t.commit_request(second, {.name = "alice"})));
       },
       Err::UsernameUnavailable},
      {"a console identity beside a registered terminal of its account",
       [registered, second_terminal](RegistryHarness& t) {
         const SessionHandle second = second_terminal(t, registered);
         TestLogin console = registered;
         // Name and account both match the first terminal here, so the level by itself is enough
         // to refuse the shared login.
         console.level = UserLevel::Console;
         return outcome_of(t.reg().commit(t.commit_request(second, console)));
       },
       Err::UsernameUnavailable},
      {"a further terminal of an unregistered user",
       [](RegistryHarness& t) {
         // No account is given, so this user cannot share the nickname. The refusal already comes
         // at the reservation, before there is an identity to commit.
         t.login({.name = "alice"});
         return outcome_of(
             t.reg().reserve_additional_terminal(nick_key("alice"), test_session_id(900), 1));
       },
       Err::UsernameUnavailable},
      {"a further terminal of a user who is only reserved",
       [](RegistryHarness& t) {
         // A reservation takes no identity, so nothing yet says whether the holder has an account
         // to share; the further terminal is refused until a commit has settled that.
         t.reserve_only("alice");
         return outcome_of(
             t.reg().reserve_additional_terminal(nick_key("alice"), test_session_id(900), 1));
       },
       Err::UsernameUnavailable},
      {"a further terminal with a session id in use",
       [registered](RegistryHarness& t) {
         t.login(registered);
         t.reserve_only("bob");
         // next_id has already moved past the id just given to bob, hence the minus one. This
         // holds only while reserve_only is the last call that took an id. Alice herself qualifies
         // for another terminal, so the id is what refuses.
         const SessionId bobs = test_session_id(t.next_id - 1);
         return outcome_of(t.reg().reserve_additional_terminal(nick_key("alice"), bobs, 1));
       },
       Err::SessionIdInUse},
      {"a further terminal of a nickname nobody holds",
       [](RegistryHarness& t) {
         // With no holder the call behaves like a first reservation, so a caller need not find out
         // beforehand whether the user is online.
         return outcome_of(
             t.reg().reserve_additional_terminal(nick_key("alice"), test_session_id(900), 1));
       },
       std::nullopt},
      {"the generation counter at its end",
       [](RegistryHarness& t) {
         // The maximum itself is not handed out: a counter standing there refuses every new
         // reservation instead of wrapping to 0 and repeating old generations.
         SessionRegistryTestAccess::state(t.reg()).next_generation =
             std::numeric_limits<std::uint64_t>::max();
         return outcome_of(t.reg().reserve(nick_key("alice"), test_session_id(900), 0));
       },
       Err::GenerationExhausted},
      {"the generation counter at its end, further terminal",
       [registered](RegistryHarness& t) {
         // The login must precede the change to the counter, because its own reservation needs a
         // generation and would otherwise fail during setup.
         t.login(registered);
         SessionRegistryTestAccess::state(t.reg()).next_generation =
             std::numeric_limits<std::uint64_t>::max();
         return outcome_of(
             t.reg().reserve_additional_terminal(nick_key("alice"), test_session_id(900), 1));
       },
       Err::GenerationExhausted},
      {"the last generation below the end",
       [](RegistryHarness& t) {
         // One below the maximum is the last generation that can be given. Together with the two
         // rows above this pins the boundary exactly: max - 1 succeeds, max is refused.
         SessionRegistryTestAccess::state(t.reg()).next_generation =
             std::numeric_limits<std::uint64_t>::max() - 1;
         return outcome_of(t.reg().reserve(nick_key("alice"), test_session_id(900), 0));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows reuse "alice" and id 900, so a registry shared between them would refuse later rows
    // for the wrong reason.
    RegistryHarness t;
    const AdmissionOutcome got = c.step(t);
    EXPECT_EQ(describe(got), describe(c.expected));
  }
}

TEST_F(SessionAdmissionTest, RefusedCommitKeepsTheReservationAndWritesNothing) {
  const SessionHandle handle = reserve_only("alice");
  // Taken after the reservation, because reserving can move the revision itself; the comparison
  // below must cover the refused commit and nothing else.
  const std::uint64_t revision = SessionRegistryTestAccess::revision(reg());
  EXPECT_EQ(reg().commit(commit_request(handle, {.name = "bob"})).error(),
            Err::IdentityUsernameMismatch);

  EXPECT_TRUE(reg().is_name_taken("ALICE"));
  // A reservation holds the name but is not a session: it has no snapshot, does not add to the
  // session count and is not published.
  EXPECT_FALSE(reg().snapshot_by_username("alice").has_value());
  EXPECT_EQ(reg().session_count(), 0u);
  EXPECT_TRUE(reg().published_session_records().empty());
  EXPECT_EQ(SessionRegistryTestAccess::revision(reg()), revision);
  // The reservation can still be committed.
  EXPECT_TRUE(reg().commit(commit_request(handle, {.name = "Alice"})).has_value());
}

TEST_F(SessionAdmissionTest, MultiLoginTerminalsShareOneSlot) {
  const TestLogin alice{.name = "Alice", .account = test_account(1)};
  const SessionHandle first = login(alice);
  const std::uint64_t revision = SessionRegistryTestAccess::revision(reg());
  const SessionHandle extra =
      reg().reserve_additional_terminal(nick_key("alice"), test_session_id(50), 4).value();
  // The reservation of a further terminal moves the revision by exactly one, even though nothing
  // has been committed for it yet.
  EXPECT_EQ(SessionRegistryTestAccess::revision(reg()), revision + 1);
  EXPECT_GT(extra.generation, first.generation);
  EXPECT_TRUE(reg().commit(commit_request(extra, alice)).has_value());

  const auto snapshots = reg().snapshots_by_username("alice");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].handle, first); // reservation order
  EXPECT_TRUE(snapshots[0].primary);
  EXPECT_FALSE(snapshots[1].primary);
  EXPECT_EQ(reg().is_user_online("alice"), (std::pair<bool, std::uint64_t>{true, 0}));
  // Two sessions but one user: terminals that share a nickname are counted together here and
  // separately by session_count().
  EXPECT_EQ(reg().distinct_user_count(), 1u);
  EXPECT_EQ(reg().session_count(), 2u);
}

TEST_F(SessionAdmissionTest, TheCommitWritesTheLoginPorts) {
  const SessionHandle handle = reserve_only("alice");
  CommitRequest request = commit_request(handle, {.name = "alice"});
  request.connecting_port = 50123;
  request.local_port = 8888;
  request.whois_notice_off = true;
  // The request is moved into the commit and must not be read afterwards, which is why the checks
  // below repeat the literal values.
  ASSERT_TRUE(reg().commit(std::move(request)).has_value());
  const auto snapshot = reg().snapshot_by_session(handle).value();
  EXPECT_EQ(snapshot.connecting_port, 50123);
  EXPECT_EQ(snapshot.local_port, 8888);
  EXPECT_TRUE(snapshot.whois_notice_off);

  // A login that sets none of the three fields ends with zero ports and the flag off, so the
  // values seen above came from the request and not from a default.
  const SessionHandle plain = login({.name = "bob"});
  const auto defaults = reg().snapshot_by_session(plain).value();
  EXPECT_EQ(defaults.connecting_port, 0);
  EXPECT_EQ(defaults.local_port, 0);
  EXPECT_FALSE(defaults.whois_notice_off);
}

// ---- Per-address connection limit ----------------------------------------------------------

TEST_F(SessionAdmissionTest, PerAddressLimitCountsUsersOfOneAddress) {
  struct Online {
    std::string address;
    UserLevel level;
    bool closing = false;
  };
  struct Case {
    std::string label;
    std::vector<Online> online;
    std::string login_address;
    // Expected both from the query and from the commit of a newcomer, each with a limit of 2; the
    // two must agree in every row.
    bool reached;
  };
  // Two users online from `address`, the first a plain user.
  const auto two_at = [](std::string address, UserLevel second = UserLevel::User) {
    // The first user always counts, so the second one's level decides. With a Leech the count is 2
    // and the limit is reached; with a Moderator it is 1 and a newcomer gets in.
    return std::vector<Online>{{address, UserLevel::User}, {address, second}};
  };
  const std::vector<Case> cases = {
      {"two users, then the same address IPv4-mapped", two_at("192.0.2.1"), "::ffff:192.0.2.1",
       true},
      {"two IPv4-mapped users, then the plain IPv4 address",
       two_at("::ffff:192.0.2.1", UserLevel::Leech), "192.0.2.1", true},
      {"a moderator is not counted", two_at("192.0.2.1", UserLevel::Moderator), "192.0.2.1", false},
      {"admins and the console are not counted",
       {{"192.0.2.1", UserLevel::Admin}, {"192.0.2.1", UserLevel::Console}},
       "192.0.2.1",
       false},
      {"a closing terminal still counts",
       {{"192.0.2.1", UserLevel::User}, {"192.0.2.1", UserLevel::User, true}},
       "192.0.2.1",
       true},
      {"another address", two_at("192.0.2.1"), "192.0.2.2", false},
      {"IPv6 users", two_at("2001:db8::1"), "2001:db8::1", true},
      {"an IPv6 address is not the IPv4-mapped one", two_at("2001:db8::1"), "::ffff:192.0.2.1",
       false},
      {"one user below the limit", {{"192.0.2.1", UserLevel::User}}, "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    int n = 0;
    for (const Online& online : c.online) {
      // Different names make these separate users and not terminals of one nickname. No limits are
      // passed with them, so the address rule does not stop the setup.
      const SessionHandle handle = t.login(
          {.name = "user" + std::to_string(n++), .level = online.level, .address = online.address});
      if (online.closing) {
        // Marking a session as closing leaves its entry in the registry, and it keeps its place in
        // the count until it is gone: one live and one closing user make 2.
        SessionRegistryTestAccess::mark_closing(t.reg(), handle);
      }
    }
    // The query must run before the newcomer commits, since the newcomer would count as well. In
    // the last row one user is online and 1 is below 2; asked after the commit, the count would be
    // 2 and the answer would flip.
    EXPECT_EQ(t.reg().connection_limit_reached(test_address(c.login_address), 2), c.reached);
    const AdmissionOutcome committed = outcome_of(t.try_login(
        {.name = "newcomer", .address = c.login_address, .limits = {.per_address_limit = 2}}));
    EXPECT_EQ(
        describe(committed),
        describe(c.reached ? AdmissionOutcome{Err::ConnectionLimitReached} : AdmissionOutcome{}));
  }
}

// Needs no registry: the limits follow from the configuration, the level, the address and the
// exemption alone. They are worked out before the commit, which then applies what it is given.
TEST(LoginAdmissionLimits, WhichLimitsApplyToALogin) {
  struct Case {
    std::string label;
    ConnectionLimits limits;
    UserLevel level;
    std::string address;
    bool exempt;
    // Empty means that no limit applies. A configured 0 is turned into empty, so it never reaches
    // the commit as a limit of zero.
    std::optional<std::uint64_t> per_address;
    // Decided apart from the address limit. Local addresses lose the address limit but stay under
    // the rate, while moderators and exempt logins lose the address limit and are merely counted
    // for the rate.
    std::uint8_t rate_mode;
  };
  // The two numbers differ on purpose of the checks: a function that mixed up the address limit
  // and the rate would return 3 where 2 is expected.
  const ConnectionLimits both{.max_connections_per_ip = 2, .max_new_logins_per_minute = 3};
  const std::vector<Case> cases = {
      {"a user from a public address", both, UserLevel::User, "192.0.2.1", false, 2,
       kRateModeEnforced},
      {"a leech from a public IPv6 address", both, UserLevel::Leech, "2001:db8::1", false, 2,
       kRateModeEnforced},
      {"a moderator is counted but never limited", both, UserLevel::Moderator, "192.0.2.1", false,
       std::nullopt, kRateModeCounted},
      {"an exempt login", both, UserLevel::User, "192.0.2.1", true, std::nullopt, kRateModeCounted},
      {"a local network address", both, UserLevel::User, "10.0.0.5", false, std::nullopt,
       kRateModeEnforced},
      {"a local address IPv4-mapped", both, UserLevel::User, "::ffff:192.168.1.9", false,
       std::nullopt, kRateModeEnforced},
      {"loopback IPv6", both, UserLevel::User, "::1", false, std::nullopt, kRateModeEnforced},
      {"link-local IPv6", both, UserLevel::User, "fe80::1", false, std::nullopt, kRateModeEnforced},
      {"no per-address limit configured",
       {.max_connections_per_ip = 0, .max_new_logins_per_minute = 3},
       UserLevel::User,
       "192.0.2.1",
       false,
       std::nullopt,
       kRateModeEnforced},
      {"no rate configured",
       {.max_connections_per_ip = 2, .max_new_logins_per_minute = 0},
       UserLevel::User,
       "192.0.2.1",
       false,
       2,
       kRateModeNotLimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AdmissionLimits got =
        login_admission_limits(c.limits, c.level, test_address(c.address), c.exempt);
    EXPECT_EQ(got.per_address_limit, c.per_address);
    EXPECT_EQ(got.rate_mode, c.rate_mode);
    // The configured rate is passed on unchanged in every mode, even as 0. Whether it can refuse a
    // login is therefore up to rate_mode; code that looks at the number alone would misread 0.
    EXPECT_EQ(got.login_rate_limit, c.limits.max_new_logins_per_minute);
  }
}

TEST_F(SessionAdmissionTest, ExemptAddressIsNeverLimitedAtCommit) {
  const ConnectionLimits limits{.max_connections_per_ip = 2, .max_new_logins_per_minute = 0};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "lan" + std::to_string(i);
    // The exempt flag is false, so it is the local address that lifts the limit. All four logins
    // pass although the configured limit is 2, and the rate of 0 keeps the minute window out of
    // the picture.
    const AdmissionLimits applied =
        login_admission_limits(limits, UserLevel::User, test_address("10.0.0.5"), false);
    EXPECT_TRUE(try_login({.name = name, .address = "10.0.0.5", .limits = applied}).has_value())
        << name;
  }
  EXPECT_TRUE(
      reg().connection_limit_reached(test_address("10.0.0.5"), 2)); // counted, but not applied
}

// ---- New-login rate window -------------------------------------------------------------------

TEST_F(SessionAdmissionTest, LoginRateWindowIsFixedSixtySeconds) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  // The advance is relative to the attempt before. In the first row 0, 1000, 1000 and 57'999 ms
  // put the fourth login at 59'999 ms, one millisecond before the window ends.
  struct Attempt {
    milliseconds advance;
    std::uint8_t rate_mode;
    bool refused;
  };
  struct Case {
    std::string label;
    std::vector<Attempt> attempts;
    bool precheck_after; // login_rate_limit_reached(3) after the attempts
  };
  // As the rows show, E is counted and can be refused, C is counted but gets through even above
  // the limit, and N is neither counted nor refused.
  constexpr auto E = kRateModeEnforced;
  constexpr auto C = kRateModeCounted;
  constexpr auto N = kRateModeNotLimited;
  // The last two rows fix the window's edges. A login at 59'999 ms is refused and one at 60'000 ms
  // opens a new window with a count of 1. In the last row three logins at 50 s do not stop one at
  // 60 s, so the window neither slides nor begins with the first login.
  const std::vector<Case> cases = {
      {"the fourth enforced login within the window is refused",
       {{0ms, E, false}, {1000ms, E, false}, {1000ms, E, false}, {57'999ms, E, true}},
       true},
      {"moderators' logins count towards the limit",
       {{0ms, C, false}, {0ms, E, false}, {0ms, C, false}, {0ms, E, true}},
       true},
      {"counted logins are never refused",
       {{0ms, E, false}, {0ms, E, false}, {0ms, E, false}, {0ms, C, false}, {0ms, C, false}},
       true},
      {"logins without a configured rate are not counted",
       {{0ms, N, false}, {0ms, N, false}, {0ms, N, false}, {0ms, N, false}, {0ms, E, false}},
       false},
      {"sixty seconds after the window start a new window begins",
       {{0ms, E, false}, {0ms, E, false}, {0ms, E, false}, {59'999ms, E, true}, {1ms, E, false}},
       false},
      {"the window is fixed, not sliding",
       {{50'000ms, E, false}, {0ms, E, false}, {0ms, E, false}, {10'000ms, E, false}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    int n = 0;
    for (const Attempt& attempt : c.attempts) {
      t.clock->advance(attempt.advance);
      // Every attempt needs a name of its own, because accepted and refused attempts alike keep
      // theirs taken.
      const std::string name = "u" + std::to_string(n++);
      const AdmissionOutcome got = outcome_of(t.try_login(
          {.name = name, .limits = {.login_rate_limit = 3, .rate_mode = attempt.rate_mode}}));
      EXPECT_EQ(describe(got),
                describe(attempt.refused ? AdmissionOutcome{Err::NewLoginRateLimitReached}
                                         : AdmissionOutcome{}))
          << name;
      if (attempt.refused) {
        EXPECT_TRUE(t.reg().is_name_taken(name)); // the reservation stays
      }
    }
    // Asked at the time of the last attempt. After a reset the count is 1 and below 3; in the row
    // of counted logins it is 5, so the limit is reached although nobody was refused.
    EXPECT_EQ(t.reg().login_rate_limit_reached(3), c.precheck_after);
  }
}

TEST_F(SessionAdmissionTest, RatePrecheckNeverCountsAndRestartsAnOldWindow) {
  // Five queries with a limit of 1: if asking counted as a login, the second one would already
  // report the limit as reached.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(reg().login_rate_limit_reached(1));
  }
  login({.name = "a", .limits = {.login_rate_limit = 1, .rate_mode = kRateModeEnforced}});
  EXPECT_TRUE(reg().login_rate_limit_reached(1));
  // Exactly sixty seconds is enough, the same boundary as for a commit. The query can therefore
  // end an old window without any login taking place.
  clock->advance(std::chrono::seconds(60));
  EXPECT_FALSE(reg().login_rate_limit_reached(1)); // restarted with count 0
  EXPECT_TRUE(reg().login_rate_limit_reached(0));  // a limit of 0 is always reached
}

// ---- Lifecycle capacity ------------------------------------------------------------------------

TEST_F(SessionAdmissionTest, FullLifecycleSinkRefusesTheCommitAndKeepsTheReservation) {
  // A sink with no free place makes the commit fail before anything is written. The test keeps its
  // own pointer so that it can add a place later.
  auto sink = std::make_shared<FakeLifecycleSink>(0);
  reg().set_lifecycle_sink(sink);
  const SessionHandle handle = reserve_only("alice");
  EXPECT_EQ(reg().commit(commit_request(handle, {.name = "alice"})).error(),
            Err::LifecycleBackpressure);
  EXPECT_TRUE(reg().is_name_taken("alice"));
  EXPECT_EQ(reg().lookup_local_sessions(std::vector<std::string>{"alice"}).second,
            std::vector<LocalPresence>{LocalPresence::Reserved});
  EXPECT_TRUE(reg().published_session_records().empty());
  EXPECT_TRUE(sink->sent().empty());

  // The same handle is used again once there is room, so backpressure is a passing refusal: a
  // caller can retry without reserving anew.
  sink->add_slots(1);
  ASSERT_TRUE(reg().commit(commit_request(handle, {.name = "Alice"})).has_value());
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& event = std::get<SessionLoginEvent>(sent[0]);
  EXPECT_EQ(event.handle, handle);
  // The event carries the spelling given at the successful commit, not the folded key and not the
  // name from the refused attempt.
  EXPECT_EQ(event.identity.name, "Alice");
  EXPECT_TRUE(event.first_terminal);
  EXPECT_EQ(event.close_code, 0xFF);
  EXPECT_EQ(reg().published_session_records().size(), 1u);
}

TEST_F(SessionAdmissionTest, PermitOfARefusedCommitIsReturned) {
  auto sink = std::make_shared<FakeLifecycleSink>(2);
  reg().set_lifecycle_sink(sink);
  const TestLogin alice{.name = "alice", .account = test_account(1)};
  const SessionHandle first = login(alice); // uses one slot
  EXPECT_EQ(sink->free_slots(), 1u);

  // Refused after the permit was taken: the commit of a handle already committed, and
  // the multi-login rule.
  EXPECT_EQ(reg().commit(commit_request(first, alice)).error(), Err::AlreadyCommitted);
  // Reserving a terminal takes no place in the sink; only a commit needs one. One place is still
  // free when the refused commit below begins.
  const SessionHandle extra =
      reg().reserve_additional_terminal(nick_key("alice"), test_session_id(70), 1).value();
  TestLogin other = alice;
  other.account = test_account(9);
  EXPECT_EQ(reg().commit(commit_request(extra, other)).error(), Err::UsernameUnavailable);
  // Both refusals gave their place back. Had the first one kept it, the second would have failed
  // with LifecycleBackpressure instead of UsernameUnavailable.
  EXPECT_EQ(sink->free_slots(), 1u);

  // The refusal left the further terminal reserved, so the right account can still commit it and
  // takes the last place.
  ASSERT_TRUE(reg().commit(commit_request(extra, alice)).has_value());
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(std::get<SessionLoginEvent>(sent[1]).first_terminal);
}

TEST_F(SessionAdmissionTest, CarriedTotalsComeFromTheFirstCommittedTerminal) {
  const TestLogin first{.name = "alice",
                        .account = test_account(1),
                        .counters = {.total_downloads = 7, .total_uploads = 3, .observed = true}};
  const SessionHandle a = login(first);
  TestLogin second = first;
  // A differing total shows which login the slot follows: the 100 brought by the second terminal
  // must not replace the 7 of the first.
  second.counters.total_downloads = 100;
  login(second);
  // Both terminals live: the slot keeps the totals it started from.
  EXPECT_EQ(reg().transfer_totals_by_username("alice"),
            (std::pair<std::uint64_t, std::uint64_t>{7, 3}));

  // With no live terminal left, a third terminal takes the totals of the first
  // committed one as they stand now, not its own.
  SessionRegistryTestAccess::edit(reg(), a, [](SessionEntry& entry) {
    entry.record->identity.transfer_counters.total_downloads = 20;
    entry.record->identity.transfer_counters.total_uploads = 9;
    entry.closing = true;
  });
  // The first terminal is closing by now but still listed, so the second one is still found at
  // index 1.
  SessionRegistryTestAccess::edit(reg(), reg().snapshots_by_username("alice")[1].handle,
                                  [](SessionEntry& entry) { entry.closing = true; });
  TestLogin third = first;
  third.counters.total_downloads = 55;
  login(third);
  // The slot now holds 20 and 9, the edited totals of the first terminal, and neither its old 7
  // and 3 nor the 100 and 55 the later logins brought. The key is the folded name, and at() throws
  // if the slot is gone.
  const auto& slot = SessionRegistryTestAccess::state(reg()).users.at("alice");
  EXPECT_EQ(slot.carried_totals, (std::pair<std::uint64_t, std::uint64_t>{20, 9}));
}

} // namespace
} // namespace kestrum
