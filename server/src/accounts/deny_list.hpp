#pragma once

// DenyList: an operator's ordered list of texts kept in one table of the main store and
// mirrored in memory, so that the password and name checks never touch the database.
// PasswordDenyList (exact bytes) and UserIdBlacklist (fragments, any case) are built on it.
//
// Copies of a list share one cell (a mutex around the ordered entries), so a replacement
// is seen at once by every holder; readers see either the whole old list or the whole
// new one. The mutex is held only for a scan or a swap, never across database work.
//
// Entries never hold two equal texts (byte for byte): duplicates are dropped on load and
// on write, the first occurrence kept. A replacement never writes an empty entry; a load
// takes what the table holds. The table's `sort_order` is the position, rewritten 0..n-1
// by every replacement. Load and replace open their own connection and block: run them on
// the blocking-work pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/deny_entries.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"

namespace kestrum {

// The failure of a load or a replacement:
//   Storage     `storage`: opening the connection or an SQLite statement failed; a
//               replacement rolled back and memory is unchanged.
//   EmptyEntry  a replacement held an empty text; nothing was written.
struct DenyListError {
  enum class Kind : std::uint8_t { Storage, EmptyEntry };
  Kind kind = Kind::Storage;
  AccountStoreError storage;
};

// The display text: a fixed sentence; for Storage the store error's own text.
[[nodiscard]] std::string error_text(const DenyListError& error);

// The table and column of one list.
struct DenyListTable {
  std::string_view select_sql;
  std::string_view delete_sql;
  std::string_view insert_sql;
};

// `entries` as a replacement writes them (deduplicated), or EmptyEntry when one is empty.
[[nodiscard]] std::expected<std::vector<std::string>, DenyListError>
checked_deny_entries(std::vector<std::string> entries);

class DenyList {
public:
  // An empty list over `store`, without touching the database.
  [[nodiscard]] static DenyList with_store(Database store, const DenyListTable& table);
  // The list the table holds, in `sort_order`, without duplicates.
  [[nodiscard]] static std::expected<DenyList, DenyListError> load(Database store,
                                                                   const DenyListTable& table);

  // A copy of the entries, in order.
  [[nodiscard]] std::vector<std::string> entries_snapshot() const;

  // Writes `entries` (deduplicated) as the whole table in one transaction, then puts
  // them in memory for every holder. On any error nothing in memory changes.
  [[nodiscard]] std::expected<void, DenyListError> replace_all(std::vector<std::string> entries) const;

  // Writes `entries` (already checked: checked_deny_entries) as the whole table inside a
  // transaction the caller holds, leaving memory alone: the caller installs them once
  // its transaction committed, so a write that rolls back changes nothing.
  [[nodiscard]] std::expected<void, DenyListError>
  write_entries_in(Connection& connection, const std::vector<std::string>& entries) const;

  // Puts `entries` in memory only (for lists whose store already holds them).
  void install_entries(std::vector<std::string> entries) const;

  // True when `test` holds for some entry, scanning in order under the cell's lock.
  template <class Test> [[nodiscard]] bool any_entry(Test&& test) const {
    std::lock_guard lock(cell_->mutex);
    for (const std::string& entry : cell_->entries) {
      if (test(entry)) {
        return true;
      }
    }
    return false;
  }

private:
  struct Cell {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  DenyList(Database store, const DenyListTable& table)
      : store_(std::move(store)), table_(&table), cell_(std::make_shared<Cell>()) {}

  Database store_;
  const DenyListTable* table_; // static storage
  std::shared_ptr<Cell> cell_;
};

// What every named list offers of the DenyList it wraps; each adds its own match.
class DenyListHolder {
public:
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

protected:
  explicit DenyListHolder(DenyList list) : list_(std::move(list)) {}
  DenyList list_;
};

// Passwords that registration and password changes refuse. An entry matches only the
// identical bytes: no case folding, trimming or normalisation. Existing accounts that log
// in are never checked against it. Thread-safe; copies share the entries.
class PasswordDenyList : public DenyListHolder {
public:
  [[nodiscard]] static PasswordDenyList with_store(Database store);
  [[nodiscard]] static std::expected<PasswordDenyList, DenyListError> load(Database store);

  // True when an entry equals `password` byte for byte.
  [[nodiscard]] bool contains(std::string_view password) const;

private:
  explicit PasswordDenyList(DenyList list) : DenyListHolder(std::move(list)) {}
};

} // namespace kestrum
