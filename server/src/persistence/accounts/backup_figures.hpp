#pragma once

// The backup-exchange figures a registered-user listing may show and sort by, and their
// sort order. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

struct BackupFigures {
  std::uint64_t usage = 0;
  std::int64_t assist = 0;
  std::int64_t restore = 0;
  std::int64_t score = 0;

  friend bool operator==(const BackupFigures&, const BackupFigures&) = default;
};

// The "less than" of a listing sorted by the backup column `column`: "backupUsage"
// compares the usage (unsigned), "backupAssist" the assist, "backupRestore" the restore,
// any other name the score (signed). In ascending order a user without figures comes
// before every user with figures; `descending` reverses the whole order. Two users
// without figures are equal either way. A strict weak order, for std::sort.
[[nodiscard]] bool compare_backup_figures(std::string_view column, bool descending,
                                          const std::optional<BackupFigures>& a,
                                          const std::optional<BackupFigures>& b) noexcept;

} // namespace kestrum
