#include "shares/runtime/share_session.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ShareSession, HoldsRaiseAndReleaseTheCountersExactlyOnce) {
  auto state = std::make_shared<ShareSession>();
  ShareBatchHold addition = ShareBatchHold::raise(state, true);
  ShareBatchHold withdrawal = ShareBatchHold::raise(state, false);
  EXPECT_EQ(state->batches(), 2U);
  EXPECT_EQ(state->additions(), 1U);

  // A batch of withdrawals lowers only the batch counter; releasing twice changes nothing.
  withdrawal.release();
  withdrawal.release();
  EXPECT_EQ(state->batches(), 1U);
  EXPECT_EQ(state->additions(), 1U);

  // A moved hold is released once, by its last owner.
  ShareBatchHold moved = std::move(addition);
  addition.release();
  EXPECT_EQ(state->batches(), 1U);
  {
    ShareBatchHold dropped = std::move(moved);
  }
  EXPECT_EQ(state->batches(), 0U);
  EXPECT_EQ(state->additions(), 0U);

  // A hold on no share state does nothing.
  ShareBatchHold none = ShareBatchHold::raise(nullptr, true);
  none.release();
}

} // namespace
} // namespace kestrum
