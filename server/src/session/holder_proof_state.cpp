/*
 * Decides from the instants passed in when a challenge is due, and judges how it ended. next_wake
 * names the instant for the next poll; a Begin answer from poll is followed by begin, or by
 * advance when there is no root to prove. poll does not move the due instants itself, so a Begin
 * answer that is not acted on comes again. A challenge ends through finish, called by poll on a
 * timeout or by check_reply.
 */
#include "session/holder_proof_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <variant>

namespace kestrum {

namespace {

// Relaxed access is enough throughout: the count only sizes intervals and orders no other data.
std::atomic<std::uint64_t> g_periodic_proof_sessions{0};

using ProofClock = std::chrono::steady_clock;

// `at` + `delay`, held at the clock's last instant instead of overflowing.
ProofClock::time_point saturating_after(ProofClock::time_point at, std::chrono::seconds delay) {
  // Compares in whole seconds, because a huge delay converted to the clock's finer unit could
  // itself overflow. The room is rounded down, so a near tie gives the last instant.
  const auto room = ProofClock::time_point::max() - at;
  if (std::chrono::duration_cast<std::chrono::seconds>(room) <= delay) {
    return ProofClock::time_point::max();
  }
  return at + delay;
}

// One second for each counted session, but at least the spacing: 50 sessions give 600 s, 2000 give
// 2000 s. The cap keeps the cast to a signed count from turning negative.
std::chrono::seconds periodic_interval(std::uint64_t sessions) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  const auto count = static_cast<std::chrono::seconds::rep>(std::min(sessions, kLongest));
  return std::max(std::chrono::seconds(count), kHolderProofSpacing);
}

void keep_earliest(std::optional<ProofClock::time_point>& earliest,
                   const std::optional<ProofClock::time_point>& candidate) {
  if (candidate && (!earliest || *candidate < *earliest)) {
    earliest = candidate;
  }
}

} // namespace

std::string_view hash_proof_outcome_word(HashProofOutcome outcome) noexcept {
  static constexpr std::array<std::string_view, 4> kWords{"ok", "mismatch", "absent", "timeout"};
  // The mask keeps the index inside the four words for any value of the enum's underlying type.
  return kWords[static_cast<std::size_t>(outcome) & 3U];
}

std::uint64_t periodic_proof_sessions() noexcept {
  return g_periodic_proof_sessions.load(std::memory_order_relaxed);
}

// The timeout is capped at the largest signed value, since a larger one would turn negative in the
// cast and put deadlines in the past.
HolderProofState::HolderProofState(std::uint64_t reply_timeout_secs) noexcept
    : reply_timeout_(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(
          reply_timeout_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))) {}

