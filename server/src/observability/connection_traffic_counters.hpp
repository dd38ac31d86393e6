#pragma once

// ConnectionTrafficCounters: the server-wide byte counters of the OpenNap connections,
// shared by the service object and the listener context. The first two count the bytes
// read from and written to client connections; the meaning of the other four belongs to
// the code that adds to them. Every add is atomic and saturating: a counter that would
// pass the largest u64 stays there. Thread-safe; no lock.

#include <array>
#include <atomic>
#include <cstdint>

namespace kestrum {

class ConnectionTrafficCounters {
public:
  enum Counter : std::size_t {
    ReceivedBytes = 0,
    SentBytes = 1,
  };
  static constexpr std::size_t kCount = 6;

  void add(std::size_t counter, std::uint64_t bytes) noexcept;
  [[nodiscard]] std::uint64_t get(std::size_t counter) const noexcept {
    return counters_.at(counter).load(std::memory_order_relaxed);
  }

  void add_received(std::uint64_t bytes) noexcept { add(ReceivedBytes, bytes); }
  void add_sent(std::uint64_t bytes) noexcept { add(SentBytes, bytes); }
  [[nodiscard]] std::uint64_t received_bytes() const noexcept { return get(ReceivedBytes); }
  [[nodiscard]] std::uint64_t sent_bytes() const noexcept { return get(SentBytes); }

private:
  std::array<std::atomic<std::uint64_t>, kCount> counters_{};
};

} // namespace kestrum
