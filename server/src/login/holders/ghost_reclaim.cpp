/*
 * Takes a nick back for a new login from an older terminal that holds it. The two admission entry
 * points pick registry snapshots, filter them and hand each candidate to reclaim_ghost_session,
 * which runs the password check, the probe, the eviction and the wait for the old end in that
 * order, and each of these can end the reclaim early. The snapshot is a picture from before the
 * first wait, so later steps ask the registry again by handle and read the liveness flag through
 * the snapshot's pointer.
 */
#include "login/holders/ghost_reclaim.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/login_auth.hpp"
#include "async/one_shot.hpp"
#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "login/holders/ghost_eviction.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "registry/session_outbox.hpp"
#include "registry/session_registry.hpp"
#include "settings/operator_notice.hpp"

namespace kestrum {
namespace {

using namespace kestrum::race_operators;
using Clock = std::chrono::steady_clock;

// How often the wait for an evicted terminal's end looks at the registry: the session
// end has no wake-up of its own, and a reclaim is rare.
constexpr auto kOldEndPoll = std::chrono::milliseconds(20);

// How long an evicted terminal has to write its kill notice and end by itself.
constexpr auto kFinalNoticeGrace = std::chrono::milliseconds(500);

// Whether `presented` opens the account `account` of the terminal named `user_name`: the
// stored credential, else (when configured) the login-by-key token of the account's
// name. Runs on a pool thread.
std::expected<bool, AccountStoreError>
password_opens_account(const Database& db, const AccountRef& account, std::string_view user_name,
                       std::string_view presented, const TarnidVerifier* tarnid) {
  // A store error is passed on as an error here instead of as a wrong password;
  // credentials_accepted later folds both into a refusal.
  const auto check = verify_registered_password(db, account, presented);
  if (!check) {
    return std::unexpected(check.error());
  }
  if (check->is_accepted()) {
    return true;
  }
  // An account imported without a password is not opened by the empty password, nor by
  // any other means here.
  if (check->kind == PasswordCheck::Kind::EmptyLegacyPassword || tarnid == nullptr) {
    return false;
  }
  // The token check needs the stored username, so the row is loaded by the terminal's name, while
  // the credential check above went by account.
  const auto user = load_registered_user(db, login_nick_key(user_name));
  if (!user) {
    return std::unexpected(user.error());
  }
  // The nick may by now belong to another account than the one the old session logged in to.
  // Without the id comparison, a token of the present owner would open a terminal of the former
  // one.
  if (!*user || (*user)->id != account) {
    return false;
  }
  return tarnid->check((*user)->username, presented);
}

// Refuses a terminal without an account before any password job is queued. The reason for a
// refusal is not passed on: the caller learns yes or no.
boost::asio::awaitable<bool> credentials_accepted(const SessionRuntime& runtime,
                                                  HandlerSlotScope* slot,
                                                  const SessionSnapshot& old_terminal,
                                                  const GhostReclaimLogin& login) {
  if (!old_terminal.identity.account || !runtime.login_authority) {
    co_return false;
  }
  // The job runs on a pool thread while this coroutine is suspended, so it holds its own copies.
  // The captured shared pointer keeps the verifier alive for the raw pointer passed on inside.
  auto job = [db = runtime.login_authority->database(), account = *old_terminal.identity.account,
              name = old_terminal.identity.name, password = login.password,
              tarnid = login.tarnid]() {
    return password_opens_account(db, account, name, password, tarnid.get());
  };
  const std::expected<bool, LoginAuthorityError> accepted =
      co_await runtime.login_authority->run_password_work(slot, std::move(job));
  // A failed job counts as a refusal, so an account store or worker outage cannot lead to an
  // eviction. The value is read after has_value has confirmed it.
  co_return accepted.has_value() && *accepted;
}

// Whole milliseconds, rounded down: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto elapsed = Clock::now() - since;
  return elapsed.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The outcome with its time in milliseconds, counted from just before the probe was queued; 0
// where the probe ended without a wait.
struct ProbeReport {
  GhostProbeOutcome outcome = GhostProbeOutcome::NotEncodable;
  std::uint64_t ms = 0;
};

void log_probe_outcome(const ProbeReport& report, const SessionSnapshot& old_terminal,
                       const GhostReclaimLogin& login) {
  // The word is chosen before the line is begun, so that an outcome without a line can return with
  // nothing half built.
  std::string_view word;
  switch (report.outcome) {
  case GhostProbeOutcome::Answered:
  case GhostProbeOutcome::NeverAnswered: word = "DECLINED"; break;
  case GhostProbeOutcome::TimedOut:
  case GhostProbeOutcome::QueueFull: word = "NO_PONG"; break;
  case GhostProbeOutcome::OldEnded: word = "OLD_ENDED"; break;
  case GhostProbeOutcome::NewClosed: word = "NEW_CLOSED"; break;
  case GhostProbeOutcome::NotEncodable: return;
  }
  DiagnosticLine line(std::string("KESTRUM_GHOST_RECLAIM_").append(word));
  line.field("user", old_terminal.identity.name).field("ip", ip_address_text(old_terminal.address));
  // The detail goes between the address and the ports. A timeout after 2500 ms gives
  // KESTRUM_GHOST_RECLAIM_NO_PONG with user, ip, waited_ms=2500, reason=timeout, then the four
  // ports. Two outcomes share DECLINED and two share NO_PONG; the detail fields tell them apart.
  switch (report.outcome) {
  case GhostProbeOutcome::Answered: line.field("pong_ms", report.ms); break;
  case GhostProbeOutcome::TimedOut: line.field("waited_ms", report.ms).field("reason", "timeout"); break;
  case GhostProbeOutcome::QueueFull: line.field("waited_ms", 0).field("reason", "full"); break;
  case GhostProbeOutcome::OldEnded:
  case GhostProbeOutcome::NewClosed: line.field("waited_ms", report.ms); break;
  case GhostProbeOutcome::NeverAnswered: line.field("reason", "never_answered_ping"); break;
  case GhostProbeOutcome::NotEncodable: break;
  }
  line.field("old_peer_port", old_terminal.connecting_port)
      .field("old_local_port", old_terminal.local_port)
      .field("new_peer_port", login.peer_port)
      .field("new_local_port", login.local_port)
      .emit();
}

// The old terminal's session is gone, or no longer takes messages.
bool old_session_gone(const SessionSnapshot& old_terminal) {
  // A snapshot without a liveness flag counts as gone. The null test must come first, because the
  // flag is read through the pointer.
  return !old_terminal.alive || !old_terminal.alive->load(std::memory_order_acquire) ||
         !old_terminal.control.has_receiver();
}

// Steps 3 to 8 of the reclaim: whether and how the old terminal answered a probe.
boost::asio::awaitable<ProbeReport> probe_old_terminal(const SessionRuntime& runtime,
                                                       const SessionSnapshot& old_terminal,
                                                       const GhostReclaimLogin& login) {
  // Asked before the ping history, so that a session that has already ended is reported as ended
  // and its name waited for, instead of being declined as one that never answered.
  if (old_session_gone(old_terminal)) {
    co_return ProbeReport{GhostProbeOutcome::OldEnded, 0};
  }
  // Without a registry there is no ping history to ask, and the terminal is treated like one that
  // never answered: it stays.
  if (!runtime.registry || !runtime.registry->has_answered_ping(old_terminal.handle)) {
    co_return ProbeReport{GhostProbeOutcome::NeverAnswered, 0};
  }
  auto frame = protocol::encode_frame(protocol::wire(protocol::MessageType::UserPing), "server",
                                      runtime.max_payload);
  if (!frame) {
    DiagnosticLine("KESTRUM_GHOST_RECLAIM_DEGRADED").field("error_id", "encode-liveness-probe").emit();
    co_return ProbeReport{GhostProbeOutcome::NotEncodable, 0};
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  auto [answer_sender, answer] = make_one_shot<bool>(executor);
  const Clock::time_point sent_at = Clock::now();
  // Fixed before the probe is queued, from the same instant that the reported times count from.
  const Clock::duration wait = ghost_probe_wait(sent_at, login.deadline, runtime.ghost_probe_timeout_ms);

  OutboxMessage probe;
  probe.kind = OutboxMessage::Kind::LivenessProbe;
  probe.frames.push_back(std::move(*frame));
  probe.set_signal(std::make_shared<OneShotSender<bool>>(std::move(answer_sender)));
  const OutboxSendResult sent = try_send_within_byte_budget(old_terminal.outbox, std::move(probe));
  // No wait follows: a queue with no room for the probe is handled by the caller like a missing
  // answer, and the terminal is evicted.
  if (sent.status == OutboxSendStatus::Full) {
    co_return ProbeReport{GhostProbeOutcome::QueueFull, 0};
  }
  // The session can end between the check at the top and this send, so a closed queue means an
  // ended session, not a silent one.
  if (sent.status == OutboxSendStatus::Closed) {
    co_return ProbeReport{GhostProbeOutcome::OldEnded, elapsed_ms(sent_at)};
  }

  boost::asio::steady_timer timer(executor, wait);
  // The result index follows the order of the operands: 0 the answer, 1 the timer, 2 the new
  // connection. Reordering them means changing the switch below as well.
  auto result = co_await (answer.wait() || timer.async_wait(boost::asio::use_awaitable) ||
                          login.connection.wait_closed());
  const std::uint64_t waited = elapsed_ms(sent_at);
  switch (result.index()) {
  // The one-shot can also finish without an answer; a result that tests false is taken as the end
  // of the old session.
  case 0:
    co_return ProbeReport{std::get<0>(result) ? GhostProbeOutcome::Answered : GhostProbeOutcome::OldEnded,
                          waited};
  case 1: co_return ProbeReport{GhostProbeOutcome::TimedOut, waited};
  default: co_return ProbeReport{GhostProbeOutcome::NewClosed, waited};
  }
}

// Waits, without a time limit, until the old terminal has left the registry (the name
// is free) or the new connection has gone.
// `close_later`, when given, is the evicted terminal's close signal: it is raised once
// the terminal is still registered `kFinalNoticeGrace` after the wait began.
boost::asio::awaitable<GhostReclaimResult> await_old_end(const SessionRuntime& runtime,
                                                         const SessionHandle& old_handle,
                                                         const LoginConnectionWatch& connection,
                                                         const CloseSignalSender* close_later) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Matters when close_later is given. With a look every 20 ms, the signal is raised in the first
  // round at or after 500 ms, so somewhat later than the grace itself.
  const Clock::time_point raise_at = Clock::now() + kFinalNoticeGrace;
  for (;;) {
    // Looked at before the registry: when both sides have gone, the result is the closed
    // connection, and the login does not go on for a client that has left.
    if (connection.closed()) {
      co_return GhostReclaimResult::NewConnectionClosed;
    }
    // A missing registry counts as a free name; otherwise the loop could end just through the new
    // connection closing.
    if (!runtime.registry || !runtime.registry->session_summary(old_handle).found()) {
      co_return GhostReclaimResult::NameFree;
    }
    if (close_later != nullptr && Clock::now() >= raise_at) {
      close_later->raise();
      // Cleared so that the signal is raised once. The loop goes on, because raising it asks the
      // session to end and the name is free when the registry entry is gone.
      close_later = nullptr;
    }
    boost::asio::steady_timer poll(executor, kOldEndPoll);
    auto woken = co_await (poll.async_wait(boost::asio::use_awaitable) || connection.wait_closed());
    if (woken.index() == 1) {
      co_return GhostReclaimResult::NewConnectionClosed;
    }
  }
}

} // namespace

// With 10 s left and a limit of 3000 ms the wait is 3 s; with 4 s left it is 2 s, the half being
// the smaller. A limit of 0 gives no wait.
Clock::duration ghost_probe_wait(Clock::time_point now, Clock::time_point deadline,
                                 std::uint64_t probe_limit_ms) noexcept {
  const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
  // The other half stays for the eviction and the rest of the login, which run against the same
  // deadline.
  const Clock::duration half = left / 2;
  // A limit beyond what the clock's duration holds is no limit.
  const auto max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  // Must come before the conversion below: a larger count would overflow when milliseconds become
  // the clock's finer ticks, and could come out as a negative wait.
  if (probe_limit_ms >= max_ms) {
    return half;
  }
  const Clock::duration limit = std::chrono::milliseconds(static_cast<std::int64_t>(probe_limit_ms));
  return std::min(half, limit);
}

// Needs nothing but the snapshot, so callers use it first and terminals that do not qualify cost
// no password job.
bool is_ghost_candidate(const SessionSnapshot& terminal, const IpAddress& login_address) noexcept {
  return terminal.address == login_address && terminal.identity.account.has_value() &&
         terminal.identity.level != UserLevel::Console;
}

boost::asio::awaitable<GhostReclaimResult>
reclaim_ghost_session(const SessionRuntime& runtime, HandlerSlotScope* slot,
                      const SessionSnapshot& old_terminal, const GhostReclaimLogin& login) {
  // The password comes before the probe, so a login that does not own the account neither disturbs
  // the old terminal nor causes an outcome line.
  const bool accepted = co_await credentials_accepted(runtime, slot, old_terminal, login);
  if (!accepted) {
    co_return GhostReclaimResult::Declined;
  }

  const ProbeReport report = co_await probe_old_terminal(runtime, old_terminal, login);
  log_probe_outcome(report, old_terminal, login);

  switch (report.outcome) {
  case GhostProbeOutcome::Answered:
  case GhostProbeOutcome::NeverAnswered: co_return GhostReclaimResult::Declined;
  case GhostProbeOutcome::NewClosed: co_return GhostReclaimResult::NewConnectionClosed;
  case GhostProbeOutcome::TimedOut:
  case GhostProbeOutcome::QueueFull:
  case GhostProbeOutcome::NotEncodable: {
    // The user evicts its own ghost, so the actor is the ghost's own name: for alice the notice
    // reads "killed by alice: ghosting".
    std::string actor = old_terminal.identity.name;
    GhostTerminal target = ghost_terminal_of(old_terminal);
    NoticeFields fields(notice_kind_id(NoticeKind::GhostKill), 0, runtime.server_name, old_terminal.identity.name);
    // The mark packs both ports: peer 50000 and local 6667 give 50000 * 65536 + 6667 = 3276806667.
    // The final false leaves the user's other terminals connected, and while one of them stays the
    // user is not announced as offline.
    co_await evict_ghost(runtime, std::move(actor), std::move(target), std::move(fields),
                         ghost_reclaim_mark(login.peer_port, login.local_port), false);
    // The old session ends by itself once it has written the kill notice; its close
    // signal, which its session serves before its queue, would drop that notice, so it
    // is raised only for a session that is still there after a grace period.
    co_return co_await await_old_end(runtime, old_terminal.handle, login.connection,
                                     &old_terminal.control);
  }
  // Nothing is evicted and there is no signal to raise, but a session can have ended while its
  // registry entry is still there, so the name is still waited for.
  case GhostProbeOutcome::OldEnded: break;
  }
  co_return co_await await_old_end(runtime, old_terminal.handle, login.connection, nullptr);
}

boost::asio::awaitable<AdmissionReclaim>
reclaim_ghost_for_admission(const SessionRuntime& runtime, HandlerSlotScope* slot,
                            std::string_view nickname, const GhostReclaimLogin& login,
                            const std::function<void()>& reserve_again) {
  if (!runtime.registry) {
    co_return AdmissionReclaim::NotApplicable;
  }
  // The copy lives in this coroutine's frame, which keeps the reference given to the reclaim valid
  // across its waits.
  const std::optional<SessionSnapshot> holder = runtime.registry->snapshot_by_username(nick_key(nickname));
  if (!holder || !is_ghost_candidate(*holder, login.address)) {
    co_return AdmissionReclaim::NotApplicable;
  }
  const GhostReclaimResult result = co_await reclaim_ghost_session(runtime, slot, *holder, login);
  switch (result) {
  case GhostReclaimResult::NameFree:
    // Calling an empty std::function throws, hence the test. The callback returns nothing, so
    // Reclaimed says that the old terminal is gone, not that the new reservation succeeded.
    if (reserve_again) {
      reserve_again();
    }
    co_return AdmissionReclaim::Reclaimed;
  case GhostReclaimResult::Declined: co_return AdmissionReclaim::Declined;
  case GhostReclaimResult::NewConnectionClosed: co_return AdmissionReclaim::NewConnectionClosed;
  }
  // Reached for a value outside the enumeration; the name then stays taken.
  co_return AdmissionReclaim::Declined;
}

boost::asio::awaitable<MultiLoginTerminalCheck>
multi_login_terminal_check(const SessionRuntime& runtime, HandlerSlotScope* slot,
                           std::string_view nickname, const GhostReclaimLogin& login) {
  MultiLoginTerminalCheck check;
  if (!runtime.registry) {
    co_return check;
  }
  // The list is taken once. A terminal that ends while an earlier one is being probed is still
  // visited, and its probe reports it as ended.
  const std::vector<SessionSnapshot> terminals =
      runtime.registry->snapshots_by_username(nick_key(nickname));
  for (const SessionSnapshot& terminal : terminals) {
    if (!is_ghost_candidate(terminal, login.address)) {
      continue;
    }
    // One after another, each with its own password job and a wait taken from the same deadline:
    // with 8 s left a first silent terminal may use 4 s and the next at most 2 s, unless the
    // configured limit is shorter.
    const GhostReclaimResult result = co_await reclaim_ghost_session(runtime, slot, terminal, login);
    if (result == GhostReclaimResult::NameFree) {
      check.reclaimed = true;
    } else if (result == GhostReclaimResult::NewConnectionClosed) {
      // An earlier reclaimed flag is kept, so both flags can be set in one result.
      check.new_connection_closed = true;
      break;
    }
  }
  co_return check;
}

} // namespace kestrum
