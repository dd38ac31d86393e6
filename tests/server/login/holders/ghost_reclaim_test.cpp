// The ghost reclaim against a real registry and a real account database: the old
// terminals are registry entries whose "driver" is a small fake task that reads their
// outbox and answers (or not) the liveness probe the way a session driver does, and ends
// the session when it is told to close.

#include "login/holders/ghost_reclaim.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <argon2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/frames/notice.hpp"
#include "registry/session_registry.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/decoded_frames.hpp"
#include "server/support/login_runtime_setup.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DecodedFrame;

using kestrum::testing::small_hash;

// Accepts exactly one token for one user name.
class FakeTarnid final : public TarnidVerifier {
public:
  FakeTarnid(std::string user, std::string token) : user_(std::move(user)), token_(std::move(token)) {}
  std::expected<bool, AccountStoreError> check(std::string_view user_name,
                                               std::string_view password) const override {
    return user_name == user_ && password == token_;
  }

private:
  std::string user_;
  std::string token_;
};

// How the fake driver of an old terminal treats what reaches it.
enum class OldDriver {
  Answers,     // answers a probe at once
  Silent,      // reads the probe and never answers (keeps its reply pending)
  DropsAndEnds, // the session ends while the probe waits: the reply is dropped
  DropsProbe,  // the reply is dropped but the entry stays in the registry
  Stuck,       // never reads its outbox
};

// One old session of the account as its fake driver sees it. The fixture keeps these behind
// unique_ptr, so the references held by drive() and by the tests stay good while further terminals
// are added.
struct OldTerminal {
  SessionHandle handle;
  OldDriver driver = OldDriver::Silent;
  // Optional so that end_session() can destroy it, and with it whatever was not read.
  std::optional<BudgetedReceiver> outbox;
  CloseSignalSender control;
  // Every message taken from the outbox: its kind and frames.
  std::vector<std::pair<OutboxMessage::Kind, std::vector<DecodedFrame>>> taken;
  // Keeps unanswered probe replies alive. Destroying one would count as a dropped reply, which is
  // a different case from silence.
  std::vector<OutboxSignal> held;
  // When set, the new connection goes away this long after the probe reached this
  // terminal.
  std::optional<Clock::duration> new_closes_after_probe;
  // The close request found on the entry when the session was told to close.
  std::optional<CloseRequest> close_request;
  // Set by end_session(); run() starts no driver for such a terminal, whose outbox is gone.
  bool ended = false;
};

// Sets up one login, the new connection, against old terminals logged in by terminal() or alice().
// run() starts a fake driver for each of them that has not ended, runs the coroutine under test
// beside them on the same io_context and collects the diagnostic lines. What happened is then read
// from the OldTerminal records and from lines.
class GhostReclaimTest : public ::testing::Test {
protected:
  GhostReclaimTest() {
    db.add_account(1, "Alice");
    db.add_account(2, "Bob");
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", small_hash("secret")));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
    testing::set_up_login_runtime(runtime, pool, db.database(), harness.registry);
    runtime.ghost_probe_timeout_ms = 5000;
    login.password = "secret";
    login.address = test_address("192.0.2.7");
    login.peer_port = 51002;
    login.local_port = 8888;
    // Far enough ahead that half of what is left, 10 s, stays above the probe limit of 5000 ms.
    login.deadline = Clock::now() + 20s;
    // The watch belongs to this channel's sender, so a test that replaces the channel has to take
    // a new one.
    login.connection = new_connection.sender.connection_watch();
  }

