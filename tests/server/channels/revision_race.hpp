#pragma once

// Runs two writes that start from one revision on two threads at once and counts how
// they ended, for the tests of the revisioned channel stores.

#include <atomic>
#include <thread>
#include <vector>

#include "channels/records/channel_store_error.hpp"

namespace kestrum::testing {

struct RevisionRaceOutcome {
  int won = 0;
  int conflicted = 0; // failed with RevisionConflict
};

// `write(i)` for i = 0 and 1, each on its own thread; it returns a std::expected with a
// ChannelStoreError.
template <class Write>
RevisionRaceOutcome race_two_writers(Write write) {
  std::atomic<int> won{0};
  std::atomic<int> conflicted{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      const auto written = write(i);
      if (written) {
        ++won;
      } else if (written.error().kind == ChannelStoreError::Kind::RevisionConflict) {
        ++conflicted;
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  return {won.load(), conflicted.load()};
}

} // namespace kestrum::testing
