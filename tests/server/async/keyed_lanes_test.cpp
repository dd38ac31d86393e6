// The keyed lanes: one turn at a time per key, in the order the tasks asked, other keys
// untouched; a task cancelled while it waits leaves the lane as it was, and a lane is gone
// once nobody holds or waits for it.

#include "async/keyed_lanes.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

namespace asio = boost::asio;

struct Lanes {
  asio::io_context io;
  KeyedLanes lanes;
  std::vector<std::string> entered;
  std::vector<std::optional<LaneTurn>> turns = std::vector<std::optional<LaneTurn>>(8);

  // Task `n` enters `key` and keeps its turn in `turns[n]` until the test drops it.
  void enter(std::size_t n, std::string key, asio::cancellation_slot cancel = {}) {
    asio::co_spawn(
        io,
        [this, n, key]() -> asio::awaitable<void> {
          auto entering = lanes.enter(key);
          turns[n] = co_await std::move(entering);
          entered.push_back(key + std::to_string(n));
        },
        asio::bind_cancellation_slot(cancel, [](std::exception_ptr) {}));
  }
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
};

TEST(KeyedLanes, OneTurnPerKeyInTheOrderAsked) {
  Lanes l;
  l.enter(0, "ann");
  l.enter(1, "ann");
  l.enter(2, "bob");
  l.enter(3, "ann");
  l.settle();
  EXPECT_EQ(l.entered, (std::vector<std::string>{"ann0", "bob2"}));
  EXPECT_EQ(l.lanes.open_lanes(), 2U);

  l.turns[0].reset();
  l.settle();
  EXPECT_EQ(l.entered, (std::vector<std::string>{"ann0", "bob2", "ann1"}));
  l.turns[1]->leave();
  l.turns[2].reset();
  l.settle();
  EXPECT_EQ(l.entered, (std::vector<std::string>{"ann0", "bob2", "ann1", "ann3"}));
  EXPECT_EQ(l.lanes.open_lanes(), 1U);
  l.turns[3].reset();
  EXPECT_EQ(l.lanes.open_lanes(), 0U);
}

TEST(KeyedLanes, ATaskCancelledWhileWaitingLeavesTheLaneAsItWas) {
  Lanes l;
  asio::cancellation_signal cancel;
  l.enter(0, "ann");
  l.enter(1, "ann", cancel.slot());
  l.enter(2, "ann");
  l.settle();
  cancel.emit(asio::cancellation_type::all);
  l.settle();
  l.turns[0].reset();
  l.settle();
  EXPECT_EQ(l.entered, (std::vector<std::string>{"ann0", "ann2"}));
  l.turns[2].reset();
  EXPECT_EQ(l.lanes.open_lanes(), 0U) << "the cancelled task is not counted any more";
}

} // namespace
} // namespace kestrum
