/*
 * Keeps the user-id block list as a DenyList over its own table and finds stored fragments inside
 * names. Both factories bind the same statements; load can hand back the store's error, while
 * with_store has none to report.
 */
#include "accounts/user_id_blacklist.hpp"

#include "encoding/unicode_case.hpp"

namespace kestrum {
namespace {

const DenyListTable kUserIdDenyTable{
    "SELECT fragment_text FROM user_id_deny_entries ORDER BY sort_order",
    "DELETE FROM user_id_deny_entries",
    "INSERT INTO user_id_deny_entries (sort_order, fragment_text) VALUES (?1, ?2)"};

} // namespace

UserIdBlacklist UserIdBlacklist::with_store(Database store) {
  return UserIdBlacklist(DenyList::with_store(std::move(store), kUserIdDenyTable));
}

std::expected<UserIdBlacklist, DenyListError> UserIdBlacklist::load(Database store) {
  auto list = DenyList::load(std::move(store), kUserIdDenyTable);
  if (!list) {
    return std::unexpected(std::move(list.error()));
  }
  return UserIdBlacklist(std::move(*list));
}

bool UserIdBlacklist::matches(std::string_view name) const {
  const std::string folded = encoding::unicode_lowercase(name);
  // Entries are folded at each test, so a stored "BaD" matches "xbadx". An empty entry is found in
  // every name.
  return list_.any_entry([&folded](const std::string& entry) {
    return folded.find(encoding::unicode_lowercase(entry)) != std::string::npos;
  });
}

} // namespace kestrum
