// The end of a session in the registry: removals, the clean-up guard, transfer totals,
// cloak state and the cleanup retry worker.

#include "registry/session_registry_end.hpp"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "registry/session_cleanup_retry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/registry/stored_totals_harness.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Drives the registry through each way a session can leave it and checks what stays behind: the
// entry, the name, the published row, the logout event, the log lines and the stored transfer
// totals. Most tests log in through a harness, then end the session directly or through a
// SessionCleanupGuard, and read the result from fakes for the lifecycle sink, the channels and the
// transfer directory. Sink capacity steers the guard tests: a removal that finds no free slot goes
// to the retry worker, which follows a clock the tests advance by hand. Log lines are gathered
// under a mutex because the worker is a real thread.
struct SharedCapturedLines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  ScopedDiagnosticSink sink{[lines = lines, mutex = mutex](std::string_view line) {
    const std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  }};

  [[nodiscard]] std::vector<std::string> with(std::string_view event) const {
    const std::lock_guard lock(*mutex);
    std::vector<std::string> found;
    for (const std::string& line : *lines) {
      if (line.starts_with(event)) {
        found.push_back(line);
      }
    }
    return found;
  }
};

// Keeps only the logout events, in the order the sink received them, so a test can index them by
// the order in which sessions ended.
std::vector<SessionLogoutEvent> logouts(const FakeLifecycleSink& sink) {
  std::vector<SessionLogoutEvent> found;
  for (const SessionLifecycleEvent& event : sink.sent()) {
    if (const auto* logout = std::get_if<SessionLogoutEvent>(&event)) {
      found.push_back(*logout);
    }
  }
  return found;
}

// Polls `condition` for up to five seconds of real time (the worker is a real thread).
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The condition may have become true during the last sleep, so it is checked once more before
  // giving up.
  return condition();
}

// Returns whatever the test stored in its fields and ignores the handle. A default-constructed
// departure holds a value, not an error, so an untouched fake reports a successful departure. The
// counts are not derived from the batch, so a test must set both to match.
class FakeChannels final : public ChannelRegistry {
public:
  std::expected<ChannelDeparture, ChannelError> departure;
  ChannelDeliveryCounts counts;
  std::vector<std::size_t> delivered; // batch sizes

  std::expected<ChannelDeparture, ChannelError>
  remove_session_from_channels(const SessionHandle&) override {
    return departure;
  }
  ChannelDeliveryCounts deliver_channel_notification_batch(ChannelNotificationBatch batch) override {
    delivered.push_back(batch.notifications.size());
    return counts;
  }
};

class SessionEndTest : public SessionRegistryTest {
protected:
  std::shared_ptr<FakeLifecycleSink> sink;

  // Install the sink before logging in when the slot count matters: the login's own event takes
  // one slot, so install_sink(1) leaves none for the logout.
  void install_sink(std::size_t slots) {
    sink = std::make_shared<FakeLifecycleSink>(slots);
    reg().set_lifecycle_sink(sink);
  }
  // The lock is a named local so that it stays held through the lookup; find_entry returns a
  // pointer into state that other threads may change once it is released.
  bool listed(const SessionHandle& handle) {
    const auto lock = SessionRegistryTestAccess::lock(reg());
    return SessionRegistryTestAccess::state(reg()).find_entry(handle) != nullptr;
  }
  // False means either that the entry is gone or that it is not marked closing. Pair it with
  // listed() where the difference matters.
  bool closing(const SessionHandle& handle) {
    const auto lock = SessionRegistryTestAccess::lock(reg());
    const SessionEntry* entry = SessionRegistryTestAccess::state(reg()).find_entry(handle);
    return entry != nullptr && entry->closing;
  }
  std::optional<CleanupRetryEntry> retry_entry(const SessionHandle& handle) {
    return SessionRegistryTestAccess::cleanup_retry(reg(), handle);
  }
};

TEST_F(SessionEndTest, EndingTwiceRemovesOnceAndAnnouncesOnce) {
  install_sink(4);
  const SessionHandle handle = login({.name = "Alice"});
  reg().record_close_code(handle, 3);

  EXPECT_EQ(reg().end_session(handle, true), true);
  // The second end finds no entry and reports false instead of an error, so true tells the one
  // caller whose call removed the session.
  EXPECT_EQ(reg().end_session(handle, true), false);

  EXPECT_FALSE(listed(handle));
  // The name was given as "Alice" but is looked up as "alice": names are held under a lower-case
  // key, which the logout event also carries.
  EXPECT_FALSE(reg().is_name_taken("alice"));
  EXPECT_EQ(reg().published_session_records().size(), 0u);
  const auto ended = logouts(*sink);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].username_key, "alice");
  EXPECT_TRUE(ended[0].last_terminal);
  EXPECT_EQ(ended[0].close_code, 3);
}