  // Logs a terminal of `name` in with its own outbox, ports 51000 + n and 8888.
  OldTerminal& terminal(const TestLogin& who, OldDriver driver, bool answered_ping = true,
                        std::uint64_t outbox_limit = 65536) {
    const std::string key = nick_key(who.name);
    const SessionId id = test_session_id(harness.next_id++);
    auto handle = harness.reg().is_name_taken(who.name)
                      ? harness.reg().reserve_additional_terminal(key, id, 1)
                      : harness.reg().reserve(key, id, 0);
    EXPECT_TRUE(handle.has_value());
    auto [sender, receiver] = make_session_outbox(io.get_executor(), outbox_limit);
    CommitRequest request = harness.commit_request(*handle, who);
    request.outbox = std::move(sender);
    // Read before this terminal is added, so the first gets 51000 and the second 51001; clearing
    // olds starts the count again.
    request.connecting_port = static_cast<std::uint16_t>(51000 + olds.size());
    request.local_port = 8888;
    EXPECT_TRUE(harness.reg().commit(std::move(request)).has_value());
    // Without this mark the reclaim declines at once and sends no probe.
    if (answered_ping) {
      harness.reg().mark_answered_ping(*handle);
    }
    auto& old = olds.emplace_back(std::make_unique<OldTerminal>());
    old->handle = *handle;
    old->driver = driver;
    old->outbox.emplace(std::move(receiver));
    old->control = harness.controls.at(*handle);
    return *old;
  }

  OldTerminal& alice(std::string address, OldDriver driver, bool answered_ping = true) {
    return terminal({.name = "Alice", .account = testing::account(1), .address = std::move(address)},
                    driver, answered_ping);
  }

  SessionSnapshot snapshot(const OldTerminal& old) {
    return harness.registry->snapshot_by_session(old.handle).value();
  }

  // The fake driver of one old terminal (see OldDriver).
  asio::awaitable<void> drive(OldTerminal& old) {
    // Polls about once a millisecond: look at the close signal, empty the outbox, then end the
    // session or sleep. A final notice counts as an order to close just as the signal does.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      bool told_to_close = old.control.is_raised();
      bool ends = false;
      // A Stuck terminal skips the outbox altogether, so a final notice does not reach it and the
      // close signal is what ends it.
      while (old.driver != OldDriver::Stuck) {
        std::optional<OutboxMessage> message = old.outbox->try_recv();
        if (!message) {
          break;
        }
        old.taken.emplace_back(message->kind, testing::decode_frames(message->frames));
        if (message->kind == OutboxMessage::Kind::FinalNotice) {
          told_to_close = true;
        }
        if (message->kind != OutboxMessage::Kind::LivenessProbe) {
          continue;
        }
        // Started here and not by the test, so the delay counts from the probe's arrival.
        if (old.new_closes_after_probe) {
          asio::co_spawn(io, close_new_connection_after(*old.new_closes_after_probe), asio::detached);
        }
        // A signal that is not taken goes down with the message at the end of this round. The
        // prober then finds its reply dropped, with the session ended for DropsAndEnds and still
        // registered for DropsProbe.
        switch (old.driver) {
        case OldDriver::Answers: message->take_signal()->send(true); break;
        case OldDriver::Silent: old.held.push_back(message->take_signal()); break;
        case OldDriver::DropsAndEnds: ends = true; break;
        case OldDriver::DropsProbe:
        case OldDriver::Stuck: break;
        }
      }
      if (told_to_close || ends) {
        // Read before the session ends, because ending it takes the entry out of the registry.
        if (told_to_close) {
          old.close_request = harness.reg().read_close_request(old.handle);
        }
        end_session(old);
        co_return;
      }
      // Ends the driver of a terminal that survives; otherwise it would go on polling after the
      // coroutine under test is done.
      if (finished) {
        co_return;
      }
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  // The new connection's session goes away after `after`.
  asio::awaitable<void> close_new_connection_after(Clock::duration after) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    // Moving the receiver into a local destroys it when this coroutine ends, and the connection
    // watch takes that as the connection being closed.
    LoginOutcomeReceiver gone = std::move(new_connection.receiver);
  }

  void end_session(OldTerminal& old) {
    // The entry is disconnected first, then ended; after that the name is free unless another
    // terminal holds it. The outbox goes last, together with unread messages.
    harness.reg().logical_disconnect(old.handle);
    (void)harness.reg().end_session(old.handle, false);
    old.outbox.reset();
    old.ended = true;
  }

