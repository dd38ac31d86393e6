#pragma once

// The output capture of resident mode: standard output and standard error are pointed
// at a pipe whose reader thread ("kestrum-resident-output", read_resident_output of
// startup/resident_output.hpp) forwards every byte to the original standard error, so a
// service manager's log loses nothing, and keeps the newest 20 lines for the start-up
// failure notice.
//
// Process-wide: it replaces descriptors 1 and 2 while it lives; one at a time.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "startup/resident_output.hpp"

namespace kestrum {

class ResidentOutputCapture {
public:
  // Installs the capture, or none when the pipe or the thread cannot be made (the
  // standard streams are then left as they were).
  [[nodiscard]] static std::unique_ptr<ResidentOutputCapture> start();
  ~ResidentOutputCapture();
  ResidentOutputCapture(const ResidentOutputCapture&) = delete;
  ResidentOutputCapture& operator=(const ResidentOutputCapture&) = delete;

  // Flushes standard output, gives both streams back, waits until the reader has
  // forwarded everything, and returns the kept lines, oldest first. Once only.
  [[nodiscard]] std::vector<std::string> finish();

private:
  ResidentOutputCapture() = default;
  int original_out_ = -1;
  int original_err_ = -1;
  int write_end_ = -1;
  std::thread reader_;
  std::shared_ptr<ResidentOutputBuffer> lines_ = std::make_shared<ResidentOutputBuffer>();
  bool finished_ = false;
};

} // namespace kestrum