// A closing mark means that a clean-up already owns the entry. An ordinary removal must back off
// with CleanupInProgress and leave the entry listed, while begin_removal can still take it over.
TEST_F(SessionEndTest, RemovalOfAClosingEntryIsRefusedUnlessForced) {
  const SessionHandle handle = login({.name = "Alice"});
  SessionRegistryTestAccess::mark_closing(reg(), handle);

  EXPECT_EQ(reg().remove_session(handle, true),
            std::unexpected(SessionRegistryError::CleanupInProgress));
  EXPECT_TRUE(listed(handle));

  auto forced = reg().begin_removal(handle, true, true);
  ASSERT_TRUE(forced.has_value());
  // The result has two layers: the outer one says whether the removal was allowed, the inner one
  // whether there was an entry to remove. Both are asserted first because the double dereference
  // below is undefined if either is empty.
  ASSERT_TRUE(forced->has_value());
  EXPECT_TRUE(reg().finish_removal(handle, std::move(**forced)));
  EXPECT_FALSE(listed(handle));
}

// A reservation was never committed, so no login was announced and no row was published. Its end
// must free the name yet leave all four sink slots and the published revision as they were.
TEST_F(SessionEndTest, ReservationEndsWithoutPublicationOrEvent) {
  install_sink(4);
  const SessionHandle handle = reserve_only("Bob");
  const std::uint64_t published = SessionRegistryTestAccess::published_revision(reg());

  EXPECT_EQ(reg().end_session(handle, true), true);

  EXPECT_FALSE(reg().is_name_taken("bob"));
  EXPECT_TRUE(sink->sent().empty());
  EXPECT_EQ(sink->free_slots(), 4u);
  EXPECT_EQ(SessionRegistryTestAccess::published_revision(reg()), published);
}

// With no sink there is no slot to wait for, so the removal completes at once. Compare the
// one-slot tests below, where the same end is put off.
TEST_F(SessionEndTest, WithoutASinkRemovalsNeverWaitForCapacity) {
  const SessionHandle handle = login({.name = "Carol"});
  EXPECT_EQ(reg().end_session(handle, true), true);
  EXPECT_FALSE(listed(handle));
}

TEST_F(SessionEndTest, LogicalDisconnectHidesTheSessionButKeepsItsEntry) {
  const SessionHandle handle = login({.name = "Dave"});
  EXPECT_TRUE(reg().is_session_alive(handle));

  EXPECT_TRUE(reg().logical_disconnect(handle));
  EXPECT_TRUE(reg().logical_disconnect(handle)); // already withdrawn: still found

  EXPECT_FALSE(reg().is_session_alive(handle));
  EXPECT_TRUE(listed(handle));
  EXPECT_EQ(reg().published_session_records().size(), 0u);
  // False is kept for a handle that has no entry. A repeated withdrawal still gives true, so
  // callers may withdraw twice without harm.
  EXPECT_FALSE(reg().logical_disconnect(SessionHandle{test_session_id(999), 1}));
}

// A login asks once whether a name is taken and by which terminals. Through a holder's
// life the answer must stay whole: a reserved name is taken by no terminal yet, a
// withdrawn or closing terminal still holds the name (a new login waits for it to leave),
// and only its removal frees the name.
TEST_F(SessionEndTest, TheNameHoldersFollowATerminalToItsRemoval) {
  // Keeps the three answers apart: nullopt for a free name, an empty list for a name that is only
  // reserved, and the display names once terminals hold it.
  const auto holders = [&](std::string_view name) -> std::optional<std::vector<std::string>> {
    const auto found = reg().name_holders(nick_key(name));
    if (!found) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const SessionSnapshot& terminal : *found) {
      names.push_back(terminal.identity.name);
    }
    return names;
  };
  using Holders = std::optional<std::vector<std::string>>;
  // Holders{} is nullopt, the free name, while the expectation after the reservation wraps an
  // empty vector. The two do not compare equal, and that difference is the point of the check.
  EXPECT_EQ(holders("Erin"), Holders{});

  const SessionHandle reserved = reserve_only("Erin");
  EXPECT_EQ(holders("ERIN"), Holders{std::vector<std::string>{}});
  ASSERT_TRUE(reg().commit(commit_request(reserved, {.name = "Erin"})).has_value());
  EXPECT_EQ(holders("erin"), Holders{{"Erin"}});

  EXPECT_TRUE(reg().logical_disconnect(reserved));
  EXPECT_EQ(holders("erin"), Holders{{"Erin"}});
  SessionRegistryTestAccess::mark_closing(reg(), reserved);
  EXPECT_EQ(holders("erin"), Holders{{"Erin"}});

  // The entry is already marked closing here, and the removal is still expected to be handed out
  // with false as the last argument.
  auto removal = reg().begin_removal(reserved, true, false);
  ASSERT_TRUE(removal.has_value() && removal->has_value());
  EXPECT_TRUE(reg().finish_removal(reserved, std::move(**removal)));
  EXPECT_EQ(holders("erin"), Holders{});
}

