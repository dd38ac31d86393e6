/*
 * Tests how a registry makes way for a linked server whose users carry names already in use here.
 * prepare_link_collisions checks the whole list of names and returns either an error or a guard
 * that names the terminals to evict and holds the registry's locks. apply_link_collisions takes
 * that guard over and carries the eviction out. Other registry calls would block while the guard
 * lives, so the tests query the registry after the guard has been applied, refused or dropped.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "registry/session_registry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Err = SessionRegistryError;

class SessionLinkCollisionTest : public SessionRegistryTest {};

TEST_F(SessionLinkCollisionTest, LinkCollisionEvictsEveryTerminalOfTheNamedUsers) {
  const TestLogin alice{.name = "Alice", .account = test_account(1)};
  const SessionHandle a1 = login(alice);
  // Alice's second terminal stays a bare reservation, so its entry in the guard has no control to
  // signal, unlike that of a1.
  const SessionHandle a2 =
      reg().reserve_additional_terminal(nick_key("alice"), test_session_id(80), 1).value();
  const SessionHandle bob = login({.name = "Bob"});
  const SessionHandle carol = reserve_only("carol");
  // The alive flag and the close signals are fetched before the eviction, because a1 can no longer
  // be looked up once its row is gone.
  const AliveFlag a1_alive = reg().snapshot_by_session(a1)->alive;
  const CloseSignalSender a1_close = controls.at(a1);
  const CloseSignalSender bob_close = controls.at(bob);
  const std::uint64_t revision = SessionRegistryTestAccess::revision(reg());

  // Names are folded before they are matched: "ALICE" and "alice" are one user, and "Carol" finds
  // the reservation made as "carol".
  const std::vector<std::string> names = {"ALICE", "alice", "Carol"};
  auto guard = reg().prepare_link_collisions(names, {});
  ASSERT_TRUE(guard.has_value()) << error_debug(guard.error());
  ASSERT_EQ(guard->terminals().size(), 3u); // alice once, with both terminals, and carol
  EXPECT_EQ(guard->terminals()[0].handle, a1);
  EXPECT_TRUE(guard->terminals()[0].control.has_value());
  EXPECT_EQ(guard->terminals()[1].handle, a2);
  EXPECT_FALSE(guard->terminals()[1].control.has_value());
  EXPECT_EQ(guard->terminals()[2].handle, carol);
  EXPECT_TRUE(guard->accounts().empty()); // no database, no totals to hand over
  // Under the guard: each user once, by its first committed terminal; a user with only
  // a reservation and one not online are skipped.
  const std::vector<std::string> keys = {"alice", "bob", "alice", "carol", "nobody"};
  // This lookup takes the guard because the locks are already held. It covers the whole registry,
  // not just the users to evict, so Bob is found too.
  EXPECT_EQ(SessionRegistry::local_display_names(*guard, keys),
            (std::vector<std::pair<std::string, bool>>{{"Alice", false}, {"Bob", false}}));
  reg().apply_link_collisions(std::move(*guard));

  EXPECT_FALSE(reg().is_name_taken("alice"));
  EXPECT_FALSE(reg().is_name_taken("carol"));
  EXPECT_FALSE(a1_alive->load());
  EXPECT_TRUE(a1_close.is_raised());
  EXPECT_FALSE(bob_close.is_raised());
  EXPECT_EQ(reg().session_count(), 1u);
  const auto records = reg().published_session_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "Bob");
  // The step of three matches the three evicted terminals (a1, a2, carol), and the published
  // revision has caught up by the time the call returns.
  EXPECT_EQ(SessionRegistryTestAccess::revision(reg()), revision + 3);
  EXPECT_EQ(SessionRegistryTestAccess::published_revision(reg()), revision + 3);
  // The evicted ids are free again, and the nickname can be reserved anew.
  EXPECT_TRUE(reg().reserve(nick_key("alice"), a1.id, 0).has_value());
}

TEST_F(SessionLinkCollisionTest, LinkCollisionPreparationRefusals) {
  struct Case {
    std::string label;
    // The harness comes in as an argument because each case runs against a registry of its own.
    std::function<void(RegistryHarness&)> setup;
    std::vector<std::string> names;
    Err expected;
  };
  // One bad name refuses the whole list: in the first case bob is online and could be evicted, but
  // "ghost" is not.
  const std::vector<Case> cases = {
      {"a named user is no longer online",
       [](RegistryHarness&) {},
       {"bob", "ghost"},
       Err::UsernameUnavailable},
      {"a named user has a closing terminal",
       [](RegistryHarness& t) {
         SessionRegistryTestAccess::mark_closing(t.reg(),
                                                 t.reg().snapshot_by_username("bob")->handle);
       },
       {"bob"},
       Err::CleanupInProgress},
      {"a publication is still pending",
       [](RegistryHarness& t) {
         SessionRegistryTestAccess::state(t.reg()).dispatch_pending = true;
       },
       {"bob"},
       Err::CleanupInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    t.login({.name = "bob"});
    c.setup(t);
    auto guard = t.reg().prepare_link_collisions(c.names, {});
    ASSERT_FALSE(guard.has_value());
    EXPECT_EQ(guard.error(), c.expected);
    // Only the last case sets this flag. It is cleared by hand, as no real publication stands
    // behind it that would end and clear it.
    SessionRegistryTestAccess::state(t.reg()).dispatch_pending = false;
    // Nothing was evicted, and no lock is left held (these calls would block).
    EXPECT_TRUE(t.reg().is_name_taken("bob"));
    EXPECT_EQ(t.reg().published_session_records().size(), 1u);
  }
}

TEST_F(SessionLinkCollisionTest, LinkCollisionChecksTheDatabaseAndHandsOverAccountTotals) {
  const auto database = Database::without_migration("/data/main.sqlite");
  // The fixture's own registry has no database, so the path check and the account totals need this
  // second one.
  SessionRegistry with_database(database, clock);
  auto reserved = with_database.reserve(nick_key("alice"), test_session_id(1), 0).value();
  // The receiver stays in scope to the end of the test, which is what lets has_receiver() hold
  // after the guard is dropped.
  auto [sender, receiver] = make_close_signal();
  CommitRequest request;
  request.handle = reserved;
  request.control = sender;
  request.identity = test_identity({.name = "alice",
                                    .account = test_account(4),
                                    .counters = {.total_downloads = 12, .total_uploads = 5}});
  ASSERT_TRUE(with_database.commit(std::move(request)).has_value());

  const std::vector<std::string> names = {"alice"};
  // The guard must be for the same database file as the registry's own. The refusal keeps no lock,
  // or the next preparation would block.
  EXPECT_EQ(with_database.prepare_link_collisions(names, "/data/other.sqlite").error(),
            Err::TransferPersistenceFailed);
  {
    // The same path component by component, though not byte for byte.
    auto guard = with_database.prepare_link_collisions(names, "/data//main.sqlite");
    ASSERT_TRUE(guard.has_value());
    ASSERT_EQ(guard->accounts().size(), 1u);
    EXPECT_EQ(guard->accounts()[0].account, test_account(4));
    EXPECT_EQ(guard->accounts()[0].total_downloads, 12u);
    EXPECT_EQ(guard->accounts()[0].total_uploads, 5u);
  } // dropped without being applied: only the locks are released
  EXPECT_TRUE(with_database.is_name_taken("alice"));
  EXPECT_TRUE(sender.has_receiver());
  EXPECT_FALSE(sender.is_raised());
}

TEST_F(SessionLinkCollisionTest, LinkCollisionLogsACloseSignalNobodyObserves) {
  const SessionHandle bob = login({.name = "bob"});
  receivers.clear(); // every session has stopped observing its close signal
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  const std::vector<std::string> names = {"bob"};
  auto guard = reg().prepare_link_collisions(names, {});
  ASSERT_TRUE(guard.has_value());
  reg().apply_link_collisions(std::move(*guard));
  // A signal that reaches nobody is reported in one line but does not stop the eviction: bob is
  // gone all the same.
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_SESSION_COLLISION_CANCEL_DEGRADED\n"});
  EXPECT_FALSE(reg().snapshot_by_session(bob).has_value());
}

} // namespace
} // namespace kestrum
