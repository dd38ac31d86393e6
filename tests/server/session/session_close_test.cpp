// Close reasons, logout words, the end-of-session lines, lingering, and the close
// sequence against a real registry.

#include "session/session_close.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using SessionErrorKind = SessionError::Kind;

// Collects the diagnostic lines written while the object lives, each with its trailing newline.
// The order of the members matters: the sink's initializer copies the lines pointer, so that must
// be built first. The copy also keeps the vector alive for as long as the sink can write to it.
struct Lines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  ScopedDiagnosticSink sink{[lines = lines](std::string_view line) { lines->emplace_back(line); }};
};

SessionError of(SessionErrorKind kind) {
  return SessionError::of(kind);
}

// resolve_close_reason combines the local stop with the request left in the registry. A request
// can replace Backpressure or Shutdown, which say little about who wanted the end, whereas
// PeerClosed and Io pass through even when a request is present.
TEST(SessionCloseReasonTest, CloseRequestsRefineOnlyShutdownAndBackpressure) {
  struct Case {
    const char* name;
    SessionError stop;
    CloseRequest request;
    SessionError reason;
    // Set when the request's value carries ports, the first in the upper 16 bits and the second in
    // the lower. 0x1A0B'2328 splits into 0x1A0B = 6667 and 0x2328 = 9000, while 0xFFFFFFFF gives
    // no port change.
    std::optional<PortChange> ports;
  };
  const Case cases[] = {
      {"ghost kill without ports",
       of(SessionErrorKind::Backpressure),
       {CloseRequestKind::GhostKill, 0xFFFFFFFF},
       of(SessionErrorKind::GhostKill),
       {}},
      {"ghost kill with ports",
       of(SessionErrorKind::Shutdown),
       {CloseRequestKind::GhostReclaimed, 0x1A0B'2328},
       of(SessionErrorKind::GhostKill),
       PortChange{6667, 9000}},
      {"stats push",
       of(SessionErrorKind::Backpressure),
       {CloseRequestKind::StatsPushFull, 0},
       of(SessionErrorKind::StatsPushFull),
       {}},
      {"transfer flood",
       of(SessionErrorKind::Backpressure),
       {CloseRequestKind::TransferFlood, 0},
       of(SessionErrorKind::Shutdown),
       {}},
      {"minimum share reads as a transfer flood",
       of(SessionErrorKind::Backpressure),
       {CloseRequestKind::MinimumShare, 0},
       of(SessionErrorKind::Shutdown),
       {}},
      {"a value beyond the kinds reads as a transfer flood",
       of(SessionErrorKind::Backpressure),
       {static_cast<CloseRequestKind>(0x1234), 0},
       of(SessionErrorKind::Shutdown),
       {}},
      {"no request",
       of(SessionErrorKind::Backpressure),
       {},
       of(SessionErrorKind::Backpressure),
       {}},
      {"other stops unchanged",
       of(SessionErrorKind::PeerClosed),
       {CloseRequestKind::GhostKill, 0},
       of(SessionErrorKind::PeerClosed),
       {}},
      {"io unchanged", of(SessionErrorKind::Io), {CloseRequestKind::StatsPushFull, 0},
       of(SessionErrorKind::Io), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_close_reason(c.stop, c.request), (ResolvedCloseReason{c.reason, c.ports}));
  }
}

// Three independent answers are checked for the same reason, and none can be derived from another.
// A login timeout logs out as NetworkError, writes no line and yet lingers; a framing error has
// the same logout word but writes a line and does not linger.
TEST(SessionCloseReasonTest, LogoutWordsAbnormalIdsAndLingering) {
  using R = LogoutReason;
  struct Case {
    SessionError reason;
    LogoutReason word;   // while the server runs
    std::string_view abnormal; // "" writes no line
    bool lingers;
  };
  const Case cases[] = {
      {SessionError::wrong_message_type(8000), R::NetworkError, "wrong-message-type", true},
      {SessionError::rejected(ProtocolRejection::MalformedLogin), R::NetworkError, "malformed-login",
       true},
      {SessionError::rejected(ProtocolRejection::Framing), R::NetworkError, "framing", false},
      {SessionError::rejected(ProtocolRejection::SecondLogin), R::NetworkError, "", true},
      {of(SessionErrorKind::PeerClosed), R::PeerClosed, "", false},
      {of(SessionErrorKind::Shutdown), R::Killed, "", false},
      {of(SessionErrorKind::Backpressure), R::SendBacklog, "backpressure", false},
      {of(SessionErrorKind::GhostKill), R::GhostKill, "", false},
      {of(SessionErrorKind::StatsPushFull), R::SendBacklog, "stats-push-full", false},
      {of(SessionErrorKind::LoginTimeout), R::NetworkError, "", true},
      {of(SessionErrorKind::EventQueueClosed), R::ServerStopped, "event-queue-closed", false},
      {of(SessionErrorKind::EventQueueFull), R::NetworkError, "event-queue-full", false},
      {of(SessionErrorKind::AuthenticationChannelClosed), R::NetworkError,
       "authentication-channel-closed", false},
      {SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword),
       R::NetworkError, "", true},
      {of(SessionErrorKind::RegistryCleanupFailed), R::NetworkError, "registry-cleanup-failed",
       false},
      {of(SessionErrorKind::ShareCleanupFailed), R::NetworkError, "share-cleanup-failed", false},
      {of(SessionErrorKind::Io), R::NetworkError, "io", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(error_debug(c.reason));
    // The second argument says whether the server is shutting down; the whole table is read with
    // false.
    EXPECT_EQ(logout_reason(c.reason, false), c.word);
    EXPECT_EQ(abnormal_close_id(c.reason), c.abnormal);
    EXPECT_EQ(lingers_after_end(c.reason), c.lingers);
  }
  // The flag turns Shutdown from Killed into ServerStopped, so a server stop can be told from a
  // kill although both carry the same error kind.
  EXPECT_EQ(logout_reason(of(SessionErrorKind::Shutdown), true), R::ServerStopped);
}

// The "reason=" word of every end that has one, as operators' scripts read the line.
TEST(SessionCloseReasonTest, AbnormalEndsWriteTheirReasonWord) {
  const std::string prefix = "KESTRUM_SESSION_CLOSED_ABNORMALLY user=Alice ip=198.51.100.7 reason=";
  struct Case {
    SessionError reason;
    std::string line; // "" writes none
  };
  // Only the wrong message type adds a field after its word, here message_type=8000; the other
  // lines end with the reason.
  const Case cases[] = {
      {SessionError::wrong_message_type(8000), prefix + "wrong-message-type message_type=8000"},
      {SessionError::rejected(ProtocolRejection::MalformedLogin), prefix + "malformed-login"},
      {SessionError::rejected(ProtocolRejection::Framing), prefix + "framing"},
      {SessionError::rejected(ProtocolRejection::SecondLogin), ""},
      {of(SessionErrorKind::PeerClosed), ""},
      {of(SessionErrorKind::Shutdown), ""},
      {of(SessionErrorKind::Backpressure), prefix + "backpressure"},
      {of(SessionErrorKind::GhostKill), ""},
      {of(SessionErrorKind::StatsPushFull), prefix + "stats-push-full"},
      {of(SessionErrorKind::LoginTimeout), ""},
      {of(SessionErrorKind::EventQueueClosed), prefix + "event-queue-closed"},
      {of(SessionErrorKind::EventQueueFull), prefix + "event-queue-full"},
      {of(SessionErrorKind::AuthenticationChannelClosed), prefix + "authentication-channel-closed"},
      {SessionError::registered_login_rejected(RegisteredLoginRejection::Infrastructure), ""},
      {of(SessionErrorKind::RegistryCleanupFailed), prefix + "registry-cleanup-failed"},
      {of(SessionErrorKind::ShareCleanupFailed), prefix + "share-cleanup-failed"},
      {of(SessionErrorKind::Io), prefix + "io"},
  };
  const SessionLogSuffix suffix{"Alice", "198.51.100.7"};
  for (const Case& c : cases) {
    SCOPED_TRACE(error_debug(c.reason));
    // Built anew for each case, so a line from an earlier reason cannot satisfy or spoil a later
    // comparison.
    Lines lines;
    log_abnormal_close(c.reason, suffix);
    // The table leaves out the newline that the sink receives. An empty entry expects no call to
    // the sink at all, not an empty line.
    EXPECT_EQ(*lines.lines, c.line.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.line + "\n"});
  }
}