// While another operation dispatches, a session's end waits for its withdrawal to be
// published; it does so without the lifecycle lock, which other ends and logins take
// meanwhile.
TEST_F(SessionEndTest, TheEndWaitsForItsWithdrawalWithoutTheLifecycleLock) {
  const SessionHandle handle = login({.name = "Hana"});
  // Set before the other thread starts, this makes the registry look busy, so the withdrawal below
  // can only queue its event and wait for someone else to publish it.
  SessionRegistryTestAccess::state(reg()).dispatch_pending = true; // another one dispatches
  SessionCleanupGuard guard(registry, handle);
  // The future is declared after the guard, so it is destroyed first. Its destructor waits for the
  // task, which keeps the guard captured by reference alive for as long as the task runs.
  auto withdrawn = std::async(std::launch::async, [&] { return guard.logical_disconnect(guard.lock_lifecycle()); });
  // Once an event is pending, the other thread has queued its withdrawal. Checking earlier could
  // pass merely because that thread had not started yet.
  while (SessionRegistryTestAccess::pending_events(reg()) < 1) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(withdrawn.wait_for(0ms), std::future_status::timeout);
  {
    // Tries the lock from this thread while the other one waits. Owning it proves that the waiting
    // call has let go of the lock it was given. The block ends before the dispatch so that the
    // lock is free again by then.
    const std::unique_lock lifecycle(*reg().lifecycle_mutex(), std::try_to_lock);
    EXPECT_TRUE(lifecycle.owns_lock());
  }
  // This thread now plays the busy dispatcher: publishing the queued withdrawal is what lets the
  // waiting call return true.
  reg().dispatch_pending_events();
  EXPECT_TRUE(withdrawn.get());
  EXPECT_FALSE(reg().is_session_alive(handle));
  EXPECT_EQ(reg().published_session_records().size(), 0u);
}

