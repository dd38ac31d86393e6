#pragma once

// The hole-punch requests of extension clients: the tokens the server asked a client to
// punch and has not yet seen answered, the request frame (9271) and the reading of the
// client's result (9270).
//
// PunchTracker is bounded: a token is pending for at most kPunchTokenLifetime, and at
// most kMaxPendingPunchTokens are pending (a further token drops the oldest). A result
// for a token that is no longer pending (answered already, expired or dropped) is
// ignored like one the server never asked for.
//
// Request:  9271 "punch " token SP a.b.c.d SP port SP ("connect" / "accept")
// Result:   9270 "punched" SP token SP ("ok" / "fail"), nothing more, single spaces.
//
// Thread-safe: the tracker's mutex is held for one insertion or one removal; logging and
// framing happen outside it. Times are the caller's steady clock readings.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/frames/frame.hpp"

namespace kestrum {

inline constexpr std::size_t kMaxPendingPunchTokens = 4096;
inline constexpr std::chrono::minutes kPunchTokenLifetime{10};

class PunchTracker {
public:
  using Clock = std::chrono::steady_clock;

  // Makes `token` pending from `now` (again, when it already was).
  void add(std::string token, Clock::time_point now);
  // Removes `token`; true when it was pending and had not expired at `now`.
  [[nodiscard]] bool take(std::string_view token, Clock::time_point now);
  // The tokens pending at `now`.
  [[nodiscard]] std::size_t pending_count(Clock::time_point now);

private:
  void drop_expired(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> pending_;
  // (time added, token) in the order added; an entry whose time no longer matches the
  // token's is stale and skipped.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

enum class PunchOutcome : std::uint8_t { Ok, Fail, Ignored };

// Makes `token` pending, writes "KESTRUM_XKP_PUNCH_SENT" and answers the 9271 frame that
// asks the client to connect to (or accept from) the peer at `ipv4`:`port`.
[[nodiscard]] protocol::Frame send_punch_request(PunchTracker& tracker, std::string token,
                                                 const std::array<std::uint8_t, 4>& ipv4,
                                                 std::uint16_t port, bool connect,
                                                 PunchTracker::Clock::time_point now);

// Reads a 9270 payload: Ok or Fail for a pending token (which is no longer pending after,
// and "KESTRUM_XKP_PUNCH_RESULT result=ok|fail" is written); Ignored, with no line, for
// anything else.
[[nodiscard]] PunchOutcome record_punch_result(PunchTracker& tracker, std::string_view payload,
                                               PunchTracker::Clock::time_point now);

} // namespace kestrum
