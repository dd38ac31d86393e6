#include "async/race.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;

// What each racer saw: whether it ended on its own or was cancelled.
struct RaceLog {
  int finished = 0;
  int cancelled = 0;
};

// Waits `delay` (noting a cancellation), then returns `value`.
template <class T>
asio::awaitable<T> racer_after(std::chrono::milliseconds delay, T value, RaceLog* log) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    ++log->cancelled;
    throw;
  }
  ++log->finished;
  co_return std::move(value);
}

asio::awaitable<void> void_racer_after(std::chrono::milliseconds delay, RaceLog* log) {
  (void)co_await racer_after(delay, 0, log);
}

asio::awaitable<int> racer_throwing_after(std::chrono::milliseconds delay, std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error(what);
}

// A value with no default and no copy: the race keeps it without making one.
struct MoveOnlyRaceValue {
  explicit MoveOnlyRaceValue(int n) : held(std::make_unique<int>(n)) {}
  std::unique_ptr<int> held;
};

TEST(Race, TheFirstToEndWinsWithItsValueAndTheOtherIsCancelled) {
  asio::io_context io;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // Values with non-trivial members are named before the co_await: g++ 12 copies
    // temporaries passed to a coroutine there byte for byte.
    RaceLog log;
    std::string late = "late";
    std::string early = "early";
    MoveOnlyRaceValue nine(9);
    const std::variant<int, std::string> left =
        co_await (racer_after(1ms, 7, &log) || racer_after(1h, std::move(late), &log));
    EXPECT_EQ(left, (std::variant<int, std::string>(std::in_place_index<0>, 7)));

    const std::variant<int, std::string> right =
        co_await (racer_after(1h, 1, &log) || racer_after(1ms, std::move(early), &log));
    EXPECT_EQ(right, (std::variant<int, std::string>(std::in_place_index<1>, "early")));

    const std::variant<std::monostate, int> void_left =
        co_await (void_racer_after(1ms, &log) || racer_after(1h, 2, &log));
    EXPECT_EQ(void_left.index(), 0U);
    const std::variant<int, std::monostate> void_right =
        co_await (racer_after(1h, 3, &log) || void_racer_after(1ms, &log));
    EXPECT_EQ(void_right.index(), 1U);
    const std::variant<std::monostate, std::monostate> both_void =
        co_await (void_racer_after(1h, &log) || void_racer_after(1ms, &log));
    EXPECT_EQ(both_void.index(), 1U);

    const std::variant<MoveOnlyRaceValue, int> move_only =
        co_await (racer_after(1ms, std::move(nine), &log) || racer_after(1h, 4, &log));
    const MoveOnlyRaceValue* kept = std::get_if<0>(&move_only);
    EXPECT_TRUE(kept != nullptr && *kept->held == 9);

    // Every race waited for its loser, which saw the cancellation.
    EXPECT_EQ(log.finished, 6);
    EXPECT_EQ(log.cancelled, 6);
  });
}

// A chain gives one alternative per operand, each at its own index.
TEST(Race, AChainWidensTheVariantOnTheLeft) {
  asio::io_context io;
  for (std::size_t winner = 0; winner < 4; ++winner) {
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      RaceLog log;
      std::string two = "two";
      const auto after = [&](std::size_t i) { return i == winner ? 1ms : 1h; };
      const std::variant<int, std::monostate, std::string, int> won =
          co_await (racer_after(after(0), 10, &log) || void_racer_after(after(1), &log) ||
                    racer_after(after(2), std::move(two), &log) ||
                    racer_after(after(3), 30, &log));
      EXPECT_EQ(won.index(), winner);
      if (winner == 0) {
        EXPECT_EQ(std::get<0>(won), 10);
      } else if (winner == 2) {
        EXPECT_EQ(std::get<2>(won), "two");
      } else if (winner == 3) {
        EXPECT_EQ(std::get<3>(won), 30);
      }
      EXPECT_EQ(log.finished, 1) << "winner " << winner;
      EXPECT_EQ(log.cancelled, 3) << "winner " << winner;
    });
  }
}

