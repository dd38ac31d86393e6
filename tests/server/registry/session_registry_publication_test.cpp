#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using Access = SessionRegistryTestAccess;
using namespace std::chrono_literals;

class SessionPublicationTest : public SessionRegistryTest {};

const PublishedSessionRecord* record_named(const std::vector<PublishedSessionRecord>& records,
                                           std::string_view name) {
  for (const PublishedSessionRecord& record : records) {
    if (record.name == name) {
      return &record;
    }
  }
  return nullptr;
}

TEST_F(SessionPublicationTest, CommitReturnsOnceItsRowIsPublished) {
  TestLogin alice{.name = "Alice", .address = "2001:db8::7"};
  const SessionHandle handle = login(alice);
  EXPECT_EQ(Access::published_revision(reg()), Access::revision(reg()));
  EXPECT_FALSE(Access::state(reg()).dispatch_pending);

  const auto records = reg().published_session_records();
  ASSERT_EQ(records.size(), 1u);
  const PublishedSessionRecord& record = records[0];
  EXPECT_EQ(record.level, 1u);
  EXPECT_EQ(record.session_id_text, session_id_text(handle.id));
  EXPECT_EQ(record.name, "Alice");
  EXPECT_EQ(record.client, "client 1.0");
  EXPECT_EQ(record.address, test_address("2001:db8::7"));
  EXPECT_EQ(record.shared_bytes, 0u);
  // Keyed by the username key, a NUL byte and the id text.
  const auto page = reg().directory_page(std::nullopt, 10, std::nullopt);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].first, std::string("alice") + '\0' + session_id_text(handle.id));
}

