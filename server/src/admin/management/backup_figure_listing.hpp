#pragma once

// The registered users listing by the backup figures of its users: the store lists the
// matching accounts by name, the figures come from the backup registry, and the order and
// the pages are made here, in memory.
//
// The page position of such a listing is a count of users to skip: an unsigned decimal
// number, a "+" in front allowed; empty text, a sign alone, any other character or a
// number beyond 64 bits does not read. Users without figures come before every user with
// figures; the direction reverses the whole order; users that compare equal keep the
// store's (name) order. Pure.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/management/management_rows.hpp"
#include "persistence/accounts/backup_figures.hpp"

namespace kestrum {

// The four sort keys a listing orders by backup figures.
[[nodiscard]] bool is_backup_figure_sort_key(std::string_view key) noexcept;

[[nodiscard]] std::optional<std::uint64_t> read_backup_page_offset(std::string_view position);

// The figures of a user by the user name key, when the registry knows the user.
using BackupFigureMap = std::map<std::string, BackupFigures, std::less<>>;

struct BackupListedUser {
  RegisteredUserRow row;
  std::optional<BackupFigures> figures;
};

struct BackupFigurePage {
  std::vector<RegisteredUserRow> rows;
  std::optional<std::string> next_position; // the offset after this page, when users follow
};

// Orders `users` (in name order) by `column` and cuts the page of `limit` users after
// the first `offset`.
[[nodiscard]] BackupFigurePage page_by_backup_figures(std::vector<BackupListedUser> users,
                                                      std::string_view column, bool descending,
                                                      std::uint64_t offset, std::uint16_t limit);

} // namespace kestrum
