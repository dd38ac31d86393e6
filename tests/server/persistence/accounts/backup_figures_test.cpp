#include "persistence/accounts/backup_figures.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// The order a listing of these users gets, by their names.
std::string names_sorted_by_backup_figures(std::string_view column, bool descending) {
  struct ListedFigures {
    char name;
    std::optional<BackupFigures> figures;
  };
  std::vector<ListedFigures> users{
      {'a', BackupFigures{std::numeric_limits<std::uint64_t>::max(), 0, 5, -3}},
      {'b', std::nullopt},
      {'c', BackupFigures{1, -7, 5, 9}},
      {'d', std::nullopt},
      {'e', BackupFigures{2, 4, -1, 0}},
  };
  // Users of equal figures keep their order by name, as a stable sort keeps them. Not
  // std::stable_sort: libstdc++ 12's calls its own deprecated get_temporary_buffer, which
  // clang reports at every use.
  std::sort(users.begin(), users.end(), [&](const ListedFigures& x, const ListedFigures& y) {
    if (compare_backup_figures(column, descending, x.figures, y.figures)) {
      return true;
    }
    if (compare_backup_figures(column, descending, y.figures, x.figures)) {
      return false;
    }
    return x.name < y.name;
  });
  std::string names;
  for (const ListedFigures& user : users) {
    names += user.name;
  }
  return names;
}

TEST(BackupFigures, SortsByTheColumnWithUsersWithoutFiguresFirstWhenAscending) {
  EXPECT_EQ(names_sorted_by_backup_figures("backupUsage", false), "bdcea");
  EXPECT_EQ(names_sorted_by_backup_figures("backupUsage", true), "aecbd");
  EXPECT_EQ(names_sorted_by_backup_figures("backupAssist", false), "bdcae");
  EXPECT_EQ(names_sorted_by_backup_figures("backupRestore", true), "acebd");
  EXPECT_EQ(names_sorted_by_backup_figures("backupScore", false), "bdaec");
  EXPECT_EQ(names_sorted_by_backup_figures("name", false), "bdaec")
      << "any other column is the score";

  for (const bool descending : {false, true}) {
    EXPECT_FALSE(compare_backup_figures("backupUsage", descending, std::nullopt, std::nullopt));
    const BackupFigures same{3, 3, 3, 3};
    EXPECT_FALSE(compare_backup_figures("backupScore", descending, same, same));
  }
}

} // namespace
} // namespace kestrum