// Four calls must give two lines. PeerClosed has no reason word, and a report with failed = 0 is
// silent even though four notifications were attempted. In the report that is written, the 3
// failures are made up of 2 full queues and 1 closed one.
TEST(SessionCloseReasonTest, LinesAreWrittenOnlyWhenThereIsSomethingToSay) {
  Lines lines;
  const SessionLogSuffix suffix{"Alice", "198.51.100.7"};
  log_abnormal_close(of(SessionErrorKind::Backpressure), suffix);
  log_abnormal_close(of(SessionErrorKind::PeerClosed), suffix);
  report_notification_drops({.attempted = 4, .failed = 0, .queue_full = 0, .closed = 0},
                            "channel-public");
  report_notification_drops({.attempted = 4, .failed = 3, .queue_full = 2, .closed = 1},
                            "channel-emote");
  EXPECT_EQ(*lines.lines,
            (std::vector<std::string>{
                "KESTRUM_SESSION_CLOSED_ABNORMALLY user=Alice ip=198.51.100.7 reason=backpressure\n",
                "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-emote attempted=4 failed=3 "
                "queue_full=2 closed=1\n",
            }));
}

// ---- The close sequence -----------------------------------------------------------------

class CloseSessionTest : public SessionRegistryTest {
protected:
  std::shared_ptr<FakeLifecycleSink> sink = std::make_shared<FakeLifecycleSink>(8);

