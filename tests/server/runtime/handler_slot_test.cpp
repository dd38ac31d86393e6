/*
 * Follows the one permit of a slot through a scope: acquired, lent out by suspend_current, put
 * back by resume, and released when resume gets no scope.
 */
#include "runtime/handler_slot.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

TEST(HandlerSlot, LendingAndTakingBackThePermit) {
  boost::asio::io_context io;
  const HandlerSlot slot(1);
  EXPECT_FALSE(HandlerSlot::suspend_current(nullptr).has_value());

  HandlerSlotScope scope(slot, testing::run_coro(io, [&] { return slot.acquire(); }));
  EXPECT_EQ(slot.available_permits(), 0u);

  std::optional<HandlerSlot> lent = HandlerSlot::suspend_current(&scope);
  ASSERT_TRUE(lent.has_value());
  EXPECT_FALSE(scope.holds_permit());
  EXPECT_EQ(slot.available_permits(), 1u);
  // Lent already: a nested step finds nothing to lend.
  EXPECT_FALSE(HandlerSlot::suspend_current(&scope).has_value());

  // The permit must be acquired again before resume can hand it to the scope. With a single permit
  // this works only because the scope has lent its own.
  HandlerSlot::resume(&scope, testing::run_coro(io, [&] { return lent->acquire(); }));
  EXPECT_TRUE(scope.holds_permit());
  EXPECT_EQ(slot.available_permits(), 0u);

  // Without a scope a resumed permit is given back at once.
  std::optional<HandlerSlot> again = HandlerSlot::suspend_current(&scope);
  ASSERT_TRUE(again.has_value());
  HandlerSlot::resume(nullptr, testing::run_coro(io, [&] { return again->acquire(); }));
  EXPECT_EQ(slot.available_permits(), 1u);
}

} // namespace
} // namespace kestrum
