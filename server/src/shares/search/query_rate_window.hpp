#pragma once

// QueryRateWindow: how many queries (searches and the extension protocol's hash finds)
// each logged-in session made in its current 60-second window, so that a session that
// asks too often is answered with the end of results instead of a run. Browses are not
// counted: the search path applies the limit to searches only, and the settings page and
// the README name it a limit of searches per minute.
//
// A window is anchored at the first query counted in it: queries keep counting into it
// until 60 seconds have passed since that query (59.9 seconds still counts), and the
// first query after that starts a new window with count 1. Refused queries count too,
// so a session that keeps asking stays refused until its window ends. Each session
// handle has its own window (two terminals of one user count apart; a new login is a
// new handle). Windows of ended sessions are dropped once they have run out, in one
// sweep per window length, so the table holds only sessions that queried lately.
//
// One instance for the service, shared by every session runtime. Thread-safe: every
// call takes the window's own mutex for a map lookup and never waits on anything else.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "registry/session_handle.hpp"

namespace kestrum {

class QueryRateWindow {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindowLength{60};
  // The query limit when the runtime limits cannot be read.
  static constexpr std::uint32_t kDefaultLimit = 6;

  // Counts one query of `session` made at `now` and answers the number of queries of its
  // current window, this one included (saturating at 2^32 - 1). With `reset` the
  // session's window is dropped first, so the count starts again at 1.
  std::uint32_t record(const SessionHandle& session, bool reset, Clock::time_point now);
  std::uint32_t record(const SessionHandle& session, bool reset = false) {
    return record(session, reset, Clock::now());
  }

  // Whether a query of `session` at `now` is allowed under `limit` queries per window:
  // a limit of 0 switches the check off (nothing is counted); otherwise the query is
  // counted and refused when the count passes the limit.
  bool admit(const SessionHandle& session, std::uint32_t limit, Clock::time_point now);
  bool admit(const SessionHandle& session, std::uint32_t limit) {
    return admit(session, limit, Clock::now());
  }

private:
  struct Window {
    Clock::time_point started; // the first query counted in this window
    std::uint32_t count = 0;
  };

  [[nodiscard]] static bool has_run_out(const Window& window, Clock::time_point now) noexcept;

  std::mutex mutex_;
  std::unordered_map<SessionHandle, Window, SessionHandleHash> windows_;
  Clock::time_point next_sweep_{};
};

} // namespace kestrum
