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
#include "persistence/database.hpp"

namespace kestrum {

class UserIdBlacklist {
public:
  // An empty list over the main store, without touching the database.
  [[nodiscard]] static UserIdBlacklist with_store(Database store);
  // The fragments the table holds, in order, without duplicates.
  [[nodiscard]] static std::expected<UserIdBlacklist, DenyListError> load(Database store);

  // A copy of the entries, in order.
  [[nodiscard]] std::vector<std::string> entries_snapshot() const { return list_.entries_snapshot(); }
  // Writes `entries` as the whole table, then swaps them in (DenyList::replace_all).
  [[nodiscard]] std::expected<void, DenyListError> replace_all(std::vector<std::string> entries) const {
    return list_.replace_all(std::move(entries));
  }
  // Writes checked `entries` inside the caller's transaction (DenyList::write_entries_in).
  [[nodiscard]] std::expected<void, DenyListError>
  write_entries_in(Connection& connection, const std::vector<std::string>& entries) const {
    return list_.write_entries_in(connection, entries);
  }
  // Puts `entries` in memory only.
  void install_entries(std::vector<std::string> entries) const {
    list_.install_entries(std::move(entries));
  }

  // True when the folded `name` contains the folded form of some entry.
  [[nodiscard]] bool matches(std::string_view name) const;

private:
  explicit UserIdBlacklist(DenyList list) : list_(std::move(list)) {}
  DenyList list_;
};

} // namespace kestrum
