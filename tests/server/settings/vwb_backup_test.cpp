#include "settings/vwb_backup.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct ValidateCase {
  std::string name;
  VwbBackupSettings settings;
  std::optional<std::string_view> invalid_field;
};

VwbBackupSettings changed(void (*change)(VwbBackupSettings&)) {
  VwbBackupSettings settings;
  change(settings);
  return settings;
}

class VwbBackupValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(VwbBackupValidate, NamesTheFirstInvalidField) {
  const ValidateCase& c = GetParam();
  EXPECT_EQ(validate_vwb_backup_settings(c.settings), c.invalid_field);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VwbBackupValidate,
    ::testing::Values(
        ValidateCase{"Defaults", VwbBackupSettings{}, std::nullopt},
        ValidateCase{"AbsoluteDirectoriesAndHugeNumbers", changed([](VwbBackupSettings& s) {
                       s.snapshot_directory = "/srv/snapshots";
                       s.server_storage_directory = "/";
                       s.snapshot_interval_hours = std::numeric_limits<std::uint32_t>::max();
                       s.snapshot_generations = std::numeric_limits<std::uint32_t>::max();
                       s.server_storage_bytes = std::numeric_limits<std::uint64_t>::max();
                     }),
                     std::nullopt},
        ValidateCase{"IntervalBeforeGenerations", changed([](VwbBackupSettings& s) {
                       s.snapshot_interval_hours = 0;
                       s.snapshot_generations = 0;
                     }),
                     "snapshotIntervalHours"},
        ValidateCase{"GenerationsZero",
                     changed([](VwbBackupSettings& s) { s.snapshot_generations = 0; }),
                     "snapshotGenerations"},
        ValidateCase{"GenerationsBeforeDirectory", changed([](VwbBackupSettings& s) {
                       s.snapshot_generations = 0;
                       s.snapshot_directory = "relative";
                     }),
                     "snapshotGenerations"},
        ValidateCase{"LeadingSpace",
                     changed([](VwbBackupSettings& s) { s.snapshot_directory = " /srv"; }),
                     "snapshotDirectory"},
        ValidateCase{"TrailingTab",
                     changed([](VwbBackupSettings& s) { s.snapshot_directory = "/srv\t"; }),
                     "snapshotDirectory"},
        ValidateCase{"TrailingIdeographicSpace",
                     changed([](VwbBackupSettings& s) { s.snapshot_directory = "/srv\u3000"; }),
                     "snapshotDirectory"},
        ValidateCase{"OnlyWhiteSpace",
                     changed([](VwbBackupSettings& s) { s.snapshot_directory = " "; }),
                     "snapshotDirectory"},
        ValidateCase{"RelativeSnapshotDirectory",
                     changed([](VwbBackupSettings& s) { s.snapshot_directory = "backup"; }),
                     "snapshotDirectory"},
        ValidateCase{"SnapshotBeforeStorageDirectory", changed([](VwbBackupSettings& s) {
                       s.snapshot_directory = "a";
                       s.server_storage_directory = "b";
                     }),
                     "snapshotDirectory"},
        ValidateCase{"RelativeStorageDirectory",
                     changed([](VwbBackupSettings& s) { s.server_storage_directory = "./store"; }),
                     "serverStorageDirectory"},
        ValidateCase{"StorageDirectoryWithSpaceAround",
                     changed([](VwbBackupSettings& s) { s.server_storage_directory = "/store "; }),
                     "serverStorageDirectory"}),
    [](const auto& row_info) { return row_info.param.name; });

} // namespace
} // namespace kestrum