  // Runs `make()` while every old terminal's fake driver runs; returns its result.
  template <class MakeCoro>
  auto run(MakeCoro make) {
    // Cleared so that drivers started now do not stop at the mark of an earlier run.
    finished = false;
    for (auto& old : olds) {
      if (!old->ended) {
        asio::co_spawn(io, drive(*old), asio::detached);
      }
    }
    // The wrapper sets the mark when the coroutine under test is done. make and body are locals of
    // run(), which is enough because run_coro() returns after the coroutine has finished.
    auto body = [&]() -> decltype(make()) {
      auto result = co_await make();
      finished = true;
      co_return result;
    };
    // Listens just for the length of this run and appends, so lines from several runs add up
    // unless a test clears them.
    const testing_capture capture(lines);
    return testing::run_coro(io, body);
  }

  GhostReclaimResult reclaim(const SessionSnapshot& old_snapshot) {
    return run([&] { return reclaim_ghost_session(runtime, nullptr, old_snapshot, login); });
  }

  // The lines written, compared with `expected`: where an expected line shows a time as
  // N (its value depends on timing), the written line's time is replaced by N.
  std::vector<std::string> lines_like(const std::vector<std::string>& expected) const {
    static const std::regex timing("(waited_ms|pong_ms)=[0-9]+");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A time is masked just where the expected line has N: waited_ms=31 becomes waited_ms=N,
      // while an expected waited_ms=0 is compared as it is and proves that nothing was waited for.
      // Surplus lines pass through unchanged and make the comparison fail.
      const bool timed = i < expected.size() && expected[i].find("_ms=N") != std::string::npos;
      out.push_back(timed ? std::regex_replace(lines[i], timing, "$1=N") : lines[i]);
    }
    return out;
  }

  struct testing_capture {
    explicit testing_capture(std::vector<std::string>& into)
        : sink([&into](std::string_view line) {
            into.emplace_back(line.substr(0, line.size() - 1));
          }) {}
    ScopedDiagnosticSink sink;
  };

  // Declared first, destroyed last: channels, outboxes and timers use its executor.
  asio::io_context io;
  testing::AccountDatabase db;
  BlockingPool pool{2};
  RegistryHarness harness;
  SessionRuntime runtime;
  LoginOutcomeChannel new_connection = LoginOutcomeChannel::create(io.get_executor());
  GhostReclaimLogin login;
  std::vector<std::unique_ptr<OldTerminal>> olds;
  std::vector<std::string> lines;
  bool finished = false;
};

TEST(GhostProbeWait, IsHalfTheLoginTimeLeftWithinTheProbeLimit) {
  struct Case {
    Clock::duration left;
    std::uint64_t limit_ms;
    Clock::duration wait;
  };
  // The result is the smaller of half the time left and the limit, and never negative. Of 20 s,
  // half is 10 s and passes under 30000 ms, but a limit of 2000 ms cuts it to 2 s.
  const Case cases[] = {
      {20s, 30000, 10s},
      {1s, 3000, 500ms},
      {20s, 2000, 2s},
      {3s, 60000, 1500ms}, // an odd number of seconds keeps its half second
      {0s, 3000, 0s},
      {-5s, 3000, 0s},     // the deadline has passed
      {20s, 0, 0s},
      {4s, ~std::uint64_t{0}, 2s}, // a limit beyond the clock's range is no limit
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(ghost_probe_wait(now, now + c.left, c.limit_ms), c.wait);
  }
}

