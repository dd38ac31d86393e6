#pragma once

// VwbLinkFrameQueue: the bounded queue of backup link frames from the dump, which runs on
// a blocking-pool thread, to the task that writes them to one peer. A full queue blocks
// the producer (so a dump never holds more than `capacity` frames of a slow peer); either
// side may close it: the producer when its walk ends (the consumer still takes what is
// queued), the consumer when the link is gone (the producer's next push fails and the
// dump stops). Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/frames/frame.hpp"

namespace kestrum {

class VwbLinkFrameQueue {
public:
  // The bound of a dump towards one link.
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit VwbLinkFrameQueue(std::size_t capacity = kDefaultCapacity)
      : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full; false (the frame dropped) once the consumer has closed the queue.
  [[nodiscard]] bool push(protocol::Frame frame);
  // The producer is done: takes after the queued frames answer none.
  void finish();
  // Blocks until a frame is queued or the queue is finished or closed; none then.
  [[nodiscard]] std::optional<protocol::Frame> pop();
  // Takes every queued frame without waiting; `ended` is set when none is queued and the
  // producer has finished (or the queue is closed).
  [[nodiscard]] std::vector<protocol::Frame> take_ready(bool& ended);
  // The consumer stops taking: queued frames are dropped and pushes fail.
  void close();

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<protocol::Frame> frames_;
  std::size_t capacity_;
  bool finished_ = false;
  bool closed_ = false;
};

} // namespace kestrum