// A change of a withdrawn terminal that is not closing yet publishes its row again; the
// removal must take that row out, and leave the directory alone when nothing came back.
TEST_F(SessionEndTest, ARowPublishedAgainAfterTheWithdrawalGoesWithTheRemoval) {
  struct Case {
    std::string label;
    std::function<void(SessionRegistry&, const SessionHandle& admin, const SessionHandle& target)>
        change;
  };
  // The first row changes nothing and covers a removal with no row to take out. The others each
  // change the withdrawn target by a different route, and their results are discarded because only
  // the directory after the removal counts.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&, auto&) {}},
      {"cloak", [](auto& r, auto&, auto& t) { (void)r.set_cloak_state(t, CloakRequest::On); }},
      {"level",
       [](auto& r, auto& a, auto& t) {
         (void)r.set_user_level(a, t, UserLevel::Admin, UserLevel::Moderator, UserLevel::User,
                                test_account(3));
       }},
      {"identity",
       [](auto& r, auto&, auto& t) {
         (void)r.update_session_identity(t, std::nullopt, UserLevel::Admin, false);
       }},
      {"unregistration",
       [](auto& r, auto& a, auto& t) { (void)r.mark_user_unregistered(a, t, UserLevel::Admin); }},
      {"link speed", [](auto& r, auto&, auto& t) { (void)r.set_link_speed(t, 9); }},
      {"demotion", [](auto& r, auto&, auto& t) { (void)r.demote_to_leech(t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh registry for each row keeps a leftover row or event of one case from showing up in
    // the next.
    RegistryHarness t;
    const SessionHandle admin = t.login({.name = "adm", .level = UserLevel::Admin});
    const SessionHandle target =
        t.login({.name = "mod", .level = UserLevel::Moderator, .account = test_account(3)});
    ASSERT_TRUE(t.reg().logical_disconnect(target));
    c.change(t.reg(), admin, target);

    ASSERT_EQ(t.reg().end_session(target, true), true);
    const auto records = t.reg().published_session_records();
    // Only the admin's row may remain. Two records would mean that the target's republished row
    // outlived its entry.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "adm");
    EXPECT_EQ(SessionRegistryTestAccess::pending_events(t.reg()), 0u);
  }
}

TEST_F(SessionEndTest, OnlyTheLastTerminalOfAUserReportsTheUserGone) {
  install_sink(4);
  const TestLogin login_of{.name = "Erin", .account = test_account(1)};
  const SessionHandle first = login(login_of);
  const SessionHandle second = login(login_of);

  EXPECT_EQ(reg().end_session(first, true), true);
  // The first end leaves the name taken because the second terminal still holds it. That is also
  // why its event says last_terminal is false.
  EXPECT_TRUE(reg().is_name_taken("erin"));
  EXPECT_EQ(reg().end_session(second, true), true);

  const auto ended = logouts(*sink);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(ended[0].last_terminal);
  EXPECT_TRUE(ended[1].last_terminal);
}

TEST_F(SessionEndTest, CloseRequestsArePostedReadAndRecorded) {
  const SessionHandle handle = login({.name = "Finn"});
  EXPECT_EQ(reg().read_close_request(handle).kind, CloseRequestKind::None);
  reg().post_close_request(handle, CloseRequestKind::GhostReclaimed, 0x12345678);
  EXPECT_EQ(reg().read_close_request(handle),
            (CloseRequest{CloseRequestKind::GhostReclaimed, 0x12345678}));
  EXPECT_EQ(reg().read_close_request(handle),
            (CloseRequest{CloseRequestKind::GhostReclaimed, 0x12345678})); // not cleared
  // A stale generation reaches nothing.
  reg().post_close_request(SessionHandle{handle.id, handle.generation + 1},
                           CloseRequestKind::StatsPushFull, 0);
  EXPECT_EQ(reg().read_close_request(handle).kind, CloseRequestKind::GhostReclaimed);
}

// ---- The guard ----------------------------------------------------------------------------

TEST_F(SessionEndTest, GuardLeavesChannelsAndCarriesTheirNamesIntoTheEndedEvent) {
  install_sink(4);
  const SessionHandle handle = login({.name = "Gina"});
  auto channels = std::make_shared<FakeChannels>();
  ChannelDeparture departure;
  departure.channel_names = {"#one", "#two"};
  // Three notifications in one departure must reach the channels as a single batch, hence the one
  // element 3 in the delivered list below.
  departure.notifications.notifications.resize(3);
  channels->departure = departure;
  channels->counts = {.attempted = 3, .failed = 2, .queue_full = 1, .closed = 1};
  // The sink must be in place before the guard runs, since the dropped-notification line is
  // written during the drain.
  SharedCapturedLines lines;

  SessionCleanupGuard guard(registry, handle, channels);
  // Despite its name, this call carries out the whole end: it leaves the channels, removes the
  // session, delivers the notifications and disarms the guard. True means that this call did the
  // work; a disarmed guard answers false.
  EXPECT_EQ(guard.drain_pending_channel_notifications(), true);

  EXPECT_FALSE(guard.armed());
  EXPECT_EQ(channels->delivered, std::vector<std::size_t>{3});
  const auto ended = logouts(*sink);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].channel_names, (std::vector<std::string>{"#one", "#two"}));
  EXPECT_EQ(lines.with("OPENNAP_CHANNEL_NOTIFICATION_DROPPED"),
            std::vector<std::string>{"OPENNAP_CHANNEL_NOTIFICATION_DROPPED "
                                     "command=channel-membership attempted=3 failed=2 "
                                     "queue_full=1 closed=1\n"});
  // Disarmed: nothing more to do.
  EXPECT_EQ(guard.drain_pending_channel_notifications(), false);
}

