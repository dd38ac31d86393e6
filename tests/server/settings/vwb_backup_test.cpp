/*
 * Pins three behaviours of the backup settings: the validator names one bad field, an update body
 * is read strictly, and a status is written as JSON. The validator cases are rows of a parameter
 * table, each made by changing a default settings value, so a row states only what differs from
 * the defaults. The document tests compare whole strings, so key order, number form and error
 * wording are part of the contract they hold.
 */
#include "settings/vwb_backup.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_codec.hpp"
#include "server/support/json_test_support.hpp"

namespace kestrum {
namespace {

struct ValidateCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and use only
  // letters and digits.
  std::string name;
  VwbBackupSettings settings;
  // Empty for settings that pass. Otherwise it holds the camelCase JSON key, not the C++ member
  // name, and views a string literal, so it stays valid for the whole run.
  std::optional<std::string_view> invalid_field;
};

// Takes a plain function pointer, so only lambdas without captures convert to it. Returning the
// changed copy lets a row build its settings inside the initializer list.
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

// Rows that break two fields at once fix the order of the checks: interval, generations, snapshot
// directory, storage directory. The white space rows use paths that are otherwise absolute, apart
// from the blank one. U+3000 takes three UTF-8 bytes, so a check for ASCII spaces alone would let
// that row pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, VwbBackupValidate,
    ::testing::Values(
        ValidateCase{"Defaults", VwbBackupSettings{}, std::nullopt},
        ValidateCase{"AbsoluteDirectoriesAndHugeNumbers", changed([](VwbBackupSettings& s) {
                       s.snapshot_directory = "/srv/snapshots";
                       // The root directory alone counts as absolute.
                       s.server_storage_directory = "/";
                       // The numbers have no upper limit below that of their types; only zero is
                       // refused in the rows further down.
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
                       // Both directories are relative, yet only the snapshot one is named,
                       // because checking stops at the first failure.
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

TEST(VwbBackupDocument, AnUpdateBodyNamesAllSevenKeysAndNoOther) {
  using testing::without_position;
  // Holds six members without braces. Each row that uses it adds the ending, so one row can leave
  // out serverStorageDirectory and get the missing-field error. 4294967295 is the largest 32-bit
  // value, and 5000000000 fits only in 64 bits.
  constexpr std::string_view kAllSeven =
      R"("enabled":true,"snapshotDirectory":"/srv","snapshotIntervalHours":4294967295,)"
      R"("snapshotGenerations":1,"serverStorageEnabled":false,"serverStorageBytes":5000000000)";
  // Each pair is a body and its outcome: "ok " plus the settings written back, or the error text.
  // The body with 4294967296, one above the 32-bit maximum, also lacks six keys, yet the bad value
  // is reported, so values are checked before missing keys.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"{" + std::string(kAllSeven) + R"(,"serverStorageDirectory":""})",
       "ok " + std::string("{") + std::string(kAllSeven) + R"(,"serverStorageDirectory":""})"},
      {"{" + std::string(kAllSeven) + "}", "missing field `serverStorageDirectory`"},
      {"{" + std::string(kAllSeven) + R"(,"serverStorageDirectory":"","note":1})",
       "unknown field `note`, expected one of `enabled`, `snapshotDirectory`, "
       "`snapshotIntervalHours`, `snapshotGenerations`, `serverStorageEnabled`, "
       "`serverStorageBytes`, `serverStorageDirectory`"},
      {R"({"snapshotGenerations":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([true,"",24,7,false,0])",
       "invalid length 6, expected struct VwbBackupSettings with 7 elements"},
  };
  for (const auto& [body, outcome] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(without_position(testing::read_from_text<VwbBackupSettings>(body)), outcome);
  }
}

TEST(VwbBackupDocument, StatusWritesTheMembersItHasAndNoNull) {
  VwbBackupStatus status;
  status.state = VwbBackupState::Disabled;
  EXPECT_EQ(json_to_text(status), R"({"state":"disabled"})");

  // The values follow member order, so the nullopt leaves out errorId while the storage error is
  // kept. A used count of 0 is still written because it is present, and 18446744073709551615, the
  // 64-bit maximum, must come out with every digit.
  status = VwbBackupStatus{
      VwbBackupState::Ready, std::nullopt, "reserve-failed", 18446744073709551615U, 0, 7};
  EXPECT_EQ(json_to_text(status),
            R"({"state":"ready","serverStorageErrorId":"reserve-failed",)"
            R"("serverStorageReservedBytes":18446744073709551615,"serverStorageUsedBytes":0,)"
            R"("serverStorageMaxBytes":7})");

  // Each empty brace pair is a member without a value. Assigning a whole new status also clears
  // what the previous one held, so no storage error remains in the text.
  status = VwbBackupStatus{VwbBackupState::Unavailable, "unknown-version", {}, {}, {}, 5};
  EXPECT_EQ(json_to_text(status),
            R"({"state":"unavailable","errorId":"unknown-version","serverStorageMaxBytes":5})");
}

} // namespace
} // namespace kestrum
