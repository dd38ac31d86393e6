#pragma once

// PeerAnswerWatch: whether a peer server (a linked server, a guild peer) still answers.
// A connection to a peer that is stopped but whose host still acknowledges its packets
// (the process suspended, its machine swapping) stays open: nothing fails, the peer just
// says nothing. The watch tells such a stall from a quiet but healthy peer by the pings
// its owner sends: a peer is stalled once a ping went out after the last frame heard from
// it and `answer_deadline` passed without a frame, or once nothing at all was heard for
// `ping_interval` and `answer_deadline` together (a live peer pings or answers within
// the ping interval). Any frame heard ends the stall.
//
// The owner reports what it heard and sent, looks at the time the watch names, and
// tells the rest of the server when `look` reports a change; each stall is reported once
// and its end once. Plain data, not thread-safe: one task owns it.
//
// peer_ping_override: the test seam "KESTRUM_PEER_PING_SECONDS" (1 to 59), read once; a
// test server pings its peers after that many quiet seconds and counts an unanswered ping
// as stalled after as many more. The first read writes "KESTRUM_PEER_PING_INTERVAL
// variable= seconds=" when the variable is set and valid.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

inline constexpr std::string_view kPeerPingSecondsVariable = "KESTRUM_PEER_PING_SECONDS";

struct PeerAnswerTiming {
  std::chrono::steady_clock::duration ping_interval{};
  std::chrono::steady_clock::duration answer_deadline{};
};

// What a look at the watch found.
enum class PeerAnswerChange : std::uint8_t {
  None,
  Stalled,   // the peer stopped answering (once per stall)
  Answering, // a stalled peer was heard again (once per stall)
};

class PeerAnswerWatch {
public:
  using Clock = std::chrono::steady_clock;

  PeerAnswerWatch(PeerAnswerTiming timing, Clock::time_point start)
      : timing_(timing), heard_(start) {}

  // A frame from the peer arrived at `at` (earlier reports are kept).
  void heard(Clock::time_point at);
  // A ping went to the peer at `at`.
  void pinged(Clock::time_point at);

  // Whether the peer has been quiet long enough that a ping is due: nothing heard for the
  // ping interval and no ping sent since the last frame heard.
  [[nodiscard]] bool ping_due(Clock::time_point now) const;
  // When the peer counts as stalled if nothing is heard before.
  [[nodiscard]] Clock::time_point stall_at() const;
  // The next moment a look can find a stall: stall_at, or the far future while stalled
  // (only a frame heard ends that). Later than the last look that found no change.
  [[nodiscard]] Clock::time_point next_look() const;
  [[nodiscard]] PeerAnswerChange look(Clock::time_point now);

  [[nodiscard]] bool stalled() const noexcept { return stalled_; }
  // How long nothing was heard, at `now`.
  [[nodiscard]] Clock::duration silent_for(Clock::time_point now) const;
  [[nodiscard]] const PeerAnswerTiming& timing() const noexcept { return timing_; }

private:
  PeerAnswerTiming timing_;
  Clock::time_point heard_;
  std::optional<Clock::time_point> pinged_; // the last ping, when one went after `heard_`
  bool stalled_ = false;
};

// The seconds of "KESTRUM_PEER_PING_SECONDS", when it is set to 1 to 59; read once.
[[nodiscard]] std::optional<std::chrono::seconds> peer_ping_override();
// The same for a given value of the variable (null: unset), without reading it.
[[nodiscard]] std::optional<std::chrono::seconds> peer_ping_seconds(const char* variable_value);

} // namespace kestrum