// The departed channels are replaced each time they are set, an empty list included, and
// the last list set is what the ended event carries.
TEST_F(SessionEndTest, DepartedChannelsAreReplacedByTheLastListSet) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> ended;
  };
  // Each row lists the calls in order and then the names the event must carry. For "names then
  // empty" the calls are {"#a"} and {}, so the result is empty: lists are neither merged nor is an
  // empty one skipped.
  const Case cases[] = {
      {"none set", {}, {}},
      {"empty on none", {{}}, {}},
      {"names", {{"#a", "#b"}}, {"#a", "#b"}},
      {"names then empty", {{"#a"}, {}}, {}},
      {"empty then names", {{}, {"#c"}}, {"#c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHarness h;
    auto ends = std::make_shared<FakeLifecycleSink>(4);
    h.reg().set_lifecycle_sink(ends);
    const SessionHandle handle = h.login({.name = "Kim"});
    for (const std::vector<std::string>& names : c.sets) {
      h.reg().set_departed_channels(handle, names);
    }
    ASSERT_EQ(h.reg().end_session(handle, true), true);
    const auto ended = logouts(*ends);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].channel_names, c.ended);
  }
  // An entry that is gone takes nothing.
  RegistryHarness gone;
  // Nothing is asserted after these two calls; they only have to return normally for an unknown
  // handle, once with an empty list and once with a name.
  gone.reg().set_departed_channels(SessionHandle{test_session_id(999), 1}, {});
  gone.reg().set_departed_channels(SessionHandle{test_session_id(999), 1}, {"#x"});
}

