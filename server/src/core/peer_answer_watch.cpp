/*
 * Keeps the time of the last frame and of the first ping not yet answered, and derives its
 * deadlines from these two. The owner reports frames and pings, then calls look, which alone
 * changes the stalled state and so tells each change once. Separately, a ping interval can be read
 * from an environment variable, once per process.
 */
#include "core/peer_answer_watch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "core/diagnostic_line.hpp"

namespace kestrum {

void PeerAnswerWatch::heard(Clock::time_point at) {
  if (at <= heard_) {
    return;
  }
  heard_ = at;
  if (pinged_ && *pinged_ <= at) {
    pinged_.reset(); // answered, or overtaken by something the peer said
  }
}

void PeerAnswerWatch::pinged(Clock::time_point at) {
  // The earliest unanswered ping stands: a later one must not push the stall deadline back.
  if (!pinged_) {
    pinged_ = at;
  }
}

bool PeerAnswerWatch::ping_due(Clock::time_point now) const {
  return !pinged_ && now - heard_ >= timing_.ping_interval;
}

PeerAnswerWatch::Clock::time_point PeerAnswerWatch::stall_at() const {
  // With a 30 s interval and a 10 s deadline, silence since 0 stalls at 40; a ping at 5 brings
  // that forward to 15.
  const Clock::time_point silent = heard_ + timing_.ping_interval + timing_.answer_deadline;
  return pinged_ ? std::min(silent, *pinged_ + timing_.answer_deadline) : silent;
}

PeerAnswerWatch::Clock::time_point PeerAnswerWatch::next_look() const {
  // A frame leaves stalled_ set until the next look, so the owner has to look after hearing one:
  // no time is named for it here.
  return stalled_ ? Clock::time_point::max() : stall_at();
}

PeerAnswerChange PeerAnswerWatch::look(Clock::time_point now) {
  const bool stalled = now >= stall_at();
  if (stalled == stalled_) {
    return PeerAnswerChange::None;
  }
  stalled_ = stalled;
  return stalled ? PeerAnswerChange::Stalled : PeerAnswerChange::Answering;
}

PeerAnswerWatch::Clock::duration PeerAnswerWatch::silent_for(Clock::time_point now) const {
  return now > heard_ ? now - heard_ : Clock::duration::zero();
}

std::optional<std::chrono::seconds> peer_ping_seconds(const char* variable_value) {
  if (variable_value == nullptr) {
    return std::nullopt;
  }
  const std::string_view text(variable_value);
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The parse must reach the end of the text, so "5s" is refused, as are "", "-5" and "60".
  if (error != std::errc() || end != text.data() + text.size() || seconds == 0 || seconds >= 60) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

std::optional<std::chrono::seconds> peer_ping_override() {
  static const std::optional<std::chrono::seconds> seconds = [] {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the server sets its environment.
    const std::optional<std::chrono::seconds> read =
        peer_ping_seconds(std::getenv(std::string(kPeerPingSecondsVariable).c_str()));
    if (read) {
      DiagnosticLine("KESTRUM_PEER_PING_INTERVAL")
          .field("variable", kPeerPingSecondsVariable)
          .field("seconds", read->count())
          .emit();
    }
    return read;
  }();
  return seconds;
}

} // namespace kestrum
