// The trim decision: memory in use that falls by more than kTrimDrop from its peak since
// the last trim (a burst that ended) asks for one trim, and the peak starts again from
// there; a steady or rising load never does.

#include "platform/heap_trim.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(HeapTrimDecision, TrimsOnceAfterEachFallFromAPeak) {
  struct Step {
    std::size_t in_use;
    bool trim;
  };
  const std::vector<Step> steps{
      {40 * MiB, false},                  // the start
      {160 * MiB, false},                 // a burst in flight
      {160 * MiB - kTrimDrop, false},     // fallen by exactly the drop: not yet
      {150 * MiB - kTrimDrop, true},      // the burst has ended
      {150 * MiB - kTrimDrop, false},     // trimmed: nothing more at the same level
      {145 * MiB - kTrimDrop, false},     // a small fall from the new peak
      {150 * MiB, false},                 // rising again
      {149 * MiB - kTrimDrop, true},      // and falling past the drop from the new peak
  };
  HeapTrimDecision decision;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(decision.trim_now(steps[i].in_use), steps[i].trim) << "step " << i;
  }
}

} // namespace
} // namespace kestrum