TEST_F(SessionEndTest, FailedOrIncompleteChannelCleanupStillRemovesTheEntry) {
  struct Case {
    const char* name;
    std::expected<ChannelDeparture, ChannelError> departure;
  };
  // The first row fails outright, the second succeeds but is flagged incomplete. Both must give
  // the same error to the caller.
  const Case cases[] = {
      {"channel lock", std::unexpected(ChannelError::LockPoisoned)},
      {"incomplete", ChannelDeparture{.channel_names = {"#a"}, .notifications = {}, .incomplete = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryHarness h;
    const SessionHandle handle = h.login({.name = "Hank"});
    auto channels = std::make_shared<FakeChannels>();
    channels->departure = c.departure;
    SessionCleanupGuard guard(h.registry, handle, channels);

    // The error reports the channel side only. The entry is gone and the guard disarmed all the
    // same, so a caller must not take it as a sign that the session is still there.
    EXPECT_EQ(guard.drain_pending_channel_notifications(),
              std::unexpected(SessionRegistryError::MembershipCleanupFailed));
    EXPECT_FALSE(guard.armed());
    EXPECT_FALSE(h.reg().is_name_taken("hank"));
  }
}

TEST_F(SessionEndTest, GuardReleasedWhileArmedEndsTheSession) {
  install_sink(4);
  const SessionHandle handle = login({.name = "Ivy"});
  {
    SessionCleanupGuard guard(registry, handle);
    // Locals are destroyed in reverse order, so the moved-to guard ends the session first and the
    // moved-from one is then released with nothing to do. Exactly one logout event must result.
    SessionCleanupGuard moved = std::move(guard); // the moved-from guard owes nothing
  }
  EXPECT_FALSE(listed(handle));
  EXPECT_EQ(logouts(*sink).size(), 1u);
}

TEST_F(SessionEndTest, NoCapacityHandsTheRemovalToTheRetryWorker) {
  install_sink(1); // the login's event takes the only place
  const SessionHandle handle = login({.name = "Jack"});
  SessionCleanupGuard guard(registry, handle);

  EXPECT_EQ(guard.drain_pending_channel_notifications(),
            std::unexpected(SessionRegistryError::LifecycleBackpressure));

  // Disarmed although the entry is still listed: the duty to remove it has passed to the worker.
  // The session is already withdrawn and its closing mark cleared, so a later attempt is not
  // refused as a clean-up in progress.
  EXPECT_FALSE(guard.armed());
  EXPECT_TRUE(listed(handle));
  EXPECT_FALSE(closing(handle));
  EXPECT_FALSE(reg().is_session_alive(handle));
  const auto entry = retry_entry(handle);
  ASSERT_TRUE(entry.has_value());
  // The first wait is exactly one second, with no random spread. Spread and doubling begin with
  // the first failed retry.
  EXPECT_EQ(entry->delay, 1s);
  EXPECT_EQ(entry->due, clock->monotonic_now() + 1s);
  reg().stop_cleanup_retry_worker();
}

TEST_F(SessionEndTest, RetriesBackOffUnderTheClockAndFinallyRemove) {
  install_sink(1); // the login's event takes the only place
  const SessionHandle handle = login({.name = "Kate"});
  reg().record_close_code(handle, 5);
  SessionCleanupGuard guard(registry, handle);
  ASSERT_FALSE(guard.drain_pending_channel_notifications().has_value());

  // While capacity stays exhausted each failed attempt doubles the nominal delay, up to
  // 60 s, and waits it within -10 % and +10 % (never above 60 s).
  const std::chrono::seconds nominal[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (const std::chrono::seconds expected : nominal) {
    SCOPED_TRACE(expected.count());
    const auto entry = retry_entry(handle);
    ASSERT_TRUE(entry.has_value());
    clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(entry->due -
                                                                         clock->monotonic_now()));
    // Queuing a handle that is already queued must keep its delay. Were it reset to one second,
    // each round would end at 2 s and the second round, which expects 4 s, would fail.
    ASSERT_TRUE(reg().enqueue_cleanup_retry(handle).has_value()); // wakes the worker
    // A failed attempt always moves the due time forward (the delay stays at 60 s).
    ASSERT_TRUE(eventually([&] {
      const auto now = retry_entry(handle);
      return now && now->due != entry->due;
    }));
    const auto after = retry_entry(handle);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->delay, expected);
    // Only the test moves this clock, so the difference is the exact wait the worker chose,
    // however long the attempt took in real time.
    const auto wait = after->due - clock->monotonic_now();
    // Converted to milliseconds before the integer arithmetic below: 2 s * 9 / 10 would truncate
    // to 1 s, while 2000 ms gives the intended 1800 ms.
    const std::chrono::milliseconds nominal_ms = expected;
    EXPECT_GE(wait, nominal_ms * 9 / 10);
    EXPECT_LE(wait, std::min<std::chrono::nanoseconds>(nominal_ms * 11 / 10, 60s));
    EXPECT_TRUE(listed(handle));
  }

  // One free slot is all the logout event needs, so the next due attempt succeeds and the retry
  // entry disappears.
  sink->add_slots(1);
  const auto entry = retry_entry(handle);
  ASSERT_TRUE(entry.has_value());
  clock->advance(
      std::chrono::duration_cast<std::chrono::milliseconds>(entry->due - clock->monotonic_now()));
  ASSERT_TRUE(reg().enqueue_cleanup_retry(handle).has_value());
  ASSERT_TRUE(eventually([&] { return !retry_entry(handle).has_value(); }));
  EXPECT_FALSE(listed(handle));
  const auto ended = logouts(*sink);
  ASSERT_EQ(ended.size(), 1u);
  // The close code was recorded before the first attempt and must survive all the failed ones.
  EXPECT_EQ(ended[0].close_code, 5);
  reg().stop_cleanup_retry_worker();
}

TEST_F(SessionEndTest, WithoutAWorkerTheReleasedGuardRemovesAtOnceWithoutAnEvent) {
  install_sink(1); // the login's event takes the only place
  const SessionHandle handle = login({.name = "Liam"});
  // With the worker stopped and the sink full, the removal can neither proceed nor be handed over.
  // The guard therefore stays armed, and its destructor becomes the last chance to remove the
  // entry.
  reg().stop_cleanup_retry_worker();
  SharedCapturedLines lines;
  {
    SessionCleanupGuard guard(registry, handle);
    EXPECT_EQ(guard.drain_pending_channel_notifications(),
              std::unexpected(SessionRegistryError::CleanupWorkerUnavailable));
    EXPECT_TRUE(guard.armed());
    EXPECT_FALSE(closing(handle)); // marks cleared for the next attempt
  }
  EXPECT_FALSE(listed(handle));
  EXPECT_TRUE(logouts(*sink).empty());
  const std::string expected_id = session_id_byte_list(handle.id);
  EXPECT_EQ(lines.with("KESTRUM_SESSION_CLEANUP_DEGRADED"),
            std::vector<std::string>{"KESTRUM_SESSION_CLEANUP_DEGRADED "
                                     "error_id=cleanup-handoff-unavailable session_id=" +
                                     expected_id + "\n"});
  // The expected log line is built with the same helper, so this literal pins the id's format
  // itself.
  EXPECT_EQ(expected_id, "SessionId([160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])");
}

TEST_F(SessionEndTest, TheWorkerNeverKeepsTheRegistryAlive) {
  auto local = std::make_shared<SessionRegistry>(std::nullopt, clock);
  ASSERT_TRUE(local->start_cleanup_retry_worker().has_value());
  std::weak_ptr<SessionRegistry> watch = local;
  // Drops the last reference held here. If the worker kept a shared_ptr of its own, the registry
  // would survive this and the weak pointer would not be expired.
  local.reset(); // joins the worker
  EXPECT_TRUE(watch.expired());
}

// ---- Back-off ----------------------------------------------------------------------------

TEST(CleanupRetryBackoffTest, DoublesCapsAndDithersWithinTenPercent) {
  struct Case {
    std::chrono::nanoseconds delay;
    std::uint16_t random;
    std::chrono::nanoseconds next;
    std::chrono::milliseconds wait;
  };
  // In the notes d is the new delay, twice the old one up to 60 s, and the wait is d - d/10 +
  // (random mod d/5), kept between 1 s and 60 s. For 400 ms and 3, d is 800 ms, so 720 + 3 = 723
  // ms is raised to 1000 ms. A zero delay makes d/5 zero, where a plain remainder would divide by
  // zero.
  const Case cases[] = {
      {1s, 0, 2s, 1800ms},                // d - d/10
      {1s, 399, 2s, 2199ms},              // + (r mod d/5): the top of the range
      {1s, 400, 2s, 1800ms},              // wraps
      {16s, 6399, 32s, 28800ms + 6399ms}, // 32 s within [28.8, 35.2)
      {32s, 0, 60s, 54000ms},             // capped
      {60s, 11999, 60s, 60000ms},         // 54 000 + 11 999 clamped to 60 s
      {std::chrono::nanoseconds::max(), 0, 60s, 54000ms}, // overflow gives 60 s
      {0s, 0, 0s, 1000ms},                // raised to the one-second floor
      {400ms, 3, 800ms, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.count());
    EXPECT_EQ(cleanup_retry_backoff(c.delay, c.random), (CleanupRetryBackoff{c.next, c.wait}));
  }
}

// ---- Transfer totals and cloak state -----------------------------------------------------

TEST(TransferSettlementTest, DifferencesStopAtZeroAndTotalsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t d, u;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> carried;
    CarriedTransferRecord local;
  };
  // A record reads base D, base U, since D, since U, then the two totals. In the first row 10 - 4
  // = 6 and 20 - 5 = 15 are gained since the carried base. In the second, 3 is below 10, so the
  // gain is 0 instead of wrapping round, and the totals stay at the carried 10 and 20.
  const Case cases[] = {
      {10, 20, std::pair{4ull, 5ull}, {{4, 5, 6, 15}, 10, 20}},
      {3, 2, std::pair{10ull, 20ull}, {{10, 20, 0, 0}, 10, 20}}, // below the carried totals
      {7, 9, std::nullopt, {{7, 9, 0, 0}, 7, 9}},                // no carried totals: D, U
      {kMax, 1, std::pair{kMax - 1, 0ull}, {{kMax - 1, 0, 1, 1}, kMax, 1}},
  };
  for (const Case& c : cases) {
    const TransferSettlement s = transfer_settlement(test_account(1), c.d, c.u, c.carried, true);
    EXPECT_EQ(local_transfer_record(s), c.local);
  }
  // The local record is {4, 5, 6, 15} with totals 10 and 20. Merging takes the smaller base on
  // each side and adds the gains: 6 + 3 = 9 and 15 + 1 = 16. The results are then max(10, 12, 11)
  // = 12 and max(20, 14, 21) = 21.
  const TransferSettlement s = transfer_settlement(test_account(1), 10, 20, std::pair{4ull, 5ull}, true);
  const CarriedTransferRecord remote{{2, 9, 3, 1}, 12, 14};
  // base (2, 5) + since (9, 16) = (11, 21); the totals are the largest of the three.
  EXPECT_EQ(merged_transfer_totals(s, remote), (std::pair<std::uint64_t, std::uint64_t>{12, 21}));
}

