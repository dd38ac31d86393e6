#include "observability/operation_log_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(OperationLogText, BoundedLogTextCutsAt256BytesOnACharacterBoundary) {
  EXPECT_EQ(bounded_log_text(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(bounded_log_text(std::string(256, 'a')), std::string(256, 'a'));
  // A three-byte character over the mark goes whole.
  EXPECT_EQ(bounded_log_text(std::string(255, 'a') + "\xE3\x81\x82" + "tail"), std::string(255, 'a'));
  // A two-byte character whose bytes are the 256th and 257th.
  EXPECT_EQ(bounded_log_text(std::string(255, 'a') + "\xC3\xA9"), std::string(255, 'a'));
  // A two-byte character that ends at the mark stays.
  EXPECT_EQ(bounded_log_text(std::string(254, 'a') + "\xC3\xA9" + "b"),
            std::string(254, 'a') + "\xC3\xA9");
}

TEST(OperationLogText, UtcDateOfIsTheUtcDayAndNoneBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(utc_date_of(system_clock::time_point(milliseconds(0))), "1970-01-01");
  EXPECT_EQ(utc_date_of(system_clock::time_point(milliseconds(1700000000123))), "2023-11-14");
  EXPECT_EQ(utc_date_of(system_clock::time_point(milliseconds(-1))), std::nullopt);
  EXPECT_EQ(unix_millis_of(system_clock::time_point(microseconds(-1))), -1);
}

} // namespace
} // namespace kestrum
