#pragma once

// The online-rate recorder: events saying that users came online or went offline,
// handed through a bounded queue to one record task, which applies them one at a time
// and in queue order on the blocking-work pool, so the updates of one user never race.
// Producers never wait: a full queue drops the event with a line.
//
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "persistence/database/database.hpp"

namespace kestrum {

class BlockingPool;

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

// Closes the rates a previous run left open (close_open_online_rates, writing
// "KESTRUM_ONLINE_RATE_CLOSED rows=<n>" when some were online), then starts the record
// task on `executor` with a queue of `capacity` events (at least 1) and returns its
// recorder. None when the close failed ("KESTRUM_ONLINE_RATE_DEGRADED
// error_id=close-interrupted error=..."): nothing is recorded for the run then. Blocks
// for the close. The task reads each event's names on `pool`, which must outlive it,
// writes "error_id=record error=..." per failed name ("record-join" when the work itself
// failed), and ends once the recorder is gone and the events queued before are applied.
[[nodiscard]] std::shared_ptr<OnlineRateRecorder>
start_online_rate_recorder(Database database, std::size_t capacity,
                           boost::asio::any_io_executor executor, BlockingPool& pool);

} // namespace kestrum
