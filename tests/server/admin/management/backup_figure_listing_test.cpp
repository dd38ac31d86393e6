// The registered users listing by backup figures: the page offsets it reads, and the
// order and pages it makes of users with and without figures.

#include "admin/management/backup_figure_listing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(BackupFigureListing, PageOffsetsReadOnlyAsUnsignedNumbers) {
  struct Case {
    const char* position;
    std::optional<std::uint64_t> offset;
  };
  // One leading plus is accepted, but a minus, a second plus or a trailing space is not. The
  // largest 64-bit value is read as it is, and one more gives no offset where a wrapped number
  // would have meant offset 0.
  for (const Case& c : {Case{"0", 0}, Case{"20", 20}, Case{"+20", 20},
                        Case{"18446744073709551615", 18446744073709551615u}, Case{"", std::nullopt},
                        Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"++1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"x", std::nullopt},
                        Case{"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(read_backup_page_offset(c.position), c.offset) << '"' << c.position << '"';
  }
  EXPECT_TRUE(is_backup_figure_sort_key("backupUsage"));
  // The key has to match in full; a mere beginning of one is refused.
  EXPECT_FALSE(is_backup_figure_sort_key("backup"));
  EXPECT_FALSE(is_backup_figure_sort_key("username"));
}

// Users in name order: a (none), b, c (none), d, e. Usage compares unsigned, the other
// figures signed; equal figures keep the name order in both directions.
std::vector<BackupListedUser> listed_users() {
  auto user = [](const char* name, std::optional<BackupFigures> figures) {
    RegisteredUserRow row;
    row.username = name;
    row.backup = figures;
    return BackupListedUser{row, figures};
  };
  // The figures stand in the order usage, assist, restore, score. The usage of b is the largest
  // unsigned value and would sort as -1 if compared signed. Users d and e tie on usage, b and e on
  // assist and score, and all three on restore.
  return {user("a", std::nullopt), user("b", BackupFigures{18446744073709551615u, 5, 0, -3}),
          user("c", std::nullopt), user("d", BackupFigures{7, -1, 0, 9}),
          user("e", BackupFigures{7, 5, 0, -3})};
}

// Joins the one-letter names, so a page's order can be compared as a single word.
std::string names(const BackupFigurePage& page) {
  std::string out;
  for (const RegisteredUserRow& row : page.rows) {
    out += row.username;
  }
  return out;
}

TEST(BackupFigureListing, OrdersByTheChosenFigureAndPagesByOffset) {
  struct Case {
    const char* column;
    bool descending;
    std::uint64_t offset;
    std::uint16_t limit;
    const char* names;
    std::optional<std::string> next;
  };
  // Users without figures come first when ascending and last when descending. Usage descending
  // gives b, then the tied d and e, then a and c; simply reversing the ascending list would give
  // b, e, d, c, a. By score the five users fill pages of two as ac, be and d. Offset 5 equals the
  // count and 99 lies beyond it, and both give an empty page with no next position.
  for (const Case& c : {
           Case{"backupUsage", false, 0, 10, "acdeb", std::nullopt},
           Case{"backupUsage", true, 0, 10, "bdeac", std::nullopt},
           Case{"backupAssist", false, 0, 10, "acdbe", std::nullopt},
           Case{"backupRestore", true, 0, 10, "bdeac", std::nullopt},
           Case{"backupScore", false, 0, 2, "ac", "2"},
           Case{"backupScore", false, 2, 2, "be", "4"},
           Case{"backupScore", false, 4, 2, "d", std::nullopt},
           Case{"backupScore", false, 5, 2, "", std::nullopt},
           Case{"backupScore", false, 99, 2, "", std::nullopt},
       }) {
    const BackupFigurePage page =
        page_by_backup_figures(listed_users(), c.column, c.descending, c.offset, c.limit);
    EXPECT_EQ(names(page), c.names) << c.column << (c.descending ? " desc" : "") << " @" << c.offset;
    EXPECT_EQ(page.next_position, c.next) << c.column << " @" << c.offset;
  }
  // Highest score first puts d alone on the page, and its row must still carry the figures it was
  // sorted by.
  const BackupFigurePage shown = page_by_backup_figures(listed_users(), "backupScore", true, 0, 1);
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_EQ(shown.rows[0].backup, (BackupFigures{7, -1, 0, 9}));
}

} // namespace
} // namespace kestrum
