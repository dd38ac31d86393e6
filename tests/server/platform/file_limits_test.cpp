// Raising the open-file limit: afterwards the soft limit in force is the value returned,
// it never went down, and a second call changes nothing. Reserving the descriptor table:
// it then holds the count asked for (within the soft limit) and no descriptor is left
// open or taken.

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// The size of this process's descriptor table, as the kernel reports it.
std::uint64_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "FDSize:") {
      std::uint64_t size = 0;
      status >> size;
      return size;
    }
  }
  return 0;
}

std::uint64_t open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<std::uint64_t>(std::distance(std::filesystem::begin(entries),
                                                  std::filesystem::end(entries)));
}

TEST(FileLimits, TheDescriptorTableIsReservedWithinTheSoftLimit) {
  ASSERT_TRUE(raise_open_file_limit().has_value());
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::uint64_t before = descriptor_table_size();
  ASSERT_GT(before, 0u);
  const std::uint64_t soft = limit.rlim_cur;
  const std::uint64_t wanted = std::min<std::uint64_t>(4 * before, soft);
  if (wanted <= before) {
    GTEST_SKIP() << "the soft limit " << soft << " leaves no room above " << before;
  }
  const std::uint64_t open_before = open_descriptors();

  ASSERT_TRUE(reserve_descriptor_table(wanted).has_value());
  const std::uint64_t reserved = descriptor_table_size();
  EXPECT_GE(reserved, wanted);
  EXPECT_EQ(open_descriptors(), open_before);

  // A smaller count changes nothing; one beyond the soft limit reserves up to it.
  ASSERT_TRUE(reserve_descriptor_table(before).has_value());
  EXPECT_EQ(descriptor_table_size(), reserved);
  if (soft <= 1u << 20) {
    ASSERT_TRUE(reserve_descriptor_table(2 * soft).has_value());
    EXPECT_GE(descriptor_table_size(), soft);
  }
  EXPECT_EQ(open_descriptors(), open_before);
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
