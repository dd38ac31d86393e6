/*
 * Keeps a deny list both in a database table and in memory, where lookups are answered. load fills
 * memory from the rows; replace_all checks the new entries, writes them in one transaction and
 * only then swaps the memory copy. A mutex guards the copy in cell_, and DenyListTable supplies
 * the SQL, so the same code can serve several tables. PasswordDenyList is a thin layer that fixes
 * the table and adds the exact-match test.
 */
#include "accounts/deny_list.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {
namespace {

// The statements depend on each other: the insert binds position as ?1 and text as ?2, and the
// select must return the text as column 0, ordered by that position.
const DenyListTable kPasswordDenyTable{
    "SELECT password_text FROM password_deny_entries ORDER BY sort_order",
    "DELETE FROM password_deny_entries",
    "INSERT INTO password_deny_entries (sort_order, password_text) VALUES (?1, ?2)"};

std::unexpected<DenyListError> deny_list_storage_failure(AccountStoreError error) {
  return std::unexpected(DenyListError{DenyListError::Kind::Storage, std::move(error)});
}

// Inside a transaction of the caller: the rows roll back with it.
std::expected<void, DenyListError> write_rows(Connection& connection, const DenyListTable& table,
                                              const std::vector<std::string>& entries) {
  // The old rows go first, so the table ends up holding exactly `entries`; an empty list leaves it
  // empty.
  if (auto cleared = execute(connection, table.delete_sql); !cleared) {
    return deny_list_storage_failure(std::move(cleared.error()));
  }
  for (std::size_t position = 0; position < entries.size(); ++position) {
    // The index is stored as the sort order, so loading gives back the same sequence: "a", "b"
    // become rows 0 and 1.
    auto inserted = execute(connection, table.insert_sql, static_cast<std::int64_t>(position),
                            entries[position]);
    if (!inserted) {
      return deny_list_storage_failure(std::move(inserted.error()));
    }
  }
  return {};
}

std::expected<void, DenyListError> write_deny_entries(Connection& connection,
                                                      const DenyListTable& table,
                                                      const std::vector<std::string>& entries) {
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here, before any row is touched.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return deny_list_storage_failure(std::move(transaction.error()));
  }
  if (auto written = write_rows(connection, table, entries); !written) {
    return written; // dropping the transaction scope rolls the rows back
  }
  // Until this succeeds the new rows are not permanent, so a failed commit is reported like a
  // failed write.
  if (auto committed = transaction->commit(); !committed) {
    return deny_list_storage_failure(std::move(committed.error()));
  }
  return {};
}

} // namespace

std::string error_text(const DenyListError& error) {
  switch (error.kind) {
  case DenyListError::Kind::EmptyEntry:
    return "deny list entry is empty";
  case DenyListError::Kind::Storage:
    return error_text(error.storage);
  }
  // The switch returns for both kinds; this line only gives the function a result for a value
  // outside the enumeration.
  return "deny list entry is empty";
}

// Reads nothing from the store, unlike load, so stored rows do not show up in the list through
// this call.
DenyList DenyList::with_store(Database store, const DenyListTable& table) {
  return DenyList(std::move(store), table);
}

std::expected<DenyList, DenyListError> DenyList::load(Database store, const DenyListTable& table) {
  std::vector<std::string> entries;
  {
    // The inner scope ends the statement and the connection before `store` is moved into the list
    // below.
    auto connection = store.open_connection();
    if (!connection) {
      return deny_list_storage_failure(std::move(connection.error()));
    }
    auto select = connection->prepare(table.select_sql);
    if (!select) {
      return deny_list_storage_failure(std::move(select.error()));
    }
    while (true) {
      auto stepped = select->step();
      if (!stepped) {
        return deny_list_storage_failure(std::move(stepped.error()));
      }
      // A step that yields false means no more rows, while a missing value means an error. Either
      // error drops what was read so far, so no partial list is returned.
      if (!*stepped) {
        break;
      }
      auto text = select->read_text(0);
      if (!text) {
        return deny_list_storage_failure(std::move(text.error()));
      }
      entries.push_back(std::move(*text));
    }
  }
  DenyList list(std::move(store), table);
  // Repeats among the stored rows are dropped in memory only; the table keeps them until the next
  // replacement.
  list.install_entries(dedupe_text_entries(std::move(entries)));
  return list;
}

std::vector<std::string> DenyList::entries_snapshot() const {
  // The copy is made under the lock, so the caller can go through it while another thread replaces
  // the list.
  std::lock_guard lock(cell_->mutex);
  return cell_->entries;
}

std::expected<std::vector<std::string>, DenyListError>
checked_deny_entries(std::vector<std::string> entries) {
  // One empty entry refuses the whole list, before repeats are dropped: "a", "", "a" is an error,
  // while "a", "b", "a" becomes "a", "b".
  if (std::ranges::any_of(entries, [](const std::string& entry) { return entry.empty(); })) {
    return std::unexpected(DenyListError{DenyListError::Kind::EmptyEntry, {}});
  }
  return dedupe_text_entries(std::move(entries));
}

std::expected<void, DenyListError> DenyList::replace_all(std::vector<std::string> entries) const {
  auto checked = checked_deny_entries(std::move(entries));
  if (!checked) {
    return std::unexpected(std::move(checked.error()));
  }
  {
    auto connection = store_.open_connection();
    if (!connection) {
      return deny_list_storage_failure(std::move(connection.error()));
    }
    if (auto written = write_deny_entries(*connection, *table_, *checked); !written) {
      return written;
    }
  }
  // Memory changes only after the commit, so on any failure above lookups still match the old
  // list. The scope has also closed the connection by now.
  install_entries(std::move(*checked));
  return {};
}

std::expected<void, DenyListError>
DenyList::write_entries_in(Connection& connection, const std::vector<std::string>& entries) const {
  // Opens no transaction, checks no entries and leaves memory alone. The caller commits, and until
  // the entries are installed as well lookups go on using the old ones.
  return write_rows(connection, *table_, entries);
}

void DenyList::install_entries(std::vector<std::string> entries) const {
  std::lock_guard lock(cell_->mutex);
  cell_->entries = std::move(entries);
}

PasswordDenyList PasswordDenyList::with_store(Database store) {
  return PasswordDenyList(DenyList::with_store(std::move(store), kPasswordDenyTable));
}

std::expected<PasswordDenyList, DenyListError> PasswordDenyList::load(Database store) {
  auto list = DenyList::load(std::move(store), kPasswordDenyTable);
  if (!list) {
    return std::unexpected(std::move(list.error()));
  }
  return PasswordDenyList(std::move(*list));
}

bool PasswordDenyList::contains(std::string_view password) const {
  // Compares exact bytes, so case counts: an entry "Secret" does not match "secret".
  return list_.any_entry([password](const std::string& entry) { return entry == password; });
}

} // namespace kestrum
