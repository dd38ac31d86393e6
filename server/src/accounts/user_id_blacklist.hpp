#pragma once

// UserIdBlacklist: the operator's list of fragments that a user name may not contain,
// kept in "user_id_deny_entries" and mirrored in memory (a DenyList, accounts/deny_list.hpp)
// so that the name checks on the login and registration paths never touch the database.
//
// Copies of the record share one cell, so a replacement is seen at once by every holder.
// A fragment matches case-insensitively and anywhere in the name: both are folded with
// the full Unicode lower-case mapping and the folded name must contain the folded
// fragment; an empty fragment (only a load can bring one) matches every name.
// Thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/deny_list.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class UserIdBlacklist : public DenyListHolder {
public:
  // An empty list over the main store, without touching the database.
  [[nodiscard]] static UserIdBlacklist with_store(Database store);
  // The fragments the table holds, in order, without duplicates.
  [[nodiscard]] static std::expected<UserIdBlacklist, DenyListError> load(Database store);

  // True when the folded `name` contains the folded form of some entry.
  [[nodiscard]] bool matches(std::string_view name) const;

private:
  explicit UserIdBlacklist(DenyList list) : DenyListHolder(std::move(list)) {}
};

} // namespace kestrum