// An operand that throws does not win: the other's value does; when both throw, the
// exception of the first to end is the one passed on.
TEST(Race, AFailureLosesToASuccessAndTwoFailuresPassOnTheFirst) {
  asio::io_context io;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    RaceLog log;
    std::string left = "left";
    std::string right = "right";
    std::string second = "second";
    std::string first = "first";
    const std::variant<int, int> left_fails =
        co_await (racer_throwing_after(1ms, std::move(left)) || racer_after(5ms, 2, &log));
    EXPECT_EQ(left_fails, (std::variant<int, int>(std::in_place_index<1>, 2)));
    const std::variant<int, int> right_fails =
        co_await (racer_after(5ms, 1, &log) || racer_throwing_after(1ms, std::move(right)));
    EXPECT_EQ(right_fails, (std::variant<int, int>(std::in_place_index<0>, 1)));
    EXPECT_EQ(log.cancelled, 0);

    std::string passed_on;
    try {
      (void)co_await (racer_throwing_after(5ms, std::move(second)) ||
                      racer_throwing_after(1ms, std::move(first)));
    } catch (const asio::multiple_exceptions& both) {
      try {
        std::rethrow_exception(both.first_exception());
      } catch (const std::runtime_error& thrown) {
        passed_on = thrown.what();
      }
    }
    EXPECT_EQ(passed_on, "first");
  });
}

// Both run to the end whichever ends first, nothing is cancelled, and the values come back
// in operand order with the void ones dropped; a chain widens the tuple on the left.
TEST(Join, BothRunToTheEndAndTheValuesComeBackInOperandOrder) {
  asio::io_context io;
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    RaceLog log;
    std::string text = "text";
    MoveOnlyRaceValue five(5);
    const std::tuple<int, std::string> pair =
        co_await (racer_after(5ms, 1, &log) && racer_after(1ms, std::move(text), &log));
    EXPECT_EQ(pair, std::make_tuple(1, std::string("text")));
    const int right_value = co_await (void_racer_after(5ms, &log) && racer_after(1ms, 2, &log));
    EXPECT_EQ(right_value, 2);
    const int left_value = co_await (racer_after(1ms, 3, &log) && void_racer_after(5ms, &log));
    EXPECT_EQ(left_value, 3);
    co_await (void_racer_after(5ms, &log) && void_racer_after(1ms, &log));

    const std::tuple<int, MoveOnlyRaceValue, int> chain =
        co_await (racer_after(1ms, 4, &log) && void_racer_after(1ms, &log) &&
                  racer_after(5ms, std::move(five), &log) && racer_after(1ms, 6, &log));
    EXPECT_EQ(std::get<0>(chain), 4);
    EXPECT_TRUE(std::get<1>(chain).held != nullptr && *std::get<1>(chain).held == 5);
    EXPECT_EQ(std::get<2>(chain), 6);

    EXPECT_EQ(log.finished, 12);
    EXPECT_EQ(log.cancelled, 0);
  });
}

// One operand of a join: a value after `delay`, or a failure saying `what`.
asio::awaitable<int> join_operand(std::chrono::milliseconds delay, bool fails, std::string what,
                                  RaceLog* log) {
  if (fails) {
    co_return co_await racer_throwing_after(delay, std::move(what));
  }
  co_return co_await racer_after(delay, 0, log);
}

// What a failed join passes on: the message of its exception, or of the first of a
// multiple_exceptions.
std::string join_failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& both) {
    return join_failure_message(both.first_exception());
  } catch (const std::exception& thrown) {
    return thrown.what();
  }
}

// A failure cancels the operand still running and is what the join passes on, whichever
// side it comes from; a cancelled operand's own exception never hides it.
TEST(Join, AFailureCancelsTheOtherAndIsPassedOn) {
  struct Case {
    const char* name;
    std::chrono::milliseconds left_after;
    bool left_fails;
    std::chrono::milliseconds right_after;
    bool right_fails;
    const char* passed_on;
    int cancelled;
  };
  const Case cases[] = {
      {"left fails first", 1ms, true, 1h, false, "left", 1},
      {"right fails first", 1h, false, 1ms, true, "right", 1},
      {"right fails after the left ended", 1ms, false, 5ms, true, "right", 0},
      {"left fails after the right ended", 5ms, true, 1ms, false, "left", 0},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    testing::run_coro(io, [&]() -> asio::awaitable<void> {
      RaceLog log;
      std::string left = "left";
      std::string right = "right";
      std::string passed_on;
      try {
        (void)co_await (join_operand(c.left_after, c.left_fails, std::move(left), &log) &&
                        join_operand(c.right_after, c.right_fails, std::move(right), &log));
      } catch (...) {
        passed_on = join_failure_message(std::current_exception());
      }
      EXPECT_EQ(passed_on, c.passed_on) << c.name;
      EXPECT_EQ(log.cancelled, c.cancelled) << c.name;
    });
  }
}

} // namespace
} // namespace kestrum