class SessionEndStoreTest : public ::testing::Test, public StoredTotalsHarness {};

TEST_F(SessionEndStoreTest, WithoutTheDirectoryEveryTerminalStoresItsTotals) {
  const SessionHandle first = login(mia(10, 20));
  const SessionHandle second = login(mia(11, 21));
  // Without a directory the totals go straight to the account at each end, even while another
  // terminal of the same user is still logged in.
  ASSERT_EQ(reg().end_session(first, true), true);
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{10, 20}));
  ASSERT_EQ(reg().end_session(second, true), true);
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{11, 21}));
}

TEST_F(SessionEndStoreTest, AUserKnownToTheDirectoryIsCarriedOnlyByItsLastTerminal) {
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  // A view under the user's key is what makes the user known to the directory. The next test
  // leaves it out and takes the other path.
  directory->views.emplace("mia", NetworkUserTransferView{});
  const SessionHandle first = login(mia(10, 20));
  const SessionHandle second = login(mia(10, 20));

  ASSERT_EQ(reg().end_session(first, true), true);
  // The second terminal is still logged in, so nothing may be carried yet. Carrying at both ends
  // would hand over the same totals twice.
  EXPECT_TRUE(directory->carries.empty());
  ASSERT_EQ(reg().end_session(second, true), true);

  ASSERT_EQ(directory->carries.size(), 1u);
  EXPECT_EQ(directory->carries[0].first, "mia");
  // No carried totals existed beforehand, so the whole 10 and 20 become the base and the gains are
  // zero.
  EXPECT_EQ(directory->carries[0].second, (CarriedTransferRecord{{10, 20, 0, 0}, 10, 20}));
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{3, 4})); // untouched
}