// A dispatch is running (dispatch pending is set) while two changes are made on two
// threads: each only appends its event and waits; one pass of the dispatcher publishes
// both, and each change returns once its own revision is published.
TEST_F(SessionPublicationTest, TwoChangesDuringOneDispatchAreBothPublished) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  const std::uint64_t before = Access::revision(reg());
  Access::state(reg()).dispatch_pending = true; // another operation is dispatching

  auto speed = std::async(std::launch::async, [&] { return reg().set_link_speed(alice, 7); });
  while (Access::pending_events(reg()) < 1) {
    std::this_thread::sleep_for(1ms);
  }
  auto demote = std::async(std::launch::async, [&] { return reg().demote_to_leech(bob); });
  while (Access::pending_events(reg()) < 2) {
    std::this_thread::sleep_for(1ms);
  }
  // Both wait: neither revision is published yet.
  EXPECT_EQ(speed.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(demote.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(Access::revision(reg()), before + 2);
  EXPECT_EQ(Access::published_revision(reg()), before);

  reg().dispatch_pending_events();
  EXPECT_EQ(speed.get().outcome, LinkSpeedChange::Outcome::Changed);
  EXPECT_EQ(demote.get(), DemoteOutcome::Demoted);
  EXPECT_EQ(Access::published_revision(reg()), before + 2);
  EXPECT_FALSE(Access::state(reg()).dispatch_pending);
  EXPECT_EQ(Access::pending_events(reg()), 0u);
  const auto records = reg().published_session_records();
  EXPECT_EQ(record_named(records, "alice")->link_speed, 7);
  EXPECT_EQ(record_named(records, "bob")->level, 0u);
}

TEST_F(SessionPublicationTest, AWaiterReturnsOnlyForItsOwnRevision) {
  login({.name = "alice"});
  const std::uint64_t published = Access::published_revision(reg());
  auto waiter = std::async(std::launch::async, [&] { reg().wait_published(published + 2); });
  {
    const auto guard = Access::lock(reg());
    Access::state(reg()).published_revision = published + 1;
  }
  EXPECT_EQ(waiter.wait_for(120ms), std::future_status::timeout);
  {
    const auto guard = Access::lock(reg());
    Access::state(reg()).published_revision = published + 2;
  }
  EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
}

// Every wake-up counts as one slice of the wait, whether the 50 ms ran out or the
// condition was notified, so notifying fast brings the slow-wait line early.
TEST_F(SessionPublicationTest, LongWaitIsReportedEveryTwoHundredWakeUps) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink capture([&](std::string_view line) {
    const std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  const auto line_count = [&] {
    const std::lock_guard lock(lines_mutex);
    return lines.size();
  };
  const std::uint64_t published = Access::published_revision(reg());
  Access::state(reg()).dispatch_pending = true;
  auto waiter = std::async(std::launch::async, [&] { reg().wait_published(published + 1); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (line_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    Access::wake_waiters(reg());
    std::this_thread::sleep_for(100us);
  }
  {
    const auto guard = Access::lock(reg());
    Access::state(reg()).published_revision = published + 1;
    Access::state(reg()).dispatch_pending = false;
  }
  waiter.get();
  const std::string tail =
      fmt::format(" target={} current={} publisher_active=true\n", published + 1, published);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "KESTRUM_SNAPSHOT_WAIT_SLOW secs=10" + tail);
  EXPECT_EQ(lines[1], "KESTRUM_SNAPSHOT_WAIT_SLOW secs=20" + tail);
}

// Logins, changes and ends on several threads at once, each publishing: whichever of
// them dispatches, every change reaches the directory and no event is left behind.
TEST_F(SessionPublicationTest, ChangesFromManyThreadsAreAllPublished) {
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kRounds = 60;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::vector<CloseSignalReceiver> receivers;
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        const TestLogin who{.name = fmt::format("u{}x{}", t, i)};
        auto handle =
            reg().reserve(nick_key(who.name), test_session_id(1000 + t * kRounds + i), 0);
        ASSERT_TRUE(handle.has_value());
        auto [sender, receiver] = make_close_signal();
        receivers.push_back(std::move(receiver));
        CommitRequest request;
        request.handle = *handle;
        request.control = std::move(sender);
        request.identity = test_identity(who);
        request.address = test_address(who.address);
        ASSERT_TRUE(reg().commit(std::move(request)).has_value());
        ASSERT_EQ(reg().set_link_speed(*handle, static_cast<std::uint8_t>(i % 10 + 1)).outcome,
                  LinkSpeedChange::Outcome::Changed);
        if (i % 2 == 0) {
          ASSERT_EQ(reg().end_session(*handle, false), true);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }

  const auto records = reg().published_session_records();
  ASSERT_EQ(records.size(), kThreads * kRounds / 2);
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    for (std::uint32_t i = 1; i < kRounds; i += 2) {
      const PublishedSessionRecord* record = record_named(records, fmt::format("u{}x{}", t, i));
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->link_speed, i % 10 + 1);
    }
  }
  EXPECT_EQ(Access::pending_events(reg()), 0u);
  EXPECT_FALSE(Access::state(reg()).dispatch_pending);
}

TEST_F(SessionPublicationTest, ChangesWithoutEventsRaiseTheRevisionOnly) {
  login({.name = "alice"});
  const std::uint64_t revision = Access::revision(reg());
  reserve_only("bob"); // a reservation raises the revision, publishes nothing
  EXPECT_EQ(Access::revision(reg()), revision + 1);
  EXPECT_EQ(reg().published_session_records().size(), 1u);
  // The next published change covers the raised revision too.
  login({.name = "carol"});
  EXPECT_EQ(Access::published_revision(reg()), Access::revision(reg()));
}

TEST_F(SessionPublicationTest, LinkSpeedChanges) {
  struct Case {
    std::string label;
    // Makes the change; the result's outcome (or its error) is compared.
    std::function<std::string(RegistryHarness&, const SessionHandle& moderator,
                              const SessionHandle& user)>
        change;
    std::string expected;
    bool published;
  };
  const auto describe =
      [](const std::expected<LinkSpeedChange, SessionRegistryError>& result) -> std::string {
    if (!result) {
      return std::string(error_debug(result.error()));
    }
    switch (result->outcome) {
    case LinkSpeedChange::Outcome::Changed:
      return "Changed";
    case LinkSpeedChange::Outcome::Unchanged:
      return "Unchanged";
    case LinkSpeedChange::Outcome::NotFound:
      return "NotFound";
    }
    return "?";
  };
  const std::vector<Case> cases = {
      {"a new speed",
       [&](RegistryHarness& t, auto&, auto& user) {
         return describe(t.reg().set_link_speed(user, 9));
       },
       "Changed", true},
      {"the current speed",
       [&](RegistryHarness& t, auto&, auto& user) {
         return describe(t.reg().set_link_speed(user, 3));
       },
       "Unchanged", false},
      {"a stale generation",
       [&](RegistryHarness& t, auto&, auto& user) {
         return describe(t.reg().set_link_speed({user.id, user.generation + 1}, 9));
       },
       "NotFound", false},
      {"a closing terminal",
       [&](RegistryHarness& t, auto&, auto& user) {
         Access::mark_closing(t.reg(), user);
         return describe(t.reg().set_link_speed(user, 9));
       },
       "NotFound", false},
      {"a moderator for a user",
       [&](RegistryHarness& t, auto& moderator, auto& user) {
         return describe(t.reg().set_link_speed_as(moderator, user, 9));
       },
       "Changed", true},
      {"a user for a moderator",
       [&](RegistryHarness& t, auto& moderator, auto& user) {
         return describe(t.reg().set_link_speed_as(user, moderator, 9));
       },
       "ReservationNotFound", false},
      {"a moderator for another moderator",
       [&](RegistryHarness& t, auto& moderator, auto&) {
         const SessionHandle other = t.reg().snapshot_by_username("mod2")->handle;
         return describe(t.reg().set_link_speed_as(moderator, other, 9));
       },
       "ReservationNotFound", false},
      {"a closing moderator",
       [&](RegistryHarness& t, auto& moderator, auto& user) {
         Access::mark_closing(t.reg(), moderator);
         return describe(t.reg().set_link_speed_as(moderator, user, 9));
       },
       "ReservationNotFound", false},
      {"a moderator for a missing target",
       [&](RegistryHarness& t, auto& moderator, auto&) {
         return describe(t.reg().set_link_speed_as(moderator, {test_session_id(999), 1}, 9));
       },
       "ReservationNotFound", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RegistryHarness t;
    const SessionHandle moderator = t.login({.name = "mod", .level = UserLevel::Moderator});
    t.login({.name = "mod2", .level = UserLevel::Moderator});
    const SessionHandle user = t.login({.name = "user", .link_speed = 3});
    const std::uint64_t revision = Access::revision(t.reg());
    EXPECT_EQ(c.change(t, moderator, user), c.expected);
    EXPECT_EQ(Access::revision(t.reg()) != revision, c.published);
    EXPECT_EQ(Access::published_revision(t.reg()), Access::revision(t.reg()));
    const auto records = t.reg().published_session_records();
    EXPECT_EQ(record_named(records, "user")->link_speed, c.published ? 9 : 3);
    EXPECT_EQ(record_named(records, "mod2")->link_speed, 0);
  }
}

TEST_F(SessionPublicationTest, HandedOverSnapshotDescribesTheChangedTerminal) {
  const SessionHandle user =
      login({.name = "Carol",
             .secret = "pw",
             .counters = {.current_downloads = 2, .total_downloads = 5, .observed = true}});
  SessionRegistryTestAccess::edit(reg(), user, [](SessionEntry& entry) {
    entry.record->identity.transfer_counters.status_fourth = 4;
  });
  // Without a share catalogue the snapshot carries the terminal's own figures.
  const LinkSpeedChange change = reg().set_link_speed(user, 4);
  ASSERT_TRUE(change.snapshot.has_value());
  const LifecycleSnapshot& snapshot = *change.snapshot;
  EXPECT_EQ(snapshot.name, "Carol");
  EXPECT_EQ(snapshot.link_speed, 4);
  EXPECT_EQ(snapshot.current_downloads, 2u);
  EXPECT_EQ(snapshot.total_downloads, 5u);
  EXPECT_EQ(snapshot.status_third, -1);
  EXPECT_EQ(snapshot.status_fourth, 4);
  EXPECT_EQ(snapshot.login_text, encode_legacy_password("pw"));
  EXPECT_EQ(snapshot.login_time, clock->unix_seconds());
}

TEST_F(SessionPublicationTest, LoginTextOfALifecycleSnapshot) {
  struct Case {
    std::string label;
    TestLogin login;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"an unregistered session with a secret",
       {.name = "u1", .secret = "s3cret"},
       encode_legacy_password("s3cret")},
      {"an unregistered session without a secret", {.name = "u2"}, ""},
      {"a registered session", {.name = "u3", .account = test_account(3), .secret = "s3cret"}, ""},
      {"the console",
       {.name = "u4", .level = UserLevel::Console, .secret = "s3cret"},
       "abcdefg_hijk"},
  };
  reg().set_console_credential("abcdefg_hijk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    login(c.login);
    const auto snapshot = reg().lifecycle_snapshot_by_username(c.login.name);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->login_text, c.expected);
  }
  reserve_only("pending");
  EXPECT_FALSE(reg().lifecycle_snapshot_by_username("pending").has_value());
  EXPECT_FALSE(reg().lifecycle_snapshot_by_username("nobody").has_value());
}

