#include "core/unix_time.hpp"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The century rule both ways, and years at and before year 0, which certificate times
// and the calendar's eras reach.
TEST(UnixTime, LeapYearsAndMonthLengths) {
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned days;
  };
  const Case cases[] = {
      {2024, 2, 29}, {2023, 2, 28}, {2000, 2, 29}, {1900, 2, 28},  {2100, 2, 28},
      {1600, 2, 29}, {0, 2, 29},    {-1, 2, 28},   {-4, 2, 29},    {-100, 2, 28},
      {-400, 2, 29}, {2023, 1, 31}, {2024, 4, 30}, {2023, 12, 31}, {2024, 3, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
    if (c.month == 2) {
      EXPECT_EQ(is_leap_year(c.year), c.days == 29) << c.year;
    }
  }
}

TEST(UnixTime, DatesOfDayCountsAtTheEdgesOfEras) {
  struct Case {
    std::int64_t days;
    CalendarDate date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},        {-1, {1969, 12, 31}},    {11016, {2000, 2, 29}},
      {11017, {2000, 3, 1}},    {-719468, {0, 3, 1}},    {-719469, {0, 2, 29}},
      {-719528, {0, 1, 1}},     {-719529, {-1, 12, 31}}, {2932896, {9999, 12, 31}},
      {-135081, {1600, 2, 29}}, {-25508, {1900, 3, 1}},  {47541, {2100, 3, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calendar_date(c.days), c.date) << c.days;
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

// Times of day on both sides of 1970 and at the ends of the years -9999 to 9999 that the
// ban, log and certificate texts show: a count before 1970 still starts its day at
// midnight, and one that is a whole number of days stays on that day.
TEST(UnixTime, DateAndTimeOfDayOfSecondCounts) {
  struct Case {
    std::int64_t seconds;
    CalendarTime time;
  };
  const Case cases[] = {
      {0, {{1970, 1, 1}, 0, 0, 0}},
      {86399, {{1970, 1, 1}, 23, 59, 59}},
      {-1, {{1969, 12, 31}, 23, 59, 59}},
      {-86400, {{1969, 12, 31}, 0, 0, 0}},
      {-86401, {{1969, 12, 30}, 23, 59, 59}},
      {-18000, {{1969, 12, 31}, 19, 0, 0}}, // midnight of 1970 five hours west
      {951825599, {{2000, 2, 29}, 11, 59, 59}},
      {-62167219200, {{0, 1, 1}, 0, 0, 0}},
      {-62167219201, {{-1, 12, 31}, 23, 59, 59}},
      {-377705116800, {{-9999, 1, 1}, 0, 0, 0}},
      {253402300799, {{9999, 12, 31}, 23, 59, 59}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calendar_time(c.seconds), c.time) << c.seconds;
  }
}

// Every day from the year -800 to 2800 against the standard library's calendar: a slip
// in the leap rule of either direction shows on the first day it moves.
TEST(UnixTime, AgreesWithTheStandardCalendarDayByDay) {
  const std::int64_t first = days_from_civil(-800, 1, 1);
  const std::int64_t end = days_from_civil(2801, 1, 1);
  for (std::int64_t days = first; days < end; ++days) {
    const std::chrono::year_month_day expected{std::chrono::sys_days{std::chrono::days{days}}};
    const CalendarDate date = calendar_date(days);
    const bool same = date.year == static_cast<int>(expected.year()) &&
                      date.month == static_cast<unsigned>(expected.month()) &&
                      date.day == static_cast<unsigned>(expected.day());
    if (!same) {
      ADD_FAILURE() << "day " << days << ": " << date.year << "-" << date.month << "-" << date.day;
      return;
    }
    if (days_from_civil(date.year, date.month, date.day) != days) {
      ADD_FAILURE() << "day " << days << " does not come back";
      return;
    }
    const unsigned month_length = static_cast<unsigned>(std::chrono::year_month_day_last{
        expected.year(),
        std::chrono::month_day_last{expected.month()}}.day());
    if (days_in_month(date.year, date.month) != month_length) {
      ADD_FAILURE() << "month " << date.year << "-" << date.month;
      return;
    }
  }
}

} // namespace
} // namespace kestrum
