/*
 * Queries the volume of an existing folder and then a missing path, expecting a whole number of
 * allocation units from the first and the system's own error from the second.
 */
#include "platform/disk_space.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(DiskSpace, ReportsTheVolumeOfAFolderOrTheSystemsError) {
  const auto space = query_disk_space(std::filesystem::temp_directory_path());
  ASSERT_TRUE(space.has_value()) << space.error().message();
  EXPECT_GE(space->allocation_unit_bytes, 1u);
  EXPECT_EQ(space->available_bytes % space->allocation_unit_bytes, 0u);

  const auto missing = query_disk_space("/no/such/folder/for/kestrum");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace kestrum