// A run of names read at once answers each in its place: the offline and the only
// reserved ones with nothing, a name asked twice (in another case too) with its user.
TEST_F(SessionPublicationTest, SnapshotsOfARunOfNamesKeepTheirPlaces) {
  login({.name = "Ann", .secret = "a"});
  login({.name = "bob", .account = test_account(2), .link_speed = 7});
  reserve_only("pending");
  const std::vector<std::string> names = {"bob", "nobody", "ANN", "pending", "ann", "bob"};
  const std::vector<std::optional<LifecycleSnapshot>> snapshots =
      reg().lifecycle_snapshots_by_username(names);
  ASSERT_EQ(snapshots.size(), names.size());
  const std::vector<std::optional<std::string>> expected = {"bob", std::nullopt, "Ann",
                                                            std::nullopt, "Ann", "bob"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_EQ(snapshots[i].has_value(), expected[i].has_value());
    if (snapshots[i]) {
      EXPECT_EQ(snapshots[i]->name, *expected[i]);
      EXPECT_EQ(snapshots[i]->link_speed, reg().lifecycle_snapshot_by_username(names[i])->link_speed);
    }
  }
  EXPECT_EQ(snapshots[0]->link_speed, 7);
  EXPECT_TRUE(reg().lifecycle_snapshots_by_username({}).empty());
}

