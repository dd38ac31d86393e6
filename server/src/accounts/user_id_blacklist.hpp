#pragma once

// UserIdBlacklist: the operator's list of fragments that a user name may not contain,
// mirrored in memory so that the name checks on the login and registration paths never
// touch the database.
//
// Copies of the record share one cell (a mutex around the ordered entries), so a
// replacement is seen at once by every holder. A fragment matches case-insensitively
// and anywhere in the name: both are folded with the full Unicode lower-case mapping
// and the folded name must contain the folded fragment; an empty fragment matches every
// name. Thread-safe.
//
// Only the in-memory side exists so far; loading from and writing to the
// "user_id_deny_entries" table are added here when the service start and the
// administration settings need them.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/database.hpp"

namespace kestrum {

class UserIdBlacklist {
public:
  // An empty list over the main store, without touching the database.
  [[nodiscard]] static UserIdBlacklist with_store(Database store);

  // A copy of the entries, in order.
  [[nodiscard]] std::vector<std::string> entries_snapshot() const;

  // Puts `entries` in place of the current ones for every holder (the in-memory step of
  // a replacement, once the store holds them).
  void install_entries(std::vector<std::string> entries) const;

  // True when the folded `name` contains the folded form of some entry.
  [[nodiscard]] bool matches(std::string_view name) const;

private:
  struct Cell {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  explicit UserIdBlacklist(Database store)
      : store_(std::move(store)), cell_(std::make_shared<Cell>()) {}

  Database store_;
  std::shared_ptr<Cell> cell_;
};

} // namespace kestrum
