#pragma once

// The output capture of resident mode: standard output and standard error are pointed
// at a pipe whose reader thread ("kestrum-resident-output") forwards every byte to the
// original standard error, so a service manager's log loses nothing, and keeps the last
// 20 lines (each with invalid UTF-8 replaced and trailing white space removed) for the
// start-up failure notice.
//
// Process-wide: it replaces descriptors 1 and 2 while it lives; one at a time.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrum {

// The last lines of a byte stream cut at line feeds. Not thread-safe by itself.
class ResidentLineRing {
public:
  static constexpr std::size_t kLines = 20;

  void push(std::string_view bytes);
  // Ends the stream: a last line without its line feed is kept too.
  void close();
  [[nodiscard]] std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

private:
  void keep(std::string_view line);
  std::deque<std::string> lines_;
  std::string partial_;
};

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
  std::mutex ring_mutex_;
  ResidentLineRing ring_;
  bool finished_ = false;
};

} // namespace kestrum