TEST_F(SessionPublicationTest, EnrichmentFillsTheUsersLiveFigures) {
  auto source = std::make_shared<FakeShareSource>();
  auto directory = std::make_shared<FakeTransferDirectory>();
  ASSERT_TRUE(reg().install_share_count_source(source));
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  EXPECT_FALSE(
      reg().install_share_count_source(std::make_shared<FakeShareSource>())); // the first stays

  const TestLogin alice{
      .name = "Alice",
      .account = test_account(1),
      .counters = {
          .current_downloads = 1, .total_downloads = 10, .current_uploads = 2, .observed = true}};
  const SessionHandle a1 = login(alice);
  TestLogin second = alice;
  second.counters.current_downloads = 4;
  const SessionHandle a2 = login(second);
  const SessionHandle a3 = login(alice);
  Access::mark_closing(reg(), a3); // a closing terminal adds nothing to the current figures
  source->counts[a1] = {.files = 3, .bytes = 30};
  source->counts[a2] = {.files = 5, .bytes = 50};
  directory->views["alice"] = {.current_downloads = 100, .current_uploads = 200};
  directory->carried["alice"] = {
      .carried = {.base_downloads = 10, .downloads_since_base = 7}, .total_downloads = 0};

  LifecycleSnapshot stranger;
  stranger.name = "stranger";
  stranger.shared_files = 42;
  LifecycleSnapshot first = reg().lifecycle_snapshot_by_username("alice").value();
  const auto enriched = reg().enrich_lifecycle_snapshots({stranger, first});
  ASSERT_EQ(enriched.size(), 2u);
  const LifecycleSnapshot& got = enriched[0]; // known users first
  EXPECT_EQ(got.name, "Alice");
  EXPECT_EQ(got.shared_files, 8u); // every terminal of the user, summed
  EXPECT_EQ(got.current_downloads, 1u + 4u + 100u);
  EXPECT_EQ(got.current_uploads, 2u + 2u + 200u);
  EXPECT_EQ(got.total_downloads, 17u); // max(min(10, 10) + (0 + 7), max(10, 0))
  EXPECT_EQ(enriched[1], stranger);
}

