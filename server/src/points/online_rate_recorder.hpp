#pragma once

// The producing side of the online-rate recorder: events saying that users came online
// or went offline, handed to the recorder task through its bounded queue. The recorder
// task itself is built with the points and online-rate runtime.
//
// Thread-safe; never waits.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {

struct OnlineRateEvent {
  std::vector<std::string> names{};
  std::uint64_t unix_seconds = 0;
  bool online = false; // true: came online; false: went offline

  friend bool operator==(const OnlineRateEvent&, const OnlineRateEvent&) = default;
};

class OnlineRateRecorder {
public:
  virtual ~OnlineRateRecorder() = default;
  // Queues the event without waiting; false when the queue is full (or closed).
  [[nodiscard]] virtual bool try_submit(OnlineRateEvent event) = 0;
};

// Hands the event to the recorder; a full queue drops it with
// "KESTRUM_ONLINE_RATE_DEGRADED error_id=queue-full".
void submit_online_rate_event(OnlineRateRecorder& recorder, OnlineRateEvent event);

} // namespace kestrum
