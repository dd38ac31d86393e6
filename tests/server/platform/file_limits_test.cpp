// Raising the open-file limit: afterwards the soft limit in force is the value returned,
// it never went down, and a second call changes nothing.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/file_limits.hpp"

namespace kestrum {
namespace {

TEST(FileLimits, SoftLimitIsRaisedAndStaysRaised) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);

  const auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised.has_value()) << error_debug(raised.error());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(after.rlim_cur), *raised);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }

  const auto again = raise_open_file_limit();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *raised);
}

TEST(FileLimits, ErrorTexts) {
  const FileLimitError read{FileLimitError::Kind::ReadFailed, std::make_error_code(std::errc::too_many_files_open)};
  const FileLimitError raise{FileLimitError::Kind::RaiseFailed, std::make_error_code(std::errc::operation_not_permitted)};
  EXPECT_EQ(error_debug(read), "ReadFailed(24)");
  EXPECT_EQ(error_debug(raise), "RaiseFailed(1)");
  EXPECT_EQ(error_text(raise), "cannot raise the open-file limit: Operation not permitted");
}

} // namespace
} // namespace kestrum