TEST_F(SessionPublicationTest, TransferTotalsMergeLiveCountersWithTheCarriedRecord) {
  auto directory = std::make_shared<FakeTransferDirectory>();
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  const SessionHandle handle =
      login({.name = "dave",
             .account = test_account(1),
             .counters = {.total_downloads = 7, .total_uploads = 9, .observed = true}});
  // Counted up to 10 downloads since the carried 7; uploads fell below the carried 9.
  Access::edit(reg(), handle, [](SessionEntry& entry) {
    entry.record->identity.transfer_counters.total_downloads = 10;
    entry.record->identity.transfer_counters.total_uploads = 4;
  });
  EXPECT_EQ(reg().transfer_totals_by_username("DAVE"),
            (std::pair<std::uint64_t, std::uint64_t>{10, 9}));

  directory->carried["dave"] = {.carried = {.base_downloads = 5,
                                            .base_uploads = 1,
                                            .downloads_since_base = 4,
                                            .uploads_since_base = 2},
                                .total_downloads = 9,
                                .total_uploads = 3};
  // downloads max(min(5, 7) + (3 + 4), max(10, 9)) = 12; uploads max(min(1, 9) + (0 + 2), max(9,
  // 3)) = 9
  EXPECT_EQ(reg().transfer_totals_by_username("dave"),
            (std::pair<std::uint64_t, std::uint64_t>{12, 9}));

  directory->carried["erin"] = {
      .carried = {.base_downloads = 5, .downloads_since_base = 4}, .total_downloads = 11};
  EXPECT_EQ(reg().transfer_totals_by_username("erin"),
            (std::pair<std::uint64_t, std::uint64_t>{11, 0}));
  EXPECT_FALSE(reg().transfer_totals_by_username("nobody").has_value());
}

TEST_F(SessionPublicationTest, DemoteToLeech) {
  const SessionHandle leech = login({.name = "leech", .level = UserLevel::Leech});
  const SessionHandle user = login({.name = "user"});
  const SessionHandle reserved = reserve_only("pending");
  const std::uint64_t revision = Access::revision(reg());

  EXPECT_EQ(reg().demote_to_leech(leech), DemoteOutcome::AlreadyLeech);
  EXPECT_EQ(reg().demote_to_leech(reserved), DemoteOutcome::NotFound);
  EXPECT_EQ(reg().demote_to_leech({user.id, user.generation + 1}), DemoteOutcome::NotFound);
  EXPECT_EQ(Access::revision(reg()), revision); // nothing published

  EXPECT_EQ(reg().demote_to_leech(user), DemoteOutcome::Demoted);
  EXPECT_EQ(Access::published_revision(reg()), revision + 1);
  EXPECT_EQ(reg().snapshot_by_session(user)->identity.level, UserLevel::Leech);
  EXPECT_EQ(record_named(reg().published_session_records(), "user")->level, 0u);
}

} // namespace
} // namespace kestrum