  // The base class is complete at this point, so reg() can be used, and the sink is in place
  // before a test logs anyone in.
  CloseSessionTest() { reg().set_lifecycle_sink(sink); }

  // Drives one close to its end on a private loop. run() returns once no work is left, so get()
  // finds the result ready, and an exception from the coroutine would be rethrown there. The
  // session is passed on by reference and must outlive the call, which the callers' local
  // variables do.
  SessionError run_close(SessionClosing& session, SessionError stop) {
    asio::io_context io;
    auto done = asio::co_spawn(io, close_session(session, stop), asio::use_future);
    io.run();
    return done.get();
  }
  // Builds the closing state of a session whose login was accepted. The handle ties it to its
  // registry entry, which is what lets close_session find a posted request and remove the name.
  SessionClosing logged_in(const SessionHandle& handle) {
    SessionClosing session;
    session.registry_handle.emplace(registry, handle);
    session.phase = SessionPhase::LoggedIn;
    session.log_suffix = {"Alice", "198.51.100.7"};
    return session;
  }
  // Returns the close code of the first logout event, so a sink must not hold the end of an
  // earlier session. Without such an event the test is marked as failed, and the returned 0 is
  // only a filler.
  std::uint8_t ended_close_code() {
    for (const SessionLifecycleEvent& event : sink->sent()) {
      if (const auto* logout = std::get_if<SessionLogoutEvent>(&event)) {
        return logout->close_code;
      }
    }
    ADD_FAILURE() << "no ended event";
    return 0;
  }
};

