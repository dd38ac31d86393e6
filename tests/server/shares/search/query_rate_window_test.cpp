#include "shares/search/query_rate_window.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

SessionHandle query_session(std::uint8_t id, std::uint64_t generation = 1) {
  SessionHandle handle;
  handle.id.bytes[0] = id;
  handle.generation = generation;
  return handle;
}

// Every time is an offset from one fixed start, so nothing depends on the real clock.
const QueryRateWindow::Clock::time_point kQueryStart{std::chrono::hours(1)};

TEST(QueryRateWindow, SixQueriesAWindow) {
  QueryRateWindow window;
  const SessionHandle session = query_session(1);
  std::vector<bool> admitted;
  for (int i = 0; i < 7; ++i) {
    admitted.push_back(window.admit(session, 6, kQueryStart + seconds(i)));
  }
  EXPECT_EQ(admitted, (std::vector<bool>{true, true, true, true, true, true, false}));
  // Refused queries count, and 59.9 s after the window's first query is still inside it.
  EXPECT_EQ(window.record(session, false, kQueryStart + milliseconds(59'900)), 8U);
  EXPECT_FALSE(window.admit(session, 6, kQueryStart + milliseconds(59'999)));
  // At 60 s the next query starts a new window.
  EXPECT_EQ(window.record(session, false, kQueryStart + seconds(60)), 1U);
  EXPECT_TRUE(window.admit(session, 6, kQueryStart + seconds(61)));
}

TEST(QueryRateWindow, WindowsArePerTerminal) {
  QueryRateWindow window;
  const SessionHandle first = query_session(1);
  const SessionHandle second_terminal = query_session(2);
  const SessionHandle new_login = query_session(1, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(window.record(first, false, kQueryStart), static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(window.record(second_terminal, false, kQueryStart), 1U);
  EXPECT_EQ(window.record(new_login, false, kQueryStart), 1U);
  EXPECT_EQ(window.record(first, true, kQueryStart + seconds(1)), 1U); // reset
  // A limit of 0 counts nothing.
  EXPECT_TRUE(window.admit(first, 0, kQueryStart + seconds(2)));
  EXPECT_EQ(window.record(first, false, kQueryStart + seconds(2)), 2U);
}

TEST(QueryRateWindow, SweepsNeverChangeACount) {
  QueryRateWindow window;
  const SessionHandle early = query_session(1);
  const SessionHandle late = query_session(2);
  EXPECT_EQ(window.record(early, false, kQueryStart), 1U);
  EXPECT_EQ(window.record(late, false, kQueryStart + seconds(30)), 1U);
  // A sweep at 60 s drops the first window; the late one keeps counting.
  EXPECT_EQ(window.record(early, false, kQueryStart + seconds(60)), 1U);
  EXPECT_EQ(window.record(late, false, kQueryStart + seconds(89)), 2U);
  // The late window runs out at 90 s although no sweep has run since 60 s.
  EXPECT_EQ(window.record(late, false, kQueryStart + seconds(90)), 1U);
}

} // namespace
} // namespace kestrum
