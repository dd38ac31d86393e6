#pragma once

// The newest lines the resident server writes to its own standard output and standard
// error, kept so that a failed start can show what it said last.
//
// The resident mode points both streams at a pipe and runs read_resident_output on its
// read end, on the thread "kestrum-resident-output". Each line (up to a line feed, or the
// stream's end) is stored without its line feed and without trailing white space (the
// Unicode White_Space characters, so a CR of a CR LF goes too), with every invalid UTF-8
// sequence replaced by U+FFFD; a line of any length is stored whole, and one that ends up
// empty is still stored. The buffer holds the newest 20 lines, oldest first.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum {

inline constexpr std::size_t kResidentOutputLines = 20;

// The kept lines, behind one lock; shared between the reader and the resident mode.
class ResidentOutputBuffer {
public:
  explicit ResidentOutputBuffer(std::size_t capacity = kResidentOutputLines)
      : capacity_(capacity) {}

  // Appends `line`, dropping the oldest when full. A line that could not be stored (its
  // copy failed for want of memory) marks the buffer broken: later lines are dropped, the
  // lines kept so far stay.
  void append(std::string line);
  // The kept lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

private:
  mutable std::mutex guard_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  bool broken_ = false;
};

// Reads `fd` (the pipe's read end, which it closes) to its end or first read error, storing
// each line into `buffer`. A read error ends it quietly and drops the unfinished line.
// With `forward_fd` (not -1), every byte read is also written there as it is read (the
// original standard error, so a service manager's log loses nothing); a failed write is
// ignored. Blocking: the whole body of the reader thread.
void read_resident_output(std::shared_ptr<ResidentOutputBuffer> buffer, int fd, int forward_fd = -1);

} // namespace kestrum