TEST_F(CloseSessionTest, GhostKillWithPortsEndsTheEntryWithItsWord) {
  const SessionHandle handle = login({.name = "Alice"});
  // The request waits in the registry until the close picks it up. The session itself stops with
  // Backpressure and learns only there that it was a ghost kill, and with which ports.
  reg().post_close_request(handle, CloseRequestKind::GhostReclaimed, 0x1A0B'2328);
  SessionClosing session = logged_in(handle);

  EXPECT_EQ(run_close(session, of(SessionErrorKind::Backpressure)),
            of(SessionErrorKind::GhostKill));

  EXPECT_EQ(session.port_change, (PortChange{6667, 9000}));
  EXPECT_EQ(session.phase, SessionPhase::Closed);
  EXPECT_FALSE(session.registry_handle.has_value());
  // The user logged in as "Alice"; the registry answers for the lower-case form, which must be
  // free again after the close.
  EXPECT_FALSE(reg().is_name_taken("alice"));
  EXPECT_EQ(ended_close_code(), static_cast<std::uint8_t>(LogoutReason::GhostKill));
}

TEST_F(CloseSessionTest, KillWordDependsOnTheShutdownFlag) {
  for (const bool shutting_down : {false, true}) {
    SCOPED_TRACE(shutting_down);
    // Each pass gets its own sink, because ended_close_code() would otherwise return the first
    // pass's event again. Logging in as "Alice" twice works because the first close has freed the
    // name.
    CloseSessionTest::sink = std::make_shared<FakeLifecycleSink>(8);
    reg().set_lifecycle_sink(sink);
    const SessionHandle handle = login({.name = "Alice"});
    reg().post_close_request(handle, CloseRequestKind::TransferFlood, 0);
    SessionClosing session = logged_in(handle);
    session.shutting_down = [shutting_down] { return shutting_down; };

    // The returned reason is Shutdown in both passes; the flag changes only the word in the
    // lifecycle event.
    EXPECT_EQ(run_close(session, of(SessionErrorKind::Backpressure)),
              of(SessionErrorKind::Shutdown));
    EXPECT_EQ(ended_close_code(), static_cast<std::uint8_t>(shutting_down
                                                               ? LogoutReason::ServerStopped
                                                               : LogoutReason::Killed));
  }
}

// The share activity entry ends with the session, after it has left the registry, so a
// share message whose handling ends during the close leaves no entry behind.
TEST_F(CloseSessionTest, TheShareActivityEntryEndsAfterTheRegistryEntry) {
  const SessionHandle handle = login({.name = "Alice"});
  auto activity = std::make_shared<ShareActivityMap>();
  SessionClosing session = logged_in(handle);
  session.share_activity = ShareActivityGuard(handle, activity);
  // Kept in an optional so that the test decides when the handling of the share message ends, here
  // after the close.
  std::optional<ShareSettleMark> in_flight;
  in_flight.emplace(handle, std::make_shared<SettleDeadlineMap>(), activity, registry,
                    std::chrono::seconds(10));
  // Entered by hand, so that the empty map after the close proves a removal and not merely that
  // nothing was ever stored.
  activity->entries[handle] = ShareActivity{};

  EXPECT_EQ(run_close(session, of(SessionErrorKind::PeerClosed)), of(SessionErrorKind::PeerClosed));
  EXPECT_TRUE(activity->entries.empty());
  // Destroying the mark now is the late case: the handle has already left the registry, so the
  // mark must not write the activity entry back.
  in_flight.reset();
  EXPECT_TRUE(activity->entries.empty()) << "the ended session gets no entry again";
}

// The counterpart to the tests that post a request: with the same stop but nothing waiting in the
// registry, the reason stays as it was and the event carries SendBacklog.
TEST_F(CloseSessionTest, BackpressureWithoutARequestStaysBackpressure) {
  const SessionHandle handle = login({.name = "Alice"});
  SessionClosing session = logged_in(handle);
  EXPECT_EQ(run_close(session, of(SessionErrorKind::Backpressure)),
            of(SessionErrorKind::Backpressure));
  EXPECT_EQ(ended_close_code(), static_cast<std::uint8_t>(LogoutReason::SendBacklog));
}

TEST_F(CloseSessionTest, RegistryFailureOutranksShareFailureAndEveryStepStillRuns) {
  const SessionHandle handle = login({.name = "Alice"});
  // Makes the removal in close_session fail with "session cleanup is already in progress", the
  // error expected in the first line below.
  SessionRegistryTestAccess::mark_closing(reg(), handle); // another removal has begun
  SessionClosing session = logged_in(handle);
  bool share_closed = false;
  // Fails too, and records that it was called, so the test can tell a skipped step from one whose
  // error was outranked.
  session.share_close = [&]() -> asio::awaitable<std::optional<std::string>> {
    share_closed = true;
    co_return std::string("share-writer-closed");
  };
  Lines lines;

  // Both cleanups fail, but only one reason can be returned: the registry's failure wins over the
  // share's, and either replaces the original PeerClosed.
  EXPECT_EQ(run_close(session, of(SessionErrorKind::PeerClosed)),
            of(SessionErrorKind::RegistryCleanupFailed));

  EXPECT_TRUE(share_closed);
  // Both failures are logged, whichever one is returned; the registry's line comes before the
  // share's.
  EXPECT_EQ(*lines.lines,
            (std::vector<std::string>{
                "KESTRUM_SESSION_CLEANUP_FAILED user=Alice ip=198.51.100.7 operation=persist "
                "error=session cleanup is already in progress\n",
                "KESTRUM_SHARE_SESSION_CLEANUP_FAILED user=Alice ip=198.51.100.7 "
                "error_id=share-writer-closed\n",
            }));
}

// A session's end that finds the registry's lifecycle lock held elsewhere lets the other
// work of its loop run before it waits for the lock, and ends once the lock is free.
TEST_F(CloseSessionTest, AnEndThatFindsTheLifecycleLockTakenLetsItsLoopRunFirst) {
  const SessionHandle handle = login({.name = "Alice"});
  SessionClosing session = logged_in(handle);
  // Held by the test's own thread, which must also release it, so the loop has to run on a second
  // thread.
  std::unique_lock<std::mutex> held = reg().lock_lifecycle();

  asio::io_context io;
  auto done = asio::co_spawn(io, close_session(session, of(SessionErrorKind::PeerClosed)),
                             asio::use_future);
  std::promise<void> other_work;
  // Queued behind the close on a loop with a single thread. If the close blocked on the lock
  // there, this handler could not run and the wait below would time out after 10 seconds.
  asio::post(io, [&] { other_work.set_value(); });
  std::thread loop([&] { io.run(); });

  const bool ran = other_work.get_future().wait_for(std::chrono::seconds(10)) ==
                   std::future_status::ready;
  EXPECT_TRUE(ran) << "the loop's other work waited for the lock";
  // A wait of zero seconds only polls: while the lock is held the close must be unfinished and the
  // name still taken. This shows that the close gave way to other work without skipping the lock.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(reg().is_name_taken("alice"));
  held.unlock();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), of(SessionErrorKind::PeerClosed));
  // The loop's thread is finished before the registry and the sink are read for the last checks.
  loop.join();
  EXPECT_FALSE(reg().is_name_taken("alice"));
  EXPECT_EQ(ended_close_code(), static_cast<std::uint8_t>(LogoutReason::PeerClosed));
}

