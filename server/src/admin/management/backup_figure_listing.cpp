/*
 * Reads a listing's page position and cuts one page out of users sorted by backup figures. The
 * whole list is sorted on every call, and the position is a plain offset into that order.
 */
#include "admin/management/backup_figure_listing.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kestrum {

bool is_backup_figure_sort_key(std::string_view key) noexcept {
  return key == "backupUsage" || key == "backupAssist" || key == "backupRestore" ||
         key == "backupScore";
}

std::optional<std::uint64_t> read_backup_page_offset(std::string_view position) {
  if (position.starts_with('+')) {
    position.remove_prefix(1);
  }
  std::uint64_t offset = 0;
  const char* end = position.data() + position.size();
  // std::from_chars takes no plus sign and skips no spaces, hence the strip above. "+20" reads as
  // 20, while "20x" stops early and is refused.
  const auto [stop, error] = std::from_chars(position.data(), end, offset);
  if (position.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return offset;
}

BackupFigurePage page_by_backup_figures(std::vector<BackupListedUser> users,
                                        std::string_view column, bool descending,
                                        std::uint64_t offset, std::uint16_t limit) {
  std::stable_sort(users.begin(), users.end(),
                   [column, descending](const BackupListedUser& a, const BackupListedUser& b) {
                     return compare_backup_figures(column, descending, a.figures, b.figures);
                   });
  BackupFigurePage page;
  if (offset >= users.size()) {
    return page;
  }
  // The check above keeps this from wrapping below zero. With 45 users and a limit of 20, offset
  // 20 leaves 25 and gives next position "40"; offset 40 leaves 5 and gives none.
  const std::uint64_t left = users.size() - offset;
  const std::uint64_t shown = std::min<std::uint64_t>(left, limit);
  for (std::uint64_t i = 0; i < shown; ++i) {
    page.rows.push_back(std::move(users[offset + i].row));
  }
  if (left > shown) {
    page.next_position = std::to_string(offset + shown);
  }
  return page;
}

} // namespace kestrum
