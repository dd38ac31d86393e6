#pragma once

// When and how a session proves that it holds the files whose content roots it attached:
// the per-session schedule of proofs, the one outstanding challenge and the check of the
// client's reply. A pure state machine: every call takes the current instant, so the
// driver passes the steady clock and tests pass their own instants.
//
// Schedule:
//   - a first proof after an attach: `schedule_after_attach` sets `first_due` to the later
//     of now and `not_before` (when no first proof is scheduled yet); starting one sets
//     `not_before` to its start + 600 s, so first proofs are at least 600 s apart;
//   - periodic proofs of backup participants: `schedule_periodic` (once per session)
//     counts the session among the process-wide periodic sessions and sets
//     `periodic_due` to now + max(count, 600) s; each periodic proof moves it on by
//     max(count, 600) s again, so the server-wide rate stays near one per second;
//   - an early re-proof (`request_recheck`) runs as a periodic proof when its instant is
//     reached.
//
// `poll` answers what the timer must do now: with a challenge pending, TimedOut once
// its deadline passed (the challenge is cleared), else Idle; without one, BeginPeriodic
// for a due recheck, then BeginInitial for a due first proof, then BeginPeriodic for a
// due periodic proof, else Idle. A second challenge never starts while one is pending.
//
// The process-wide count of sessions with a periodic schedule rises once when a state
// first gets one and falls exactly once when that state is destroyed, however the
// session ended.
//
// Not thread-safe: one session task owns a state. The count is an atomic.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/extension/xkp_hash.hpp"

namespace kestrum {

// How a holder proof ended; the number is the reason of a removed line and the word is
// written in logs and events.
enum class HashProofOutcome : std::uint8_t { Ok = 0, Mismatch = 1, Absent = 2, Timeout = 3 };

[[nodiscard]] std::string_view hash_proof_outcome_word(HashProofOutcome outcome) noexcept;

// A finished proof: the root and piece challenged, the time from the challenge to the
// answer (or the deadline) and how it ended.
struct HashProofRecord {
  protocol::XkpHash root{};
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t piece = 0;
  HashProofOutcome outcome = HashProofOutcome::Mismatch;

  friend bool operator==(const HashProofRecord&, const HashProofRecord&) = default;
};

enum class HolderProofKind : std::uint8_t { Initial, Periodic };

struct HolderProofTick {
  enum class Kind : std::uint8_t { Idle, BeginInitial, BeginPeriodic, TimedOut };
  Kind kind = Kind::Idle;
  std::optional<HashProofRecord> timed_out; // set for TimedOut
};

// The one outstanding challenge of a session.
struct PendingChallenge {
  protocol::XkpHash root{};
  std::uint64_t piece = 0;
  std::uint64_t size = 0;
  std::chrono::steady_clock::time_point started_at;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The sessions that currently have a periodic proof schedule, process-wide.
[[nodiscard]] std::uint64_t periodic_proof_sessions() noexcept;

// The least time between two first proofs, and between two periodic proofs of one session.
inline constexpr std::chrono::seconds kHolderProofSpacing{600};

class HolderProofState {
public:
  using Clock = std::chrono::steady_clock;

  explicit HolderProofState(std::uint64_t reply_timeout_secs) noexcept;
  ~HolderProofState();
  HolderProofState(const HolderProofState&) = delete;
  HolderProofState& operator=(const HolderProofState&) = delete;

  // The instant the timer must fire next: the pending deadline while a challenge is
  // pending, else the earliest of the recheck, first and periodic instants; none when
  // nothing is scheduled.
  [[nodiscard]] std::optional<Clock::time_point> next_wake() const noexcept;

  [[nodiscard]] HolderProofTick poll(Clock::time_point now);

  // Starts a challenge of `root` (a file of `size` bytes) at a piece chosen by `random`
  // (its remainder by the piece count; a file of 0 bytes counts one piece), advances the
  // schedule of `kind` and returns the piece.
  std::uint64_t begin(HolderProofKind kind, const protocol::XkpHash& root, std::uint64_t size,
                      std::uint64_t random, Clock::time_point now);
  // Advances the schedule of `kind` as a start would, when no root was found to prove.
  void advance(HolderProofKind kind, Clock::time_point now) noexcept;

  // The outcome of a 9277 payload for the pending challenge (which it clears), or none
  // when nothing is pending or the reply names another root or piece (the challenge then
  // stays pending). A reply that does not parse is a mismatch.
  [[nodiscard]] std::optional<HashProofRecord> check_reply(std::string_view payload,
                                                           Clock::time_point now);

  void schedule_after_attach(Clock::time_point now) noexcept;
  void schedule_periodic(Clock::time_point now) noexcept;
  void request_recheck(Clock::time_point now) noexcept;

  [[nodiscard]] const std::optional<PendingChallenge>& pending() const noexcept { return pending_; }

  std::optional<Clock::time_point> first_due;
  std::optional<Clock::time_point> not_before;
  std::optional<Clock::time_point> recheck_due;
  bool recheck_requested = false;
  std::optional<Clock::time_point> periodic_due;

private:
  HashProofRecord finish(HashProofOutcome outcome, Clock::time_point now);

  std::chrono::seconds reply_timeout_;
  std::optional<PendingChallenge> pending_;
  bool counted_periodic_ = false;
};

} // namespace kestrum