// No registry handle is set, so the share step is the only one that can fail. Its error replaces
// PeerClosed, which is otherwise returned unchanged.
TEST_F(CloseSessionTest, ShareFailureAloneGivesShareCleanupFailed) {
  SessionClosing session;
  session.share_close = []() -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("x");
  };
  // Takes in the cleanup line; its text is not checked here.
  Lines lines;
  EXPECT_EQ(run_close(session, of(SessionErrorKind::PeerClosed)),
            of(SessionErrorKind::ShareCleanupFailed));
}

TEST_F(CloseSessionTest, AnUnansweredLoginIsReportedExceptForShutdownAndRefusal) {
  struct Case {
    SessionError stop;
    bool reported;
  };
  const Case cases[] = {
      {of(SessionErrorKind::LoginTimeout), true},
      {of(SessionErrorKind::EventQueueClosed), true},
      {of(SessionErrorKind::Shutdown), false},
      {SessionError::registered_login_rejected(RegisteredLoginRejection::Encoding), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(error_debug(c.stop));
    Lines lines;
    SessionClosing session;
    // The login has been handed over but not answered, the state in which an end is worth a line
    // of its own. A shutdown or a refused login explains itself and is left out.
    session.phase = SessionPhase::Submitted;
    session.log_suffix = {"-", "203.0.113.9"};
    EXPECT_EQ(run_close(session, c.stop), c.stop);
    // EventQueueClosed also has an abnormal-close word, yet a single line is expected, so
    // close_session does not write that other line here.
    const std::vector<std::string> expected =
        c.reported ? std::vector<std::string>{"KESTRUM_LOGIN_SESSION_ENDED user=- ip=203.0.113.9 "
                                              "before=answer end=" +
                                              error_debug(c.stop) + "\n"}
                   : std::vector<std::string>{};
    EXPECT_EQ(*lines.lines, expected);
  }
}

// In contrast to a failed share cleanup, a failed leave does not alter the returned reason: the
// stop was PeerClosed and stays PeerClosed. The error text appears only at the end of the degraded
// line.
TEST_F(CloseSessionTest, AFailedBackupLeaveIsLoggedAndChangesNothingElse) {
  SessionClosing session;
  session.log_suffix = {"Bob", "::1"};
  session.backup_leave = []() -> asio::awaitable<std::optional<std::string>> {
    co_return std::string("task cancelled");
  };
  Lines lines;
  EXPECT_EQ(run_close(session, of(SessionErrorKind::PeerClosed)), of(SessionErrorKind::PeerClosed));
  EXPECT_EQ(*lines.lines,
            std::vector<std::string>{"KESTRUM_VWB_BACKUP_DEGRADED user=Bob ip=::1 stage=leave "
                                     "error_id=join error=task cancelled\n"});
}

} // namespace
} // namespace kestrum