TEST(GhostCandidate, SameAddressRegisteredAndBelowConsole) {
  struct Case {
    std::string terminal_address;
    std::string login_address;
    bool registered;
    UserLevel level;
    bool candidate;
  };
  // The refused rows each break one condition, the address, the account or the level, so a failure
  // points to the check behind it. Elite is still below Console.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true, UserLevel::User, true},
      {"192.0.2.7", "192.0.2.7", true, UserLevel::Elite, true},
      {"192.0.2.7", "192.0.2.8", true, UserLevel::User, false},
      {"::ffff:192.0.2.7", "192.0.2.7", true, UserLevel::User, false}, // another family
      {"2001:db8::7", "2001:db8::7", true, UserLevel::User, true},
      {"2001:db8::7", "2001:db8::8", true, UserLevel::User, false},
      {"192.0.2.7", "192.0.2.7", false, UserLevel::User, false},
      {"192.0.2.7", "192.0.2.7", true, UserLevel::Console, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal_address + " " + c.login_address);
    SessionSnapshot terminal;
    terminal.address = test_address(c.terminal_address);
    terminal.identity.level = c.level;
    if (c.registered) {
      terminal.identity.account = testing::account(1);
    }
    EXPECT_EQ(is_ghost_candidate(terminal, test_address(c.login_address)), c.candidate);
  }
}

