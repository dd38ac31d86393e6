/*
 * Sorts optional figures by one named column. Descending order swaps the arguments rather than
 * negating the result, so equal pairs still compare false both ways, as std::sort requires.
 */
#include "persistence/accounts/backup_figures.hpp"

namespace kestrum {
namespace {

bool ascending_before(std::string_view column, const std::optional<BackupFigures>& a,
                      const std::optional<BackupFigures>& b) noexcept {
  if (!a || !b) {
    // True only when `a` alone is missing; two missing values give false.
    return !a && b;
  }
  if (column == "backupUsage") {
    return a->usage < b->usage;
  }
  if (column == "backupAssist") {
    return a->assist < b->assist;
  }
  if (column == "backupRestore") {
    return a->restore < b->restore;
  }
  return a->score < b->score;
}

} // namespace

bool compare_backup_figures(std::string_view column, bool descending,
                            const std::optional<BackupFigures>& a,
                            const std::optional<BackupFigures>& b) noexcept {
  return descending ? ascending_before(column, b, a) : ascending_before(column, a, b);
}

} // namespace kestrum