TEST_F(SessionEndStoreTest, AUserUnknownToTheDirectoryMergesItsCarriedRecordAndClearsIt) {
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  directory->carried.emplace("mia", CarriedTransferRecord{{2, 9, 3, 1}, 12, 14});
  const SessionHandle handle = login(mia(10, 20));

  ASSERT_EQ(reg().end_session(handle, true), true);

  // base (2, 9) + since (3, 1); totals the largest of local, carried and base + since.
  EXPECT_EQ(stored_totals(), (std::pair<std::int64_t, std::int64_t>{12, 20}));
  // The record is cleared once it has been merged into the account, so a later end does not merge
  // it again.
  EXPECT_EQ(directory->clears, std::vector<std::string>{"mia"});
}

TEST_F(SessionEndStoreTest, RefusalsAndStoreFailuresAreLoggedAndTheRemovalGoesOn) {
  ASSERT_TRUE(reg().install_transfer_directory(directory));
  directory->views.emplace("mia", NetworkUserTransferView{});
  // Makes the directory turn the carry down. The end must still return true and free the name,
  // leaving one log line as the only trace.
  directory->refuse = true;
  const SessionHandle handle = login(mia(10, 20));
  SharedCapturedLines lines;

  ASSERT_EQ(reg().end_session(handle, true), true);

  EXPECT_EQ(lines.with("KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED"),
            std::vector<std::string>{
                "KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED error_id=carry-local-transfer\n"});
  EXPECT_FALSE(reg().is_name_taken("mia"));

  // A store failure: the account's link row is gone.
  db.exec("DELETE FROM user_link_sync");
  RegistryHarness plain;
  // This registry has the database but no directory installed, so its totals go to the store,
  // where the row deleted above makes the write fail.
  plain.registry = std::make_shared<SessionRegistry>(db.database(), plain.clock);
  const SessionHandle other = plain.login(mia(1, 1));
  ASSERT_EQ(plain.reg().end_session(other, true), true);
  // The prefix ends in "error=", which does not match the "error_id=" line of the refusal above,
  // so exactly the store failure is counted.
  EXPECT_EQ(lines.with("KESTRUM_SESSION_TRANSFER_TOTALS_DEGRADED error=").size(), 1u);
}

TEST_F(SessionEndStoreTest, CloakStateIsStoredForModeratorsOnly) {
  struct Case {
    UserLevel level;
    bool cloaked;
    std::int64_t bits; // the account starts with 5 (bit 3 clear)
  };
  // Bit 3 has the value 8, so a cloaked moderator turns 5 into 13. A cloaked plain user keeps 5,
  // which shows that the level decides whether the state is written at all.
  const Case cases[] = {
      {UserLevel::Moderator, true, 13},
      {UserLevel::Admin, false, 5},
      {UserLevel::User, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(user_level_number(c.level));
    // Puts the bits back before each row, since the first one leaves 13 behind.
    db.exec("UPDATE user_link_sync SET state_bits = 5");
    const SessionHandle handle = login(mia(0, 0, c.level));
    // Sets the flag in the entry directly, so a row can pair any level with any cloak state
    // without going through set_cloak_state.
    SessionRegistryTestAccess::edit(reg(), handle, [&](SessionEntry& entry) {
      entry.record->identity.cloaked = c.cloaked;
    });
    ASSERT_EQ(reg().end_session(handle, true), true);
    EXPECT_EQ(state_bits(), c.bits);
  }
}

} // namespace
} // namespace kestrum