// Only a login that opens the old terminal's account gets as far as the probe; here the
// terminal never answered a ping, so getting that far shows as its DECLINED line.
TEST_F(GhostReclaimTest, OnlyTheAccountsOwnerGetsToTheProbe) {
  struct Case {
    std::string name;
    std::string password;
    bool with_tarnid;
    bool registered_terminal;
    bool probed;
  };
  // "Secret" differs from the stored password by one capital. The token is refused without a
  // verifier, where it is just another wrong password.
  const Case cases[] = {
      {"the password", "secret", false, true, true},
      {"a wrong password", "Secret", false, true, false},
      {"the empty password", "", false, true, false},
      {"the login-by-key token", "token", true, true, true},
      {"a wrong token", "other", true, true, false},
      {"a token without the feature", "token", false, true, false},
      {"a terminal without an account", "secret", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, because the result is Declined in every row and the number of lines is
    // what tells them apart.
    lines.clear();
    login.password = c.password;
    login.tarnid = c.with_tarnid ? std::make_shared<FakeTarnid>("Alice", "token") : nullptr;
    TestLogin who{.name = "Alice", .address = "192.0.2.7"};
    if (c.registered_terminal) {
      who.account = testing::account(1);
    }
    OldTerminal& old = terminal(who, OldDriver::Answers, false);
    EXPECT_EQ(reclaim(snapshot(old)), GhostReclaimResult::Declined);
    EXPECT_TRUE(old.taken.empty());
    EXPECT_EQ(lines.size(), c.probed ? 1U : 0U);
    // Frees the name; otherwise the next terminal would join it as an additional one.
    end_session(old);
  }
}

TEST_F(GhostReclaimTest, LoginByKeyMustNameTheTerminalsOwnAccount) {
  // Bob's token opens Bob's account, not the terminal of Alice's account named Bob.
  login.password = "token";
  login.tarnid = std::make_shared<FakeTarnid>("Bob", "token");
  OldTerminal& old = terminal({.name = "Bob", .account = testing::account(1), .address = "192.0.2.7"},
                              OldDriver::Answers, false);
  EXPECT_EQ(reclaim(snapshot(old)), GhostReclaimResult::Declined);
  // The line written for a terminal that never answered a ping is missing, so the refusal came
  // before that check.
  EXPECT_TRUE(lines.empty());
}

TEST_F(GhostReclaimTest, EachOutcomeHasItsLineAndItsEnd) {
  struct Case {
    std::string name;
    OldDriver driver;
    // The defaults describe a terminal that can be probed with time to spare; a row names just
    // what it changes.
    bool answered_ping = true;
    std::uint64_t probe_limit_ms = 5000;
    Clock::duration deadline_in = 20s;
    std::optional<Clock::duration> new_closes_after{};
    std::size_t max_payload = 2048;
    bool old_gone_first = false;
    bool queue_full = true; // a Stuck terminal's queue has no room left
    GhostReclaimResult result;
    std::vector<std::string> lines;
    bool evicted;
  };
  // 51000 holds in each case because olds is emptied before the terminal is logged in.
  const std::string ports = "old_peer_port=51000 old_local_port=8888 new_peer_port=51002 "
                            "new_local_port=8888";
  const std::string who = "user=Alice ip=192.0.2.7 ";
  // Written when the final kill notice could not be queued, so it comes with a close by the
  // signal.
  const std::string kicked = "KESTRUM_GHOST_DEGRADED target-notice";
  // A passed deadline leaves a wait of zero, so the probe goes out and times out at once. A full
  // queue takes neither the probe nor the kill notice, hence waited_ms=0 and a second line. With
  // room in the queue both are accepted but not read, and the close signal has to follow after the
  // grace.
  const Case cases[] = {
      {.name = "answered",
       .driver = OldDriver::Answers,
       .result = GhostReclaimResult::Declined,
       .lines = {"KESTRUM_GHOST_RECLAIM_DECLINED " + who + "pong_ms=N " + ports},
       .evicted = false},
      {.name = "never answered a ping",
       .driver = OldDriver::Answers,
       .answered_ping = false,
       .result = GhostReclaimResult::Declined,
       .lines = {"KESTRUM_GHOST_RECLAIM_DECLINED " + who + "reason=never_answered_ping " + ports},
       .evicted = false},
      {.name = "timed out",
       .driver = OldDriver::Silent,
       .probe_limit_ms = 30,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_NO_PONG " + who + "waited_ms=N reason=timeout " + ports},
       .evicted = true},
      {.name = "deadline passed",
       .driver = OldDriver::Silent,
       .deadline_in = -1s,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_NO_PONG " + who + "waited_ms=N reason=timeout " + ports},
       .evicted = true},
      {.name = "queue full",
       .driver = OldDriver::Stuck,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_NO_PONG " + who + "waited_ms=0 reason=full " + ports, kicked},
       .evicted = true},
      {.name = "not reading, its queue with room: closed after the grace",
       .driver = OldDriver::Stuck,
       .probe_limit_ms = 30,
       .queue_full = false,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_NO_PONG " + who + "waited_ms=N reason=timeout " + ports},
       .evicted = true},
      {.name = "old ended during the wait",
       .driver = OldDriver::DropsAndEnds,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_OLD_ENDED " + who + "waited_ms=N " + ports},
       .evicted = false},
      {.name = "old gone before the probe",
       .driver = OldDriver::Answers,
       .old_gone_first = true,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_OLD_ENDED " + who + "waited_ms=0 " + ports},
       .evicted = false},
      {.name = "new closed during the probe",
       .driver = OldDriver::Silent,
       .new_closes_after = 20ms,
       .result = GhostReclaimResult::NewConnectionClosed,
       .lines = {"KESTRUM_GHOST_RECLAIM_NEW_CLOSED " + who + "waited_ms=N " + ports},
       .evicted = false},
      {.name = "new closed while the old one lingers",
       .driver = OldDriver::DropsProbe,
       .new_closes_after = 30ms,
       .result = GhostReclaimResult::NewConnectionClosed,
       .lines = {"KESTRUM_GHOST_RECLAIM_OLD_ENDED " + who + "waited_ms=N " + ports},
       .evicted = false},
      {.name = "probe not encodable",
       .driver = OldDriver::Silent,
       .max_payload = 5,
       .result = GhostReclaimResult::NameFree,
       .lines = {"KESTRUM_GHOST_RECLAIM_DEGRADED error_id=encode-liveness-probe", kicked},
       .evicted = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness and the runtime must point at the same new registry, or the reclaim would look
    // for the terminal in the old one.
    harness.registry = std::make_shared<SessionRegistry>(std::nullopt, harness.clock);
    runtime.registry = harness.registry;
    olds.clear();
    lines.clear();
    // An earlier case may have destroyed the receiver, so each case gets a channel of its own and
    // a watch taken from it.
    new_connection = LoginOutcomeChannel::create(io.get_executor());
    login.connection = new_connection.sender.connection_watch();
    login.deadline = Clock::now() + c.deadline_in;
    runtime.ghost_probe_timeout_ms = c.probe_limit_ms;
    runtime.max_payload = c.max_payload;

    // alice() offers no outbox limit, so Stuck terminals go through terminal(): 64 bytes for a
    // queue that one message fills, 65536 for one with room.
    OldTerminal& old = c.driver == OldDriver::Stuck
                           ? terminal({.name = "Alice", .account = testing::account(1), .address = "192.0.2.7"},
                                      OldDriver::Stuck, true, c.queue_full ? 64 : 65536)
                           : alice("192.0.2.7", c.driver, c.answered_ping);
    // Has to come before the early end_session() below, after which there is no entry to read and
    // snapshot() would throw.
    const SessionSnapshot old_snapshot = snapshot(old);
    if (c.driver == OldDriver::Stuck && c.queue_full) {
      // The ghost stopped reading: its queue of one message is taken.
      OutboxMessage filler;
      filler.frames.push_back(protocol::encode_error_message("filler", 100).value());
      ASSERT_EQ(try_send_within_byte_budget(old_snapshot.outbox, std::move(filler)).status,
                OutboxSendStatus::Sent);
    }
    if (c.old_gone_first) {
      end_session(old);
    }
    old.new_closes_after_probe = c.new_closes_after;

    EXPECT_EQ(reclaim(old_snapshot), c.result);
    EXPECT_EQ(lines_like(c.lines), c.lines);
    // The probe's payload "server" has 6 characters, so a limit of 5 keeps it from being encoded.
    const bool probe_sent = c.answered_ping && !c.old_gone_first && c.max_payload > 5;
    if (c.driver != OldDriver::Stuck) {
      ASSERT_EQ(!old.taken.empty(), probe_sent);
    }
    if (probe_sent && c.driver != OldDriver::Stuck) {
      EXPECT_EQ(old.taken.front().first, OutboxMessage::Kind::LivenessProbe);
      EXPECT_EQ(old.taken.front().second, (std::vector<DecodedFrame>{{751, "server"}}));
    }
    if (c.evicted) {
      // Marked as reclaimed by the new connection's ports, then told to close: by the
      // final kill notice it ends on, or, without one, by its close signal.
      ASSERT_TRUE(old.close_request.has_value());
      EXPECT_EQ(*old.close_request,
                (CloseRequest{CloseRequestKind::GhostReclaimed, (51002U << 16) | 8888U}));
      const bool final_notice = std::ranges::any_of(old.taken, [](const auto& message) {
        return message.first == OutboxMessage::Kind::FinalNotice;
      });
      // Exactly one of the two ends the session: a final notice leaves the signal down, a raised
      // signal means the driver read none.
      EXPECT_NE(old.control.is_raised(), final_notice);
    } else if (!old.ended || c.old_gone_first) {
      // A session that ended by itself during the wait is not looked at; one that stayed, or was
      // gone beforehand, must not have been told to close.
      EXPECT_FALSE(old.control.is_raised());
    }
    if (c.name == "timed out") {
      // The kill notice went out as the session's final notice.
      ASSERT_EQ(old.taken.size(), 2U);
      EXPECT_EQ(old.taken[1].first, OutboxMessage::Kind::FinalNotice);
      EXPECT_EQ(old.taken[1].second,
                (std::vector<DecodedFrame>{{404, "killed by Alice: ghosting"}}));
    }
    if (!old.ended) {
      end_session(old);
    }
  }
}

TEST_F(GhostReclaimTest, SameAddressTerminalsAreProbedInTurnOthersAreLeftAlone) {
  // Login order decides the ports in the lines, 51000 and 51001, and the expected lines show the
  // probes in that order.
  OldTerminal& answers = alice("192.0.2.7", OldDriver::Answers);
  OldTerminal& ghost = alice("192.0.2.7", OldDriver::Silent);
  OldTerminal& elsewhere = alice("203.0.113.9", OldDriver::Silent);
  runtime.ghost_probe_timeout_ms = 30;
  // The nick in capitals still finds the terminals; the lines show it as it was logged in.
  const MultiLoginTerminalCheck check =
      run([&] { return multi_login_terminal_check(runtime, nullptr, "ALICE", login); });
  EXPECT_TRUE(check.reclaimed);
  EXPECT_FALSE(check.new_connection_closed);
  const std::string tail = "new_peer_port=51002 new_local_port=8888";
  const std::vector<std::string> expected{
                "KESTRUM_GHOST_RECLAIM_DECLINED user=Alice ip=192.0.2.7 pong_ms=N "
                "old_peer_port=51000 old_local_port=8888 " + tail,
                "KESTRUM_GHOST_RECLAIM_NO_PONG user=Alice ip=192.0.2.7 waited_ms=N reason=timeout "
                "old_peer_port=51001 old_local_port=8888 " + tail};
  EXPECT_EQ(lines_like(expected), expected);
  EXPECT_FALSE(answers.ended);
  EXPECT_FALSE(answers.control.is_raised());
  EXPECT_TRUE(ghost.ended);
  EXPECT_TRUE(elsewhere.taken.empty());
  EXPECT_FALSE(elsewhere.control.is_raised());
  EXPECT_TRUE(harness.registry->snapshot_by_session(elsewhere.handle).has_value());
}

TEST_F(GhostReclaimTest, MultiLoginCheckStopsWhenTheNewConnectionGoes) {
  alice("192.0.2.7", OldDriver::Silent);
  OldTerminal& second = alice("192.0.2.7", OldDriver::Silent);
  {
    // The receiver dies at the end of this block, so the new connection is already gone when the
    // check starts.
    LoginOutcomeReceiver gone = std::move(new_connection.receiver);
  }
  const MultiLoginTerminalCheck check =
      run([&] { return multi_login_terminal_check(runtime, nullptr, "Alice", login); });
  EXPECT_FALSE(check.reclaimed);
  EXPECT_TRUE(check.new_connection_closed);
  // The line belongs to the first terminal; the check stops there and leaves the second without a
  // probe.
  EXPECT_EQ(lines.size(), 1U);
  EXPECT_TRUE(second.taken.empty());
}

TEST_F(GhostReclaimTest, AdmissionReservesAgainOnlyOnceTheNameIsFree) {
  struct Case {
    std::string name;
    std::optional<std::string> holder_address; // none: nobody holds the name
    OldDriver driver = OldDriver::Silent;
    AdmissionReclaim result;
  };
  const Case cases[] = {
      {"nobody holds it", std::nullopt, OldDriver::Silent, AdmissionReclaim::NotApplicable},
      {"held from elsewhere", "203.0.113.9", OldDriver::Silent, AdmissionReclaim::NotApplicable},
      {"held by a live terminal", "192.0.2.7", OldDriver::Answers, AdmissionReclaim::Declined},
      {"held by a ghost", "192.0.2.7", OldDriver::Silent, AdmissionReclaim::Reclaimed},
  };
  runtime.ghost_probe_timeout_ms = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness.registry = std::make_shared<SessionRegistry>(std::nullopt, harness.clock);
    runtime.registry = harness.registry;
    olds.clear();
    if (c.holder_address) {
      alice(*c.holder_address, c.driver);
    }
    // Holds one entry per call, so comparing with {false} checks two things: the reservation was
    // tried once, and the name was free by then. In the other cases it must stay empty, as the
    // callback may not run.
    std::vector<bool> name_taken_when_reserving;
    const std::function<void()> reserve_again = [&] {
      name_taken_when_reserving.push_back(harness.reg().is_name_taken("Alice"));
    };
    const AdmissionReclaim result = run(
        [&] { return reclaim_ghost_for_admission(runtime, nullptr, "alice", login, reserve_again); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(name_taken_when_reserving,
              c.result == AdmissionReclaim::Reclaimed ? std::vector<bool>{false} : std::vector<bool>{});
    // Ends what is left before the next case replaces the registry, as end_session() works on the
    // current one.
    for (auto& old : olds) {
      if (!old->ended) {
        end_session(*old);
      }
    }
  }
}

} // namespace
} // namespace kestrum