HolderProofState::~HolderProofState() {
  if (counted_periodic_) {
    g_periodic_proof_sessions.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::optional<HolderProofState::Clock::time_point> HolderProofState::next_wake() const noexcept {
  // The pending deadline hides the other instants: a proof that falls due meanwhile cannot start,
  // and waking for it would achieve nothing.
  if (pending_) {
    return pending_->deadline;
  }
  std::optional<Clock::time_point> earliest;
  keep_earliest(earliest, recheck_due);
  keep_earliest(earliest, first_due);
  keep_earliest(earliest, periodic_due);
  return earliest;
}

HolderProofTick HolderProofState::poll(Clock::time_point now) {
  if (pending_) {
    if (pending_->deadline && now >= *pending_->deadline) {
      return HolderProofTick{HolderProofTick::Kind::TimedOut, finish(HashProofOutcome::Timeout, now)};
    }
    return {};
  }
  if (recheck_requested && recheck_due && now >= *recheck_due) {
    return HolderProofTick{HolderProofTick::Kind::BeginPeriodic, std::nullopt};
  }
  if (first_due && now >= *first_due) {
    return HolderProofTick{HolderProofTick::Kind::BeginInitial, std::nullopt};
  }
  if (periodic_due && now >= *periodic_due) {
    return HolderProofTick{HolderProofTick::Kind::BeginPeriodic, std::nullopt};
  }
  return {};
}

// Overwrites a pending challenge without leaving a record, so it must be called only when none is
// pending, as after a Begin answer from poll.
std::uint64_t HolderProofState::begin(HolderProofKind kind, const protocol::XkpHash& root,
                                      std::uint64_t size, std::uint64_t random, Clock::time_point now) {
  // Rounds up without overflow: a file of exactly one piece size counts 1 piece, one byte more
  // counts 2. Size 0 is handled apart because size - 1 would wrap. With 3 pieces and a random of
  // 7, piece 1 is chosen.
  const std::uint64_t pieces = size == 0 ? 1 : (size - 1) / protocol::kXkpPieceSize + 1;
  const std::uint64_t piece = random % pieces;
  pending_ = PendingChallenge{root, piece, size, now, saturating_after(now, reply_timeout_)};
  advance(kind, now);
  return piece;
}

void HolderProofState::advance(HolderProofKind kind, Clock::time_point now) noexcept {
  if (kind == HolderProofKind::Periodic) {
    recheck_requested = false;
    // Moves an existing periodic schedule only, so a recheck in a session without one does not
    // create it. Counting from now, not from the old instant, keeps late proofs from piling up.
    if (periodic_due) {
      periodic_due = saturating_after(now, periodic_interval(periodic_proof_sessions()));
    }
    recheck_due.reset();
    return;
  }
  first_due.reset();
  not_before = saturating_after(now, kHolderProofSpacing);
  // A requested recheck survives a first proof and still runs afterwards as a periodic one.
  if (!recheck_requested) {
    recheck_due.reset();
  }
}

// Does not test the deadline: a reply that arrives before poll has noticed the timeout is still
// judged.
std::optional<HashProofRecord> HolderProofState::check_reply(std::string_view payload,
                                                             Clock::time_point now) {
  if (!pending_) {
    return std::nullopt;
  }
  const std::optional<protocol::ProofReply> reply = protocol::parse_proof_reply(payload);
  if (!reply) {
    return finish(HashProofOutcome::Mismatch, now);
  }
  if (const auto* absent = std::get_if<protocol::XkpAbsentReply>(&*reply)) {
    if (absent->root != pending_->root || absent->piece != pending_->piece) {
      return std::nullopt;
    }
    return finish(HashProofOutcome::Absent, now);
  }
  const auto& proof = std::get<protocol::XkpPieceProof>(*reply);
  if (proof.root != pending_->root || proof.piece != pending_->piece) {
    return std::nullopt;
  }
  // Verified against the root, size and piece stored at the start; the reply supplies just the
  // siblings and the data.
  const bool held = protocol::verify_xkp_piece(pending_->root, pending_->size, pending_->piece,
                                               proof.siblings, proof.data);
  return finish(held ? HashProofOutcome::Ok : HashProofOutcome::Mismatch, now);
}

void HolderProofState::schedule_after_attach(Clock::time_point now) noexcept {
  // Further attaches keep the instant already set. After a first proof started at 0 s, an attach
  // at 100 s is due at 600 s and one at 700 s at once.
  if (!first_due) {
    first_due = not_before ? std::max(now, *not_before) : now;
  }
}

void HolderProofState::schedule_periodic(Clock::time_point now) noexcept {
  if (periodic_due) {
    return;
  }
  if (!counted_periodic_) {
    // Counted before the interval is computed, so the session includes itself: with 1199 others
    // its first periodic proof is due in 1200 s.
    g_periodic_proof_sessions.fetch_add(1, std::memory_order_relaxed);
    counted_periodic_ = true;
  }
  periodic_due = saturating_after(now, periodic_interval(periodic_proof_sessions()));
}

void HolderProofState::request_recheck(Clock::time_point now) noexcept {
  recheck_requested = true;
  if (!recheck_due) {
    recheck_due = now;
  }
}

HashProofRecord HolderProofState::finish(HashProofOutcome outcome, Clock::time_point now) {
  // Needs a pending challenge, and copies it before the reset because the record is built from it.
  // An instant before the start counts as zero elapsed time.
  const PendingChallenge challenge = *pending_;
  pending_.reset();
  const auto elapsed = now > challenge.started_at ? now - challenge.started_at : Clock::duration::zero();
  return HashProofRecord{challenge.root, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                         challenge.piece, outcome};
}

} // namespace kestrum
